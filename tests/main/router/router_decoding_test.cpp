/*
 * Sends page calls through the router and compares the answer text with what argument decoding
 * should yield: either the decoded value written back as JSON or the exact rejection message. The
 * handlers in echo_commands() do no real work and send back what they were given, so a mismatch
 * points at decoding or routing. The table from cases() drives the main test, which gives every
 * call its own AnswerBox but shares one context and one runtime. Two smaller tests use their own
 * registries to cover managed states: when a missing one is reported, and that a type is managed
 * once.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "main/async_runtime.h"
#include "main/router.h"
#include "agent_halo/commands.h"
#include "agent_halo/pip_window.h"
#include "appshots/commands.h"
#include "main/router_records.h"
#include "native_desktop/service_commands.h"
#include "native_desktop/collector_control.h"
#include "native_desktop/commands.h"
#include "router_test_support.h"

namespace wendle {

// States the router only needs the identity of.
struct KeybindingHotkeysState;
// A forward declaration is enough here, because a shared_ptr may point to an incomplete type as
// long as nobody dereferences it or deletes through it.
struct AgentHaloState;
struct MainWindowPresented;

namespace {

using test::json;

// Stands in for a managed state whose type the test never defines.
template <class T>
std::shared_ptr<T> fake_state() {
  // The control block remembers that it owns an int, so releasing the last pointer frees an int
  // and never needs T to be complete. The pointer must not be dereferenced, as there is no T
  // behind it. Every call allocates anew, so two live fakes of one type have different addresses
  // and tests can tell them apart by comparing pointers.
  return std::static_pointer_cast<T>(std::shared_ptr<void>(std::make_shared<int>(0)));
}

// Taking a JsonValue by value lets handlers pass texts, arrays or written records alike; the
// conversion happens at the call, and the return wraps it as a successful Result.
core::Result<core::JsonValue> echo(core::JsonValue value) { return value; }

// A name given as a template argument: the record's and its field's.
template <std::size_t N>
struct Name {
  // Has to stay public: a class type can be a template argument only if its members are public. N
  // counts the terminating NUL, so "lang" is stored with N = 5.
  char text[N];
  // Not explicit, so that a plain string literal can stand in the template argument list, with N
  // deduced from its length.
  constexpr Name(const char (&given)[N]) { std::copy_n(given, N, text); }
  // Leaves out the NUL: for "lang" the view has 4 characters, not 5, and so equals the JSON key. A
  // template argument object has static storage, so views taken from Key and Record stay valid for
  // the whole run.
  constexpr std::string_view view() const { return {text, N - 1}; }
};

// An argument record of one field, `Key`, of type T, which the reader
// names `Record` in its texts.
template <class T, Name Key, Name Record>
struct OneArg {
  // The braces give numbers and booleans a defined zero value and leave optionals empty before the
  // reader fills the field.
  T value{};
  // Inside the template, OneArg means the current instantiation, so each alias below gets a record
  // description with its own key and member pointer. The key given here is the one that the
  // "invalid args" texts quote.
  static auto json_record() { return core::record<OneArg>(Record.view(), core::field(Key.view(), &OneArg::value)); }
};

// Argument records of each kind the commands read: texts, booleans,
// integers, records, optional records and lists of records.
using LangArgs = OneArg<std::string, "lang", "LangArgs">;
using EnabledArgs = OneArg<bool, "enabled", "EnabledArgs">;
using DataUrlArgs = OneArg<std::string, "dataUrl", "DataUrlArgs">;
using PidArgs = OneArg<std::int32_t, "pid", "PidArgs">;
using SlotArgs = OneArg<SlotRect, "slot", "SlotArgs">;
using SettingsArgs = OneArg<OpenSystemSettingsRequest, "request", "SettingsArgs">;
using CollectorArgs = OneArg<std::optional<native_desktop::CollectorStartRequest>, "request", "CollectorArgs">;
using ScreenshotArgs = OneArg<std::optional<ScreenshotCaptureRequest>, "request", "ScreenshotArgs">;
using LimitArgs = OneArg<std::optional<std::uint64_t>, "limit", "LimitArgs">;
using BindingsArgs = OneArg<std::vector<KeybindingGlobalHotkeyInput>, "bindings", "BindingsArgs">;
using ControlsArgs = OneArg<PipControlsPayload, "controls", "ControlsArgs">;
using ControlArgs = OneArg<PipControlPayload, "payload", "ControlArgs">;
using IdArgs = OneArg<std::string, "id", "IdArgs">;
// Two required texts. Field order matters: with an empty payload the error names `eventId`, and
// `analyzeText` is reported only once `eventId` is present.
struct AnalyzeArgs {
  std::string eventId;
  std::string analyzeText;
  static auto json_record() {
    return core::record<AnalyzeArgs>("AnalyzeArgs", core::field("eventId", &AnalyzeArgs::eventId),
                                     core::field("analyzeText", &AnalyzeArgs::analyzeText));
  }
};
// Mixes a required and an optional key: without `size` the call still succeeds and the handler
// sees an empty optional, while a missing `query` has no such fallback. The size is 32 bits wide,
// so 4294967296, one above the largest value, is refused rather than wrapped to 0.
struct IconArgs {
  std::string query;
  std::optional<std::uint32_t> size;
  static auto json_record() {
    return core::record<IconArgs>("IconArgs", core::field("query", &IconArgs::query), core::field("size", &IconArgs::size));
  }
};

// A command of one argument that answers the value it was given.
template <class Args>
CommandDecl echo_value(std::string name, platform::Run run) {
  // Writing the decoded value back, instead of returning the payload, is what makes the conversion
  // visible: ignored keys vanish, absent optionals show up as null, and array forms come back as
  // objects. It relies on the member being called `value`, so records with two fields need
  // handlers of their own.
  return command<Args>(std::move(name), run, [](CommandCall&, const Args& a) { return echo(core::write_json(a.value)); });
}

// Declarations that answer what the router decoded, so each case shows the
// values a real handler would receive.
std::shared_ptr<CommandRegistry> echo_commands() {
  // Names and run modes matter to the table in cases(): the names appear inside the expected error
  // texts, and the kRunAsync commands are the ones that exercise decoding away from the inline
  // path.
  CommandList list;
  list.push_back(echo_value<LangArgs>("set_shell_language", kRunInline));
  list.push_back(echo_value<EnabledArgs>("appshots_set_enabled", kRunInline));
  list.push_back(echo_value<DataUrlArgs>("pip_frame", kRunInline));
  // Declared without an argument record, so no payload is decoded for it. That is why a call with
  // raw bytes succeeds here but fails for `pip_frame`, which needs a key.
  list.push_back(command("pip_show", kRunInline, [](CommandCall&) { return echo("shown"); }));
  list.push_back(command<AnalyzeArgs>("desktop_update_analyze_text", kRunInline, [](CommandCall&, const AnalyzeArgs& a) {
    // Answers both texts in declaration order, so swapped fields would show in the result.
    return echo(core::JsonValue::array({a.eventId, a.analyzeText}));
  }));
  list.push_back(echo_value<PidArgs>("appshots_trigger_for_pid", kRunInline));
  list.push_back(echo_value<SlotArgs>("appshots_report_composer_slot", kRunInline));
  // Answers only the `kind` text, which is enough to tell that the object form and the one-element
  // array form reach the same field.
  list.push_back(command<SettingsArgs>("desktop_open_system_settings", kRunInline,
                                       [](CommandCall&, const SettingsArgs& a) { return echo(a.value.kind); }));
  list.push_back(echo_value<CollectorArgs>("desktop_start_collector", kRunInline));
  list.push_back(echo_value<ScreenshotArgs>("desktop_capture_screenshot", kRunInline));
  list.push_back(echo_value<LimitArgs>("desktop_list_recent_events", kRunAsync));
  list.push_back(command<IconArgs>("desktop_get_app_icon", kRunAsync, [](CommandCall&, const IconArgs& a) {
    return echo(core::JsonValue::array({a.query, core::write_json(a.size)}));
  }));
  list.push_back(echo_value<BindingsArgs>("keybindings_set_global_hotkeys", kRunInline));
  list.push_back(echo_value<ControlsArgs>("pip_controls", kRunInline));
  // Puts the window label beside the payload, so the expected answer also proves which window the
  // handler believes it was called from. Calls from any other window label are turned away with
  // kPipOnlyError by the only_from() rule, without reaching this body.
  list.push_back(command<ControlArgs>("pip_control", kRunInline, [](CommandCall& call, const ControlArgs& a) {
                   return echo(core::JsonValue::array({call.window_label(), core::write_json(a.value)}));
                 }).only_from(kPipLabel, kPipOnlyError));
  list.push_back(command("desktop_get_capabilities", kRunAsync, [](CommandCall&) { return echo("capabilities"); }));
  list.push_back(echo_value<IdArgs>("retract_system_notification", kRunAsync));
  auto registry = std::make_shared<CommandRegistry>();
  // EXPECT rather than ASSERT, since an ASSERT returns without a value and so cannot be used in a
  // function that returns one. The list is moved from and must not be used afterwards.
  EXPECT_TRUE(registry->add(std::move(list)));
  return registry;
}

// Files a placeholder under each state type, the type being what a lookup goes by. The objects
// behind them are ints, so a handler added to echo_commands() may compare these states but must
// not read them.
std::shared_ptr<StateRegistry> all_states() {
  auto states = std::make_shared<StateRegistry>();
  states->manage(fake_state<NativeDesktopState>());
  states->manage(fake_state<AppshotsState>());
  states->manage(fake_state<KeybindingHotkeysState>());
  states->manage(fake_state<AgentHaloState>());
  states->manage(fake_state<MainWindowPresented>());
  return states;
}

// Marks a case whose payload is raw bytes. It is not valid JSON, so it cannot be confused with a
// payload text that should be parsed.
constexpr std::string_view kBytes = "<bytes>";
// Holds the four scope fields in the order the writer emits them, so the same text serves as input
// and inside expected answers.
constexpr std::string_view kScope =
    R"({"conversationId":"c","runId":"r","agentId":"a","surfaceSessionId":"s"})";

// One call and its outcome. Successes and failures share `expected`, because test::describe()
// turns both into text: "<ok: -3>" for a decoded pid of -3, the bare message for an error.
struct Case {
  std::string command;
  std::string payload;  // JSON text, or kBytes
  // Empty means that the call comes from a web view that belongs to no window, which has an error
  // text of its own.
  std::optional<std::string> window;
  std::string expected;  // error text, or "<ok: JSON>"
};

// Fills a scope object into a payload pattern. The search is case-sensitive, so in `"scope":SCOPE`
// the lower-case key is passed over and the capitals are replaced. Only the first match is
// replaced, and the pattern must contain one: without it find() gives npos and replace() throws
// std::out_of_range.
std::string with_scope(std::string_view pattern) {
  std::string out(pattern);
  auto at = out.find("SCOPE");
  out.replace(at, 5, kScope);
  return out;
}

// Limits are probed one step outside the range: 2147483648 is the largest i32 plus one, 256 the
// largest u8 plus one, -1 is below any u64. Array forms are matched to fields by position, so
// [60,false,...] starts with `intervalSecs`, and both too few and too many elements fail. Records
// differ on unknown keys: `z` in a slot is ignored, whereas `x` in a PiP payload is an error. A
// repeated known key is refused in either place rather than letting the last one win.
std::vector<Case> cases() {
  const std::string main = "main";
  const std::string pip = "computer-use-pip";
  const std::string valid_pip = with_scope(R"({"payload":{"version":1,"scope":SCOPE,"action":"pause"}})");
  const std::string scope_out =
      R"({"conversationId":"c","runId":"r","agentId":"a","surfaceSessionId":"s"})";
  return {
      // required keys
      {"set_shell_language", "{}", main,
       "invalid args `lang` for command `set_shell_language`: command set_shell_language missing "
       "required key lang"},
      {"set_shell_language", R"(["en"])", main,
       "invalid args `lang` for command `set_shell_language`: command set_shell_language missing "
       "required key lang"},
      {"set_shell_language", R"({"lang":null})", main,
       "invalid args `lang` for command `set_shell_language`: invalid type: null, expected a string"},
      {"set_shell_language", R"({"lang":"en","other":1})", main, R"(<ok: "en">)"},
      {"set_shell_language", R"({"lang":"en","lang":"fr"})", main,
       "invalid args `lang` for command `set_shell_language`: duplicate field `lang`"},
      {"desktop_update_analyze_text", "{}", main,
       "invalid args `eventId` for command `desktop_update_analyze_text`: command "
       "desktop_update_analyze_text missing required key eventId"},
      {"desktop_update_analyze_text", R"({"eventId":"e1"})", main,
       "invalid args `analyzeText` for command `desktop_update_analyze_text`: command "
       "desktop_update_analyze_text missing required key analyzeText"},
      // plain types
      {"appshots_set_enabled", R"({"enabled":"true"})", main,
       "invalid args `enabled` for command `appshots_set_enabled`: invalid type: string \"true\", "
       "expected a boolean"},
      {"appshots_trigger_for_pid", R"({"pid":2147483648})", main,
       "invalid args `pid` for command `appshots_trigger_for_pid`: invalid value: integer "
       "`2147483648`, expected i32"},
      {"appshots_trigger_for_pid", R"({"pid":1.5})", main,
       "invalid args `pid` for command `appshots_trigger_for_pid`: invalid type: floating point "
       "`1.5`, expected i32"},
      {"appshots_trigger_for_pid", R"({"pid":-3})", main, "<ok: -3>"},
      // raw bytes
      {"pip_frame", std::string(kBytes), main,
       "invalid args `dataUrl` for command `pip_frame`: command pip_frame expected a value for key "
       "dataUrl but the IPC call used a bytes payload"},
      {"pip_show", std::string(kBytes), main, R"(<ok: "shown">)"},
      // records, object and array forms
      {"appshots_report_composer_slot", R"({"slot":[1,2,3]})", main,
       "invalid args `slot` for command `appshots_report_composer_slot`: invalid length 3, expected "
       "struct SlotRect with 4 elements"},
      {"appshots_report_composer_slot", R"({"slot":[1,2,3,4,5]})", main,
       "invalid args `slot` for command `appshots_report_composer_slot`: invalid length 5, expected "
       "fewer elements in array"},
      {"appshots_report_composer_slot", R"({"slot":{"x":1,"y":2,"width":3,"height":4,"z":0}})", main,
       R"(<ok: {"x":1.0,"y":2.0,"width":3.0,"height":4.0}>)"},
      {"appshots_report_composer_slot", R"({"slot":{"x":1,"x":2,"y":2,"width":3,"height":4}})", main,
       "invalid args `slot` for command `appshots_report_composer_slot`: duplicate field `x`"},
      {"desktop_open_system_settings", R"({"request":[]})", main,
       "invalid args `request` for command `desktop_open_system_settings`: invalid length 0, "
       "expected struct OpenSystemSettingsRequest with 1 element"},
      {"desktop_open_system_settings", R"({"request":"microphone"})", main,
       "invalid args `request` for command `desktop_open_system_settings`: invalid type: string "
       "\"microphone\", expected struct OpenSystemSettingsRequest"},
      {"desktop_open_system_settings", R"({"request":{}})", main,
       "invalid args `request` for command `desktop_open_system_settings`: missing field `kind`"},
      {"desktop_open_system_settings", R"({"request":["microphone"]})", main, R"(<ok: "microphone">)"},
      // optional arguments: missing, null, or the payload not an object
      {"desktop_start_collector", "{}", main, "<ok: null>"},
      {"desktop_start_collector", R"({"request":null})", main, "<ok: null>"},
      {"desktop_start_collector", "[1]", main, "<ok: null>"},
      {"desktop_start_collector", R"({"request":[60,false,true,14,120,50,2048]})", main,
       R"(<ok: {"intervalSecs":60,"captureScreenshots":false,"redactSensitiveContexts":true,)"
       R"("retentionDays":14,"dedupeWindowSecs":120,"maxRecentEvents":50,"maxScreenshotDiskMb":2048}>)"},
      {"desktop_capture_screenshot", R"({"request":{"silent":false,"unknown":1}})", main,
       R"(<ok: {"outputPath":null,"silent":false}>)"},
      {"desktop_list_recent_events", R"({"limit":null})", main, "<ok: null>"},
      {"desktop_list_recent_events", R"({"limit":-1})", main,
       "invalid args `limit` for command `desktop_list_recent_events`: invalid value: integer `-1`, "
       "expected u64"},
      {"desktop_get_app_icon", R"({"query":"Safari","size":4294967296})", main,
       "invalid args `size` for command `desktop_get_app_icon`: invalid value: integer `4294967296`, "
       "expected u32"},
      {"desktop_get_app_icon", R"({"query":"Safari"})", main, R"(<ok: ["Safari",null]>)"},
      // lists of records
      {"keybindings_set_global_hotkeys", R"({"bindings":{}})", main,
       "invalid args `bindings` for command `keybindings_set_global_hotkeys`: invalid type: map, "
       "expected a sequence"},
      {"keybindings_set_global_hotkeys", R"({"bindings":[["app.toggle","Alt+Space"],{"actionId":"x"}]})",
       main,
       "invalid args `bindings` for command `keybindings_set_global_hotkeys`: missing field "
       "`accelerator`"},
      {"keybindings_set_global_hotkeys", R"({"bindings":[["app.toggle","Alt+Space"]]})", main,
       R"(<ok: [{"actionId":"app.toggle","accelerator":"Alt+Space"}]>)"},
      // pip_control: the payload is decoded first, then the calling window
      {"pip_control", valid_pip, main, "Surface PiP controls are only accepted from the PiP window"},
      {"pip_control", R"({"payload":{"version":1,"action":"pause"}})", main,
       "invalid args `payload` for command `pip_control`: missing field `scope`"},
      {"pip_control", R"({"payload":{"version":1,"action":"pause"}})", pip,
       "invalid args `payload` for command `pip_control`: missing field `scope`"},
      {"pip_control", valid_pip, pip,
       R"(<ok: ["computer-use-pip",{"version":1,"scope":)" + scope_out + R"(,"action":"pause"}]>)"},
      {"pip_control", with_scope(R"({"payload":[1,SCOPE,"stop"]})"), pip,
       R"(<ok: ["computer-use-pip",{"version":1,"scope":)" + scope_out + R"(,"action":"stop"}]>)"},
      {"pip_control", with_scope(R"({"payload":{"version":1,"scope":SCOPE,"action":"stop","x":0}})"),
       pip,
       "invalid args `payload` for command `pip_control`: unknown field `x`, expected one of "
       "`version`, `scope`, `action`"},
      {"pip_control",
       R"({"payload":{"version":1,"scope":{"conversationId":"c","runId":"r","agentId":"a",)"
       R"("surfaceSessionId":"s","tabId":"t"},"action":"stop"}})",
       pip,
       "invalid args `payload` for command `pip_control`: unknown field `tabId`, expected one of "
       "`conversationId`, `runId`, `agentId`, `surfaceSessionId`"},
      {"pip_control", with_scope(R"({"payload":{"version":256,"scope":SCOPE,"action":"stop"}})"), pip,
       "invalid args `payload` for command `pip_control`: invalid value: integer `256`, expected u8"},
      {"pip_control", valid_pip, std::nullopt,
       "command pip_control was called from a web view that is not a window's web view"},
      {"pip_controls",
       with_scope(R"({"controls":{"version":1,"scope":SCOPE,"surface":"browser","state":"running",)"
                  R"("availableControls":[]}})"),
       main,
       R"(<ok: {"version":1,"scope":)" + scope_out +
           R"(,"surface":"browser","state":"running","availableControls":[],"controlRequest":null}>)"},
      // asynchronous commands decode inside their task
      {"retract_system_notification", "{}", main,
       "invalid args `id` for command `retract_system_notification`: command "
       "retract_system_notification missing required key id"},
      {"desktop_get_capabilities", R"({"anything":[1,2,3]})", main, R"(<ok: "capabilities">)"},
      {"desktop_get_capabilities", std::string(kBytes), main, R"(<ok: "capabilities">)"},
  };
}

TEST(RouterDecoding, ArgumentsDecodeOrRejectWithTheReadersText) {
  // Declared before the context, which holds a bare pointer to it, so the runtime is destroyed
  // after the context.
  core::AsyncRuntime runtime(2, 2);
  RouterContext context{all_states(), echo_commands(), &runtime};
  for (const Case& c : cases()) {
    // Names the command, payload and window in every failure message, as all cases fail at the
    // same few lines below.
    SCOPED_TRACE(c.command + " " + c.payload + " from " + c.window.value_or("<no window>"));
    // The byte values do not matter; what counts is that the payload is of the bytes kind and has
    // no keys to look up.
    IpcPayload payload = c.payload == kBytes ? IpcPayload(IpcBytes{1, 2, 3}) : IpcPayload(json(c.payload));
    // A fresh box per case keeps the count at the end of the loop meaningful: an answer to an
    // earlier call cannot be counted for this one.
    auto box = std::make_shared<test::AnswerBox>();
    test::PageCall call = test::make_call(c.command, std::move(payload), box, c.window);
    // True means that the router took the call, not that it succeeded. Cases with bad arguments or
    // a refused window are routed too, and their error arrives through the box.
    ASSERT_TRUE(test::route(call, context));
    // Waiting covers both run modes: inline commands and those that answer later from a runtime
    // task.
    auto answer = box->wait();
    ASSERT_TRUE(answer) << "no answer";
    EXPECT_EQ(test::describe(answer->value), c.expected);
    // Catches a call that is rejected and then also answered by its handler.
    EXPECT_EQ(box->answers(), 1);
  }
}

// Checks the order in which a handler's needs are resolved, for a command that uses a state and an
// argument.
TEST(RouterDecoding, StatesAreLookedUpInDeclarationOrder) {
  // The same pointer is captured by the handler and managed by the registry, so the comparison
  // inside the handler proves that the lookup returns this very object and not just some state of
  // the type.
  auto halo = fake_state<AgentHaloState>();
  using ModeArgs = OneArg<std::string, "mode", "ModeArgs">;
  auto handlers = std::make_shared<CommandRegistry>();
  ASSERT_TRUE(handlers->add({command<ModeArgs>("agent_halo_mode", kRunInline,
                                               [halo](CommandCall& call, const ModeArgs& a) -> core::Result<core::JsonValue> {
                               // Reached only by the last case; in the first two the call is
                               // rejected before the handler runs.
                               EXPECT_EQ(call.state<AgentHaloState>(), halo);
                               return core::JsonValue(a.value);
                             }).uses<AgentHaloState>()}));

  struct StateCase {
    // Whether the state is managed before the call. Paired with the empty payload, false makes
    // both lookups fail at once, and the error text then reveals which came first.
    bool registered;
    std::string payload;
    std::string expected;
  };
  const StateCase state_cases[] = {
      // The state comes before `mode`, so its failure wins over the missing key.
      {false, "{}", "no state is managed for parameter `state` of command `agent_halo_mode`"},
      {true, "{}",
       "invalid args `mode` for command `agent_halo_mode`: command agent_halo_mode missing required "
       "key mode"},
      {true, R"({"mode":"active"})", R"(<ok: "active">)"},
  };
  for (const auto& c : state_cases) {
    SCOPED_TRACE(c.payload + (c.registered ? " registered" : " unregistered"));
    // Built anew for every case, since the first one needs a registry without the state and the
    // others need it managed.
    auto states = std::make_shared<StateRegistry>();
    if (c.registered) {
      ASSERT_TRUE(states->manage(halo));
    }
    // No runtime is given; the only command here is declared kRunInline.
    RouterContext context{states, handlers};
    auto box = std::make_shared<test::AnswerBox>();
    test::invoke(test::make_call("agent_halo_mode", json(c.payload), box), context);
    EXPECT_EQ(test::describe(box->wait()->value), c.expected);
  }
}

TEST(RouterDecoding, AStateTypeIsManagedOnce) {
  StateRegistry states;
  auto first = fake_state<AppshotsState>();
  EXPECT_TRUE(states.manage(first));
  // The second object has an address of its own, so the lookup that follows can tell whether the
  // refused call replaced the first state.
  EXPECT_FALSE(states.manage(fake_state<AppshotsState>()));
  EXPECT_EQ(states.get<AppshotsState>(), first);
  // Asking for a type that was not managed yields a null pointer rather than an error, so callers
  // of get() have to check.
  EXPECT_EQ(states.get<AgentHaloState>(), nullptr);
}

}  // namespace
}  // namespace wendle
