// The real backend's reading of the message a page's bridge script posts; no
// display is needed for it.
#include <gtest/gtest.h>

#include "platform/linux/page_message.h"

using platform::IpcRequest;
using platform::linux_gtk::kMalformedIpcMessageError;
using platform::linux_gtk::read_page_message;

namespace {

// Turns either kind of payload into one string, so a single table column can state both. The
// "bytes:" prefix keeps a decoded byte payload from passing for JSON text, and dump() writes
// members in the order the value holds them, repeats included.
std::string payload_text(const IpcRequest& request) {
  if (const auto* json = std::get_if<core::JsonValue>(&request.payload)) return json->dump();
  std::string out = "bytes:";
  for (auto b : std::get<std::vector<std::uint8_t>>(request.payload)) out += std::to_string(b) + ",";
  return out;
}

}  // namespace

// An absent payload and a null one both read as JSON null, and a null "raw" counts as no raw at
// all. In the last row base64 "AQL/" is the four 6-bit values 0, 16, 11 and 63, which regroup into
// the bytes 1, 2 and 255; that payload wins over the null beside it.
TEST(PageMessage, PayloadKeepsMemberOrderAndRepeatsAndBytesArriveDecoded) {
  struct Case {
    const char* message;
    const char* command;
    const char* payload;
  };
  const Case cases[] = {
      {R"({"cmd":"set_shell_language","payload":{"lang":"en","lang":"fr"}})", "set_shell_language",
       R"({"lang":"en","lang":"fr"})"},
      {R"({"cmd":"keybindings_set_global_hotkeys","payload":{"bindings":[{"accelerator":"Ctrl+K","actionId":"a"}]}})",
       "keybindings_set_global_hotkeys", R"({"bindings":[{"accelerator":"Ctrl+K","actionId":"a"}]})"},
      {R"({"cmd":"pip_show","payload":null,"raw":null})", "pip_show", "null"},
      {R"({"cmd":"pip_show"})", "pip_show", "null"},
      {R"({"cmd":"pip_frame","payload":null,"raw":"AQL/"})", "pip_frame", "bytes:1,2,255,"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto request = read_page_message("main", c.message);
    ASSERT_TRUE(request) << request.error();
    EXPECT_EQ(request->command, c.command);
    EXPECT_EQ(request->window_label, "main");
    EXPECT_EQ(payload_text(*request), c.payload);
  }
}

// The window label comes from the caller's argument, not from the message. "X-Count" has a number
// for its value, so it is left out of the headers while the rest of the message is still accepted.
TEST(PageMessage, CallerAddressAndStringHeadersAreTaken) {
  auto request = read_page_message(
      "computer-use-pip",
      R"({"cmd":"pip_control","url":"wendle://localhost/pip.html","origin":"wendle://localhost",)"
      R"("headers":{"Wendle-Invoke-Key":"k","X-Count":3},"payload":{}})");
  ASSERT_TRUE(request) << request.error();
  EXPECT_EQ(request->window_label, "computer-use-pip");
  EXPECT_EQ(request->url, "wendle://localhost/pip.html");
  EXPECT_EQ(request->origin, "wendle://localhost");
  EXPECT_EQ(request->headers, (std::map<std::string, std::string>{{"Wendle-Invoke-Key", "k"}}));
}

// Each row breaks one thing: no text, an unclosed object, an array at the top, no command, a
// command that is not a string, raw text that is not base64, and text after the object. They share
// one error, so the reply does not tell which rule failed.
TEST(PageMessage, MalformedMessagesAreRefused) {
  const char* messages[] = {
      "",
      R"({"cmd":"pip_show")",
      R"(["pip_show"])",
      R"({"payload":{}})",
      R"({"cmd":7})",
      R"({"cmd":"pip_frame","raw":"not base64!"})",
      R"({"cmd":"pip_show"} trailing)",
  };
  for (const char* message : messages) {
    SCOPED_TRACE(message);
    auto request = read_page_message("main", message);
    ASSERT_FALSE(request);
    EXPECT_EQ(request.error().text(), kMalformedIpcMessageError);
  }
}

// The size is looked at before the text is parsed: past the limit even a
// well-formed message is refused, and a malformed one gets the size error.
TEST(PageMessage, MessagesOverSixteenMebibytesAreRefusedUnread) {
  const std::string head = R"({"cmd":"pip_frame","payload":{"dataUrl":")";
  const std::string tail = R"("}})";
  // Pads the string value with plain letters, which need no JSON escape, so the message has
  // exactly the size asked for. The size must be at least that of head and tail together, as the
  // unsigned subtraction would wrap below that.
  auto message_of = [&](std::size_t size) {
    return head + std::string(size - head.size() - tail.size(), 'a') + tail;
  };
  // The limit is inclusive: a message of exactly 16,777,216 bytes is still read.
  const std::string at_limit = message_of(platform::kMaxPageMessageBytes);
  ASSERT_EQ(at_limit.size(), 16u * 1024u * 1024u);
  auto taken = read_page_message("main", at_limit);
  ASSERT_TRUE(taken) << taken.error();
  EXPECT_EQ(taken->command, "pip_frame");

  struct Case {
    std::string name;
    std::string message;
  };
  const Case cases[] = {
      {"one byte over", message_of(platform::kMaxPageMessageBytes + 1)},
      {"twice the limit", message_of(2 * platform::kMaxPageMessageBytes)},
      {"over and malformed", std::string(platform::kMaxPageMessageBytes + 1, '{')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto refused = read_page_message("main", c.message);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), platform::kPageMessageTooLargeError);
  }
}
