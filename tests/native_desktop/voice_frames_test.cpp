// The upstream frame decoder, without pipes: what reaches the starter and the
// pages for each kind of frame, split reads, the size limit, and the exact
// JSON of the page event.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "native_desktop/voice_frames.h"

namespace wendle::native_desktop {
namespace {

// Builds one wire frame: a kind byte, the payload length in four bytes with the lowest first, then
// the payload. Passing a length makes the header claim a size the payload does not have. For
// example, 1,048,577 (0x100001) is written as 01 00 10 00.
std::string frame(std::uint8_t kind, std::string_view payload, std::optional<std::uint32_t> length = {}) {
  const std::uint32_t n = length.value_or(static_cast<std::uint32_t>(payload.size()));
  std::string out(1, static_cast<char>(kind));
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  out.append(payload);
  return out;
}

// Payload of a levels frame: the microphone level, then the playback level, four bytes each in the
// machine's own byte order.
std::string floats(float a, float b) {
  std::string out(8, '\0');
  std::memcpy(out.data(), &a, 4);
  std::memcpy(out.data() + 4, &b, 4);
  return out;
}

// "signal:ready", "signal:<text>", "event:<json>" in the order taken.
std::vector<std::string> describe(const std::vector<VoiceReaderAction>& actions) {
  std::vector<std::string> out;
  for (const auto& a : actions) {
    // One action can carry both a signal and an event. The signal is listed first, so a failure
    // before ready yields two strings from a single action.
    if (a.signal) {
      out.push_back(std::holds_alternative<VoiceReady>(*a.signal) ? "signal:ready"
                                                                  : "signal:" + std::get<std::string>(*a.signal));
    }
    if (a.event) out.push_back("event:" + voice_output_json(*a.event).dump());
  }
  return out;
}

// The text is pasted in without JSON escaping, so it must not contain quotes, backslashes or
// control characters.
std::string error_event(const std::string& text) {
  return "event:{\"kind\":\"error\",\"data\":null,\"mic\":null,\"playback\":null,\"message\":\"" + text + "\"}";
}

TEST(VoiceFrameDecoder, EachFrameKindBeforeAndAfterReady) {
  struct Case {
    const char* name;
    std::string before_ready;  // fed first, while unanswered
    std::vector<std::string> expected;
  };
  const std::string audio_event = R"(event:{"kind":"audio","data":"AQID","mic":null,"playback":null,"message":null})";
  // The literals become string_views that stop at the first zero byte, so payloads holding zeros
  // are built as std::string instead. "AQID" is base64 for 01 02 03. A levels payload must be
  // exactly two floats, 8 bytes, so 4 bytes are refused. Text that is not UTF-8 is replaced by a
  // fixed message rather than dropped.
  const std::vector<Case> cases = {
      {"audio", frame(1, "\x01\x02\x03"), {audio_event}},
      {"empty audio", frame(1, ""), {R"(event:{"kind":"audio","data":"","mic":null,"playback":null,"message":null})"}},
      {"levels", frame(2, floats(0.25f, 0.0f)),
       {R"(event:{"kind":"levels","data":null,"mic":0.25,"playback":0.0,"message":null})"}},
      {"levels of 4 bytes", frame(2, std::string(4, '\0')),
       {"signal:voice AEC levels frame has invalid length 4", error_event("voice AEC levels frame has invalid length 4")}},
      {"error", frame(4, "no microphone"), {"signal:no microphone", error_event("no microphone")}},
      {"error not UTF-8", frame(4, "\xff\xfe"), {"signal:voice AEC sidecar failed", error_event("voice AEC sidecar failed")}},
      {"diagnostic", frame(5, "capture-started"),
       {R"(event:{"kind":"diagnostic","data":null,"mic":null,"playback":null,"message":"capture-started"})"}},
      {"diagnostic not UTF-8", frame(5, "\xc3"),
       {R"(event:{"kind":"diagnostic","data":null,"mic":null,"playback":null,"message":"invalid-diagnostic"})"}},
      {"unknown kind 0", frame(0, "x"),
       {"signal:voice AEC emitted unknown frame kind 0", error_event("voice AEC emitted unknown frame kind 0")}},
      {"unknown kind 255", frame(255, ""),
       {"signal:voice AEC emitted unknown frame kind 255", error_event("voice AEC emitted unknown frame kind 255")}},
      {"ready", frame(3, "ready"), {"signal:ready"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VoiceUpstreamDecoder before;
    EXPECT_EQ(describe(before.feed(c.before_ready)), c.expected);
    EXPECT_FALSE(before.ended()) << "only a too-large frame, the end and a read error stop the reader";

    // After ready nothing goes to the starter any more; a second ready is silent.
    VoiceUpstreamDecoder after;
    // The payload of a ready frame plays no part: empty here and "ready" in the table give the
    // same signal.
    EXPECT_EQ(describe(after.feed(frame(3, ""))), std::vector<std::string>{"signal:ready"});
    // After ready the events must be the same as before, with only the signals gone. For the ready
    // case itself this leaves an empty list.
    std::vector<std::string> expected_after;
    for (const auto& e : c.expected)
      if (e.rfind("signal:", 0) != 0) expected_after.push_back(e);
    EXPECT_EQ(describe(after.feed(c.before_ready)), expected_after);
  }
}

TEST(VoiceFrameDecoder, OnlyTheFirstFailureAnswersTheStarter) {
  VoiceUpstreamDecoder d;
  // The ready frame leaves no trace in the result, because the first failure has already used up
  // the single signal. "bad" is 3 bytes instead of 8, hence the length error, and decoding carries
  // on after each of these failures.
  auto actions = d.feed(frame(4, "first") + frame(4, "second") + frame(3, "") + frame(2, "bad"));
  EXPECT_EQ(describe(actions),
            (std::vector<std::string>{"signal:first", error_event("first"), error_event("second"),
                                      error_event("voice AEC levels frame has invalid length 3")}));
  // The starter was answered long ago, so the end of the stream produces only the page event.
  EXPECT_EQ(describe(d.end_of_stream()), std::vector<std::string>{error_event("voice AEC upstream FIFO closed")});
  EXPECT_TRUE(d.ended());
}

TEST(VoiceFrameDecoder, FramesSplitAcrossReadsAreJoinedInOrder) {
  // The frames take 8, 7, 5 and 8 bytes, 28 in all, since each has a 5-byte header. The ready
  // frame in the middle shows that signals and events keep their order relative to each other.
  const std::string stream = frame(5, "one") + frame(1, "\x10\x20") + frame(3, "") + frame(5, "two");
  const std::vector<std::string> expected = {
      R"(event:{"kind":"diagnostic","data":null,"mic":null,"playback":null,"message":"one"})",
      R"(event:{"kind":"audio","data":"ECA=","mic":null,"playback":null,"message":null})",
      "signal:ready",
      R"(event:{"kind":"diagnostic","data":null,"mic":null,"playback":null,"message":"two"})",
  };
  // Every cut point, a header cut after 2 bytes among them, and byte by byte.
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    // Cuts 0 and 28 also feed an empty piece, which must neither produce anything nor disturb what
    // is buffered.
    SCOPED_TRACE(cut);
    VoiceUpstreamDecoder d;
    // The piece is a temporary that is gone before the next feed, so the decoder has to keep its
    // own copy of an unfinished frame.
    auto got = describe(d.feed(stream.substr(0, cut)));
    auto rest = describe(d.feed(stream.substr(cut)));
    got.insert(got.end(), rest.begin(), rest.end());
    EXPECT_EQ(got, expected);
    // Guards against leftovers: bytes still buffered after the last complete frame would be taken
    // for the header of the next one.
    EXPECT_EQ(d.pending_bytes(), 0u);
  }
  VoiceUpstreamDecoder bytewise;
  std::vector<std::string> got;
  for (char c : stream) {
    auto part = describe(bytewise.feed(std::string_view(&c, 1)));
    got.insert(got.end(), part.begin(), part.end());
  }
  EXPECT_EQ(got, expected);
}

TEST(VoiceFrameDecoder, PayloadLimitIsOneMebibyte) {
  // Exactly 1,048,576 is waited for and handled.
  VoiceUpstreamDecoder d;
  // 0x7f is plain ASCII and thus valid UTF-8, so the diagnostic keeps its full text. A byte such
  // as 0xff would turn the message into "invalid-diagnostic" and spoil the size check.
  const std::string big(kVoiceFrameMaxPayload, '\x7f');
  const std::string stream = frame(5, big);
  // The header and the first 1000 payload bytes. Nothing may come out until the whole payload has
  // arrived.
  EXPECT_TRUE(d.feed(stream.substr(0, 5 + 1000)).empty());
  auto actions = d.feed(stream.substr(5 + 1000));
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(actions[0].event->message->size(), kVoiceFrameMaxPayload);
  EXPECT_FALSE(d.ended());

  // One more is refused on its header alone, before any payload, and ends it.
  VoiceUpstreamDecoder over;
  EXPECT_EQ(describe(over.feed(frame(1, "", kVoiceFrameMaxPayload + 1))),
            (std::vector<std::string>{"signal:voice AEC frame too large: 1048577 bytes",
                                      error_event("voice AEC frame too large: 1048577 bytes")}));
  // Once ended, the decoder ignores further input, even a ready frame, and end_of_stream() adds no
  // second error about the closed FIFO.
  EXPECT_TRUE(over.ended());
  EXPECT_TRUE(over.feed(frame(3, "")).empty());
  EXPECT_TRUE(over.end_of_stream().empty());
}

TEST(VoiceFrameDecoder, EndOfStreamDropsAnUnfinishedFrame) {
  VoiceUpstreamDecoder d;
  // The whole frame is 11 bytes, so 7 of them are the header and "ab". The end must not turn that
  // into a short diagnostic. Only the closing error is reported.
  EXPECT_TRUE(d.feed(frame(5, "abcdef").substr(0, 7)).empty());
  EXPECT_EQ(describe(d.end_of_stream()),
            (std::vector<std::string>{"signal:voice AEC upstream FIFO closed", error_event("voice AEC upstream FIFO closed")}));
}

TEST(VoiceOutputJson, LevelsAreShortestFloatsAndNonFiniteIsNull) {
  struct Case {
    float value;
    const char* json;
  };
  // Each level prints as the shortest decimal that reads back as the same float. Widened to double
  // first, 0.1f would print as 0.10000000149011612. JSON has no way to write NaN or infinity, so
  // those become null.
  const Case cases[] = {{0.1f, "0.1"},
                        {0.25f, "0.25"},
                        {0.0f, "0.0"},
                        {1.0f / 3.0f, "0.33333334"},
                        {std::numeric_limits<float>::quiet_NaN(), "null"},
                        {std::numeric_limits<float>::infinity(), "null"},
                        {-std::numeric_limits<float>::infinity(), "null"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    VoiceAecOutputPayload p;
    p.kind = "levels";
    p.mic = c.value;
    p.playback = 0.5f;
    EXPECT_EQ(voice_output_json(p).dump(),
              std::string(R"({"kind":"levels","data":null,"mic":)") + c.json +
                  R"(,"playback":0.5,"message":null})");
  }
  // The same rule through the decoder: a NaN level blanks only its own field, and the frame is
  // neither refused nor reported as an error.
  VoiceUpstreamDecoder d;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(describe(d.feed(frame(2, floats(0.1f, nan)))),
            std::vector<std::string>{R"(event:{"kind":"levels","data":null,"mic":0.1,"playback":null,"message":null})"});
}

}  // namespace
}  // namespace wendle::native_desktop
