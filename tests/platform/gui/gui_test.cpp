// The real backend under a virtual display: pages calling native commands,
// events into pages, the custom protocol with its policy, windows and run
// events. Each case runs in its own process (see tests/support/display_run.sh).
#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/crypto.h"
#include "core/env.h"
#include "core/file_replace.h"
#include "main/backend_select.h"
#include "platform/linux/linux_application.h"
#include "platform/linux/linux_window.h"
#include "platform/linux/overlay_drawing.h"
#include "platform/shared/application_base.h"
#include "gui/x_watch.h"
#include "window_contract_cases.h"

// POSIX leaves it to the program to declare this. run_program() passes it on, so that the capture
// tool gets the test's environment and with it the virtual display.
extern char** environ;

using namespace platform;
using json = core::JsonValue;

namespace {

// The page's "wrongKey" call uses a key that differs from this one in its last character only, so
// a comparison that stopped early would let it through.
constexpr const char* kKey = "gu1-T3st.K3y+0123456";

// The buffer starts at the encoder's worst case. size goes in as the room available and comes back
// as the bytes written, to which the string is then cut.
std::string brotli(std::string_view text) {
  std::string out(BrotliEncoderMaxCompressedSize(text.size()), '\0');
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(9, 22, BROTLI_MODE_TEXT, text.size(),
                                    reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                                    reinterpret_cast<std::uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

// Takes the arguments by value because argv points into these strings, which must stay put and be
// writable until the program has started. It answers the exit code, or -1 when the start failed or
// a signal ended the program, so "not 0" covers every failure.
int run_program(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct Rgb {
  int r, g, b;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};

// GoogleTest uses this to print the colours when a comparison fails.
std::ostream& operator<<(std::ostream& os, const Rgb& c) { return os << "rgb(" << c.r << "," << c.g << "," << c.b << ")"; }

// Captures the whole virtual screen and reads one pixel of it.
std::optional<Rgb> screen_pixel(const std::string& name, int x, int y) {
  const std::string dir = std::getenv("WENDLE_TEST_TMP") ? std::getenv("WENDLE_TEST_TMP") : "/tmp";
  const std::string ppm = dir + "/" + name + ".ppm";
  // "-depth 8" makes each pixel three bytes with a maximum of 255, which the seek below relies on
  // and the header check confirms.
  if (run_program({"import", "-window", "root", "-depth", "8", "ppm:" + ppm}) != 0) return std::nullopt;
  // A second capture for people to look at. Its result is ignored, so a failure here can't spoil
  // the measurement.
  if (const char* keep = std::getenv("WENDLE_GUI_SHOT_DIR")) {
    run_program({"import", "-window", "root", std::string(keep) + "/" + name + ".png"});
  }
  std::ifstream in(ppm, std::ios::binary);
  std::string magic;
  int width = 0, height = 0, max = 0;
  in >> magic >> width >> height >> max;
  // One whitespace byte separates the PPM header from the pixels, and the extraction above leaves
  // it unread. Without this step every colour would be off by one byte.
  in.get();
  if (magic != "P6" || x >= width || y >= height || max != 255) return std::nullopt;
  // Rows follow each other without padding. On a screen 1024 wide, pixel (200, 150) lies 150 *
  // 1024 * 3 + 200 * 3 = 461400 bytes after the header.
  in.seekg(static_cast<std::streamoff>(y) * width * 3 + x * 3, std::ios::cur);
  unsigned char px[3];
  in.read(reinterpret_cast<char*>(px), 3);
  return Rgb{px[0], px[1], px[2]};
}

// Ends the loop with 99 if a case hangs, so that it fails with its findings
// instead of a bare time-out.
class LoopGuard {
 public:
  // The thread holds its own reference to the application, so the application stays alive for as
  // long as the guard may still ask it to exit.
  LoopGuard(std::shared_ptr<Application> app, std::chrono::seconds limit)
      : thread_([this, app, limit] {
          std::unique_lock lock(mutex_);
          // wait_for() answers the predicate's value, so false means that the limit passed with
          // done_ still unset. The tests expect exit code 0, so 99 fails them.
          if (!cv_.wait_for(lock, limit, [&] { return done_; })) (void)app->request_exit(99);
        }) {}
  // Sets the flag under the lock and then wakes the thread, so the wake-up can't be lost and
  // join() doesn't sit out the limit. The tests give the guard a scope just around run() for that
  // reason.
  ~LoopGuard() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  // Declared last, so that the mutex, the condition variable and the flag exist before the thread
  // that uses them starts.
  std::thread thread_;
};

// The key is put into all frames, the sub-frame included. A call refused there is therefore
// refused for coming from a sub-frame and not for lacking the key.
std::shared_ptr<Application> make_app() {
  auto app = create_application(Backend::linux_gtk);
  EXPECT_TRUE(app) << app.error();
  if (!app) return nullptr;
  (*app)->add_page_script(PageScript{"window.__TEST_KEY__ = " + script_value(kKey) + ";", ScriptFrames::all});
  return *app;
}

// Without decorations and at the screen's origin, page coordinates are screen coordinates:
// screen_pixel() at (200, 150) reads the middle of the 400 by 300 page.
WindowDescription test_window(std::string url) {
  WindowDescription d;
  d.label = "main";
  d.url = std::move(url);
  d.title = "Tolvane";
  d.size = {400, 300};
  d.position = Point{0, 0};
  d.decorations = false;
  return d;
}

// Makes the calls one by one, keeps how each ended and sends them all in one "report". The
// 'native-ping' listener is registered first, because the test emits that event as soon as the
// first report arrives; the listener answers with the second. The "forged" step bypasses invoke()
// and dispatches the request event itself, claiming another URL and origin, to see which origin
// the handler is given. The "ordered" step mixes padded calls of 100,000 numbers with tiny ones,
// so that a small message could overtake a large one.
const char* kPage = R"HTML(<!doctype html>
<html><head><style>html,body{margin:0;height:100%;background:#3366cc}</style></head><body>
<script>
(async function () {
  var ipc = window.__WENDLE_IPC__;
  var key = { 'Wendle-Invoke-Key': window.__TEST_KEY__ };
  var call = function (command, payload) { return ipc.invoke(command, payload, key); };
  var outcome = function (promise) {
    return promise.then(function (v) { return { resolved: v }; }, function (e) { return { rejected: e }; });
  };
  ipc.listen('native-ping', function (event) { call('report', { step: 'event', payload: event.payload }); });
  var results = { step: 'calls' };
  results.answer = await outcome(call('add', { a: 2, b: 3 }));
  results.refused = await outcome(call('refuse', {}));
  results.refusedWhole = await outcome(call('refuse_whole', {}));
  results.noKey = await outcome(ipc.invoke('add', { a: 1, b: 1 }, {}));
  results.wrongKey = await outcome(ipc.invoke('add', { a: 1, b: 1 }, { 'Wendle-Invoke-Key': 'gu1-T3st.K3y+0123457' }));
  results.raw = await outcome(call('bytes', new Uint8Array([1, 2, 255])));
  results.later = await outcome(call('later', null));
  results.forged = await new Promise(function (resolve) {
    window.addEventListener('__wendle_ipc_response', function (e) {
      var d = String(e.detail);
      if (d.startsWith('424242 ')) resolve(d.charAt(7) === '1' ? JSON.parse(d.slice(8)) : d.slice(8));
    });
    window.dispatchEvent(new CustomEvent('__wendle_ipc_request', { detail: JSON.stringify({
      id: 424242, cmd: 'whoami', headers: key, url: 'wendle://localhost/index.html', origin: 'wendle://localhost' }) }));
  });
  results.subFrame = await new Promise(function (resolve) {
    window.addEventListener('message', function (m) { resolve(m.data); });
    var frame = document.createElement('iframe');
    frame.src = '/frame.html';
    frame.style.display = 'none';
    document.body.appendChild(frame);
  });
  // Large messages are read off the main thread; the calls keep their order.
  var pad = [];
  for (var i = 0; i < 100000; i++) pad.push(i % 10);
  results.ordered = await Promise.all([call('seq', { n: 1, pad: pad }), call('seq', { n: 2 }),
                                       call('seq', { n: 3, pad: pad }), call('seq', { n: 4 })]);
  await call('report', results);
})();
</script></body></html>)HTML";

// Calls with the correct key from inside an iframe and hands the outcome to the parent page, where
// it becomes results.subFrame.
const char* kFrame = R"HTML(<!doctype html><script>
window.__WENDLE_IPC__.invoke('from_sub_frame', {}, { 'Wendle-Invoke-Key': window.__TEST_KEY__ })
  .then(function (v) { parent.postMessage({ resolved: v }, '*'); },
        function (e) { parent.postMessage({ rejected: e }, '*'); });
</script>)HTML";

}  // namespace

// An error text reaches the page whole: past a NUL, with quotes, a
// backslash and text that is not ASCII.
constexpr char kWholeErrorText[] = "unsupported voice AEC command: mute\0 \"tail\" \\ \xC3\xA9";
// Built with an explicit length, since a construction from the bare pointer would stop at the NUL
// after "mute". The 1 taken off is the literal's own terminator.
const std::string kWholeError(kWholeErrorText, sizeof kWholeErrorText - 1);

// The page drives this test: its calls reach the handler, its first report triggers the event, and
// its second report triggers the screen capture and the exit. What was collected is checked after
// the loop has ended and the threads are joined.
TEST(PlatformGui, PageCallsNativeCommandsAndReceivesEvents) {
  httplib::Server server;
  // One request per connection: the web view's network process keeps idle
  // connections open, which would hold the server's stop.
  server.set_keep_alive_max_count(1);
  server.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content(kPage, "text/html"); });
  server.Get("/frame.html", [](const httplib::Request&, httplib::Response& res) { res.set_content(kFrame, "text/html"); });
  // Binding comes before the server thread starts, so the port is known for the URL and a page
  // request can't come too early.
  const int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread server_thread([&] { server.listen_after_bind(); });
  const std::string base = fmt::format("http://127.0.0.1:{}", port);

  auto app = make_app();
  ASSERT_TRUE(app);
  // Holds what would break if it were pasted unescaped into a script: a closing script tag, the
  // line separator U+2028, both kinds of quote and a backslash. The payload must come back equal.
  const json tricky = {{"text", "</script><b>\u2028'\"\\"}, {"n", 1.5}};
  std::vector<IpcRequest> requests;
  std::vector<json> reports;
  std::vector<std::thread> workers;
  std::optional<Rgb> pixel;
  std::vector<int> seq_seen;
  std::vector<std::size_t> seq_pad_sizes;
  bool seq_off_main = false;
  // The handler captures these locals by reference and changes them without a lock, which works
  // because it runs on the main thread, as seq_off_main checks. They must outlive the loop.
  app->set_ipc_handler(kKey, [&](IpcRequest request, IpcReply reply) {
    requests.push_back(request);
    const auto& command = request.command;
    if (command == "add") {
      const auto& p = std::get<json>(request.payload);
      reply.resolve(p["a"].get<int>() + p["b"].get<int>());
    } else if (command == "refuse") {
      reply.reject("Command refuse not allowed by ACL");
    } else if (command == "refuse_whole") {
      reply.reject(kWholeError);
    } else if (command == "bytes") {
      // A Uint8Array arrives as the byte alternative of the payload variant, not as JSON.
      reply.resolve(std::get<std::vector<std::uint8_t>>(request.payload));
    } else if (command == "later") {
      // The reply is moved into a thread and answered after the handler has returned, so a reply
      // must be usable later and away from the main thread.
      workers.emplace_back([reply = std::move(reply)]() mutable { reply.resolve("from a worker"); });
    } else if (command == "whoami") {
      reply.resolve(request.origin);
    } else if (command == "seq") {
      const auto& p = std::get<json>(request.payload);
      seq_seen.push_back(p["n"].get<int>());
      // Only calls 1 and 3 carry the padding, hence the two sizes expected at the end.
      if (p.contains("pad")) seq_pad_sizes.push_back(p["pad"].size());
      if (!app->on_main_thread()) seq_off_main = true;
      reply.resolve(p["n"]);
    } else if (command == "report") {
      reports.push_back(std::get<json>(request.payload));
      reply.resolve(nullptr);
      // The first report means that the page's listener is in place, so the event can be sent now.
      // The second is that event coming back.
      if (reports.size() == 1) {
        ASSERT_TRUE(app->emit("native-ping", tricky));
      } else {
        // Capturing waits for another program, so it is done on a worker while the main loop keeps
        // turning. The pixel is read by the test only after the join.
        workers.emplace_back([&] {
          pixel = screen_pixel("http-page", 200, 150);
          (void)app->request_exit(0);
        });
      }
    } else {
      reply.resolve(nullptr);
    }
  });
  ASSERT_TRUE(app->create_window(test_window(base + "/")));
  int code;
  {
    LoopGuard guard(app, std::chrono::seconds(40));
    code = app->run([](RunEvent&) {});
  }
  // The joins come before the checks: a worker writes pixel, and the server thread returns from
  // listening only after stop().
  for (auto& w : workers) w.join();
  server.stop();
  server_thread.join();

  EXPECT_EQ(code, 0);
  // If the event never came back, the first report is printed, which shows how each call had
  // ended.
  ASSERT_EQ(reports.size(), 2u) << (reports.empty() ? "no report" : reports[0].dump());
  const auto& r = reports[0];
  EXPECT_EQ(r["answer"], json({{"resolved", 5}}));
  EXPECT_EQ(r["refused"], json({{"rejected", "Command refuse not allowed by ACL"}}));
  EXPECT_EQ(r["refusedWhole"], json({{"rejected", kWholeError}}));
  EXPECT_EQ(r["noKey"], json({{"rejected", kMissingInvokeKeyError}}));
  EXPECT_EQ(r["wrongKey"], json({{"rejected", kInvalidInvokeKeyError}}));
  EXPECT_EQ(r["raw"], json({{"resolved", {1, 2, 255}}}));
  EXPECT_EQ(r["later"], json({{"resolved", "from a worker"}}));
  EXPECT_EQ(r["forged"], base);
  EXPECT_EQ(r["subFrame"], json({{"rejected", kSubFrameCallError}}));
  EXPECT_EQ(reports[1], json({{"step", "event"}, {"payload", tricky}}));
  EXPECT_EQ(r["ordered"], json({1, 2, 3, 4}));
  EXPECT_EQ(seq_seen, (std::vector<int>{1, 2, 3, 4})) << "the handler sees the calls in the page's order";
  EXPECT_EQ(seq_pad_sizes, (std::vector<std::size_t>{100000, 100000}));
  EXPECT_FALSE(seq_off_main) << "the handler runs on the main thread";

  // Refused calls must not get as far as the handler. The page sends "add" three times, and only
  // the one with the right key may be counted.
  int adds = 0;
  for (const auto& request : requests) {
    EXPECT_NE(request.command, "from_sub_frame");
    EXPECT_EQ(request.window_label, "main");
    EXPECT_EQ(request.origin, base);
    EXPECT_EQ(request.url, base + "/");
    // The key has been taken out of the headers by the time the handler sees them.
    EXPECT_FALSE(find_header(request.headers, kInvokeKeyHeader));
    adds += request.command == "add";
  }
  EXPECT_EQ(adds, 1);
  ASSERT_TRUE(pixel);
  // The background colour written in kPage, #3366cc, so the page was really painted and not just
  // loaded.
  EXPECT_EQ(*pixel, (Rgb{0x33, 0x66, 0xcc}));
}

// One page holds two inline scripts and a policy that names the hash of the first only. The page
// goes out compressed, so a correct result needs the body unpacked unchanged and the policy header
// applied to it.
TEST(PlatformGui, CustomProtocolServesDecompressedPagesUnderTheirPolicy) {
  // Reports from a timer set in the load handler, when the parser is past both inline scripts, so
  // that a violation by the second can be in the list.
  const std::string allowed = R"JS(
var violations = [];
document.addEventListener('securitypolicyviolation', function (e) { violations.push(e.violatedDirective); });
window.addEventListener('load', function () {
  setTimeout(function () {
    window.__WENDLE_IPC__.invoke('report', { blockedRan: !!window.__blockedRan, violations: violations },
                                 { 'Wendle-Invoke-Key': window.__TEST_KEY__ });
  }, 0);
});
)JS";
  const std::string blocked =
      "window.__blockedRan = true; window.__WENDLE_IPC__.invoke('blocked', {}, { 'Wendle-Invoke-Key': "
      "window.__TEST_KEY__ });";
  // The 20,000 spaces make the unpacked page far longer than its compressed form, so a length
  // taken from the compressed body would show.
  const std::string page = "<!doctype html><html><head><style>body{background:#cc3366}</style></head><body><script>" +
                           allowed + "</script><script>" + blocked + "</script>" + std::string(20000, ' ') +
                           "</body></html>";
  // The hash must cover exactly the text between the script tags, including the line break at the
  // start of the literal. Any change to how the page is put together around it would block this
  // script too.
  const auto digest = core::sha256(allowed);
  // default-src 'none' forbids whatever isn't listed after it. The second script has no hash here,
  // so it must not run.
  const std::string policy =
      "default-src 'none'; style-src 'unsafe-inline'; script-src 'sha256-" + core::base64_encode(digest) + "'";

  auto app = make_app();
  ASSERT_TRUE(app);
  std::vector<ProtocolRequest> served;
  ASSERT_TRUE(app->register_protocol("wendle", [&](const ProtocolRequest& request) {
    served.push_back(request);
    ProtocolResponse response;
    // Other paths the web view may ask for get a plain 404 and are still recorded in served.
    if (request.path != "/index.html") {
      response.status = 404;
      return response;
    }
    response.content_type = "text/html";
    response.headers = {{"Content-Security-Policy", policy}};
    response.body = brotli(page);
    response.encoding = ContentEncoding::brotli;
    return response;
  }));
  std::vector<IpcRequest> requests;
  app->set_ipc_handler(kKey, [&](IpcRequest request, IpcReply reply) {
    requests.push_back(request);
    reply.resolve(nullptr);
    // The exit waits for the report, which comes after load. Had the blocked script run, its call
    // would have been made during parsing and would be a second entry in requests.
    if (request.command == "report") (void)app->request_exit(0);
  });
  ASSERT_TRUE(app->create_window(test_window("wendle://localhost/index.html")));
  int code;
  {
    LoopGuard guard(app, std::chrono::seconds(40));
    code = app->run([](RunEvent&) {});
  }
  EXPECT_EQ(code, 0);
  ASSERT_FALSE(served.empty());
  EXPECT_EQ(served[0].path, "/index.html");
  EXPECT_EQ(served[0].window_label, "main");
  ASSERT_EQ(requests.size(), 1u) << "only the allowed script may call";
  EXPECT_EQ(requests[0].command, "report");
  // The origin is the scheme and host alone, while url keeps the path.
  EXPECT_EQ(requests[0].origin, "wendle://localhost");
  EXPECT_EQ(requests[0].url, "wendle://localhost/index.html");
  const auto& report = std::get<json>(requests[0].payload);
  EXPECT_EQ(report["blockedRan"], false);
  ASSERT_EQ(report["violations"].size(), 1u);
  EXPECT_TRUE(report["violations"][0].get<std::string>().starts_with("script-src")) << report["violations"];
}

// A worker thread goes through the window calls while the main loop runs, and the main thread
// writes down the run events. Both lists are compared after the loop, so the test checks the
// answers as well as the order of events.
TEST(PlatformGui, WindowsAnswerFromAnyThreadAndRunEventsFollowTheirHandler) {
  auto app = make_app();
  ASSERT_TRUE(app);
  auto main_description = test_window("about:blank");
  // Hidden at first, because the worker checks that it starts so before showing it.
  main_description.visible = false;
  // The handle is kept beyond the loop, to see what a call on it answers once the loop has ended.
  auto kept_main = app->create_window(main_description);
  ASSERT_TRUE(kept_main);
  WindowDescription overlay;
  overlay.label = "agent-halo";
  overlay.position = Point{10, 20};
  overlay.size = {200, 100};
  overlay.decorations = false;
  overlay.transparent = true;
  overlay.always_on_top = true;
  overlay.skip_taskbar = true;
  overlay.focus = false;
  ASSERT_TRUE(app->create_window(overlay));
  // A label that is already in use is refused.
  EXPECT_FALSE(app->create_window(overlay));

  std::vector<std::string> events;
  std::vector<std::string> failures;
  // Gathers what went wrong by name instead of asserting on the worker, so that the worker gets to
  // its request_exit() and the loop ends.
  auto check = [&](bool ok, const std::string& what) {
    if (!ok) failures.push_back(what);
  };
  std::thread worker;
  bool held_exit = false;
  // Called on the spot, so that the guard's life ends with run() and code can be const.
  const int code = [&] {
    LoopGuard guard(app, std::chrono::seconds(40));
    return app->run([&](RunEvent& event) {
      if (std::holds_alternative<ReadyEvent>(event)) {
        events.push_back("ready");
        worker = std::thread([&] {
          auto main = app->window("main");
          auto halo = app->window("agent-halo");
          check(main && halo, "both windows found");
          if (!main || !halo) return (void)app->request_exit(1);
          // Compares the whole result, so that an error fails the check as well as a wrong value
          // does.
          check(main->is_visible() == core::Result<bool>(false), "main starts hidden");
          check(main->show().has_value() && *main->is_visible(), "main shown");
          check(main->focus().has_value(), "main focused");
          check(halo->frame() == core::Result<Rect>(Rect{{10, 20}, {200, 100}}), "halo frame");
          check(halo->set_position({30, 40}).has_value() && halo->frame()->origin == Point{30, 40}, "halo moved");
          check(halo->set_ignore_mouse(true).has_value(), "halo ignores mouse");
          check(halo->emit("surface-pip-control", {{"action", "stop"}}).has_value(), "emit to halo");
          auto monitors = app->monitors();
          // The size is that of the virtual display the test runs under and has to match how it
          // was started.
          check(monitors && !monitors->empty() && monitors->front().frame.size == Size{1024, 768}, "monitors");
          check(app->pointer_position().has_value(), "pointer position");
          {
            // Setters from one thread take effect in call order, each
            // answered once done on the main thread.
            check(halo->set_size({120, 80}).has_value() && halo->set_position({50, 60}).has_value(),
                  "setters from a worker");
            check(halo->frame()->origin == Point{50, 60}, "setters applied in order");
          }
          {
            // A main thread busy past the bound answers the caller, which
            // never waits on it for ever; the call given up never runs.
            auto base = std::dynamic_pointer_cast<shared::ApplicationBase>(app);
            // The bound is cut to 100 ms for this one step. The task posted next keeps the main
            // thread busy until answered is set, so the move to (70, 80) queues behind it and is
            // given up. The normal bound is put back before the checks that need the main thread
            // again.
            base->set_main_wait_bound(std::chrono::milliseconds(100));
            std::mutex m;
            std::condition_variable cv;
            bool answered = false;
            (void)app->post_to_main([&] {
              std::unique_lock lock(m);
              cv.wait_for(lock, std::chrono::seconds(30), [&] { return answered; });
            });
            auto moved = halo->set_position({70, 80});
            {
              // Set only after the move has been answered; otherwise the main thread could get
              // free in time and carry the move out.
              std::lock_guard lock(m);
              answered = true;
            }
            cv.notify_all();
            base->set_main_wait_bound(kMainThreadWaitBound);
            check(!moved && moved.error().text().starts_with(kMainThreadBusyError) && moved.error().is(core::ErrorKind::busy),
                  "a busy main thread answers");
            // Still the position from the setters above. This is asked after the main thread was
            // released, when an abandoned move could have taken effect.
            check(halo->frame()->origin == Point{50, 60}, "the call given up never ran");
          }
          // The close call itself succeeds although the handler prevents it; what shows the
          // prevention is that the window can still be found.
          check(main->close().has_value() && app->window("main") != nullptr, "main close prevented");
          check(halo->close().has_value() && app->window("agent-halo") == nullptr, "halo closed");
          // The handle outlives its window, and its calls then answer with an error naming the
          // label.
          check(halo->is_visible().error().text() == "window not found: agent-halo", "closed window refuses");
          check(app->window_labels() == std::vector<std::string>{"main"}, "labels");
          (void)app->request_exit(7);
        });
      } else if (auto* close = std::get_if<WindowCloseRequestedEvent>(&event)) {
        events.push_back("close-requested:" + close->label);
        if (close->label == "main") close->prevent();
      } else if (auto* destroyed = std::get_if<WindowDestroyedEvent>(&event)) {
        events.push_back("destroyed:" + destroyed->label);
      } else if (auto* exit = std::get_if<ExitRequestedEvent>(&event)) {
        // The -1 would mark an exit request that carries no code.
        events.push_back("exit-requested:" + std::to_string(exit->code.value_or(-1)));
        // Holds back the first request, with code 7, and asks again with 0. The flag is set before
        // the new request, so the second one passes and run() answers 0.
        if (!held_exit) {
          held_exit = true;
          exit->prevent();
          (void)app->request_exit(0);
        }
      } else if (auto* ended = std::get_if<ExitEvent>(&event)) {
        events.push_back("exit:" + std::to_string(ended->code));
      }
    });
  }();
  worker.join();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(failures, std::vector<std::string>{});
  // A separate thread, because the question is what a caller off the main thread gets when no loop
  // is left to serve it: an answer at once, not a wait.
  std::thread after([&] {
    EXPECT_EQ(app->window("main"), nullptr);
    EXPECT_EQ((*kept_main)->show().error(), core::Error(core::ErrorKind::loop_ended, std::string(kLoopNotRunningError)));
  });
  after.join();
  // The complete order: main's close is asked for but no "destroyed:main" follows it, and the held
  // exit shows up as two requests before the one exit.
  EXPECT_EQ(events, (std::vector<std::string>{"ready", "close-requested:main", "close-requested:agent-halo",
                                              "destroyed:agent-halo", "exit-requested:7", "exit-requested:0",
                                              "exit:0"}));
}

// The contract the simulated backend keeps too (tests/platform): by the
// window's state and the calling thread, every window call answers the same.
TEST(PlatformGui, EveryWindowCallAnswersByStateAndThreadAsTheContractSays) {
  auto app = make_app();
  ASSERT_TRUE(app);
  // The contract cases work on the shared base class, so that the same cases can be played on more
  // than one backend.
  auto base = std::dynamic_pointer_cast<shared::ApplicationBase>(app);
  WindowDescription probe = test_window("about:blank");
  // Placed away from the origin, so that a position that was not applied can't pass for a right
  // one.
  probe.position = Point{100, 100};
  probe.size = {200, 150};
  std::vector<std::string> got;
  {
    LoopGuard guard(app, std::chrono::seconds(70));
    got = contract::play(base, test_window("about:blank"), probe);
  }
  contract::expect_table(got);
}

namespace {

// Whether a web view still takes dropped data.
bool takes_drops(WebKitWebView* view) { return gtk_drag_dest_get_target_list(GTK_WIDGET(view)) != nullptr; }

}  // namespace

// Window "main"'s settings: its background colour shows before any page
// paints, and with drops off a dropped file cannot navigate it away.
TEST(PlatformGui, WindowSettingsColourTheBackgroundAndRefuseDrops) {
  auto app = make_app();
  ASSERT_TRUE(app);
  auto d = test_window("about:blank");
  // The page is about:blank, so a pixel of this colour must come from the window's settings.
  d.background_color = Color{0x18, 0x18, 0x1b, 255};
  d.drag_drop = false;
  ASSERT_TRUE(app->create_window(d));

  std::optional<Rgb> seen;
  bool drops_off = false, drops_default = false;
  // Starts as true, the failing value, so that the test can't pass when the window's entry isn't
  // found.
  bool opaque_waits_for_frames = true;
  std::thread worker;
  const int code = [&] {
    LoopGuard guard(app, std::chrono::seconds(40));
    return app->run([&](RunEvent& event) {
      if (!std::holds_alternative<ReadyEvent>(event)) return;
      if (auto* entry = std::dynamic_pointer_cast<linux_gtk::LinuxApplication>(app)->window_entry("main")) {
        opaque_waits_for_frames = linux_gtk::takes_each_frame_before_the_next(entry->window);
      }
      // The same settings on a bare window and view, read back from GTK.
      WindowDescription plain;
      WindowDescription no_drops;
      no_drops.drag_drop = false;
      // The two descriptions differ in drag_drop alone. Reading the default as well shows that
      // takes_drops() can answer true, without which the "off" result would mean little.
      for (auto* desc : {&plain, &no_drops}) {
        GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
        gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
        platform::linux_gtk::apply_window_settings(window, view, *desc);
        (desc == &plain ? drops_default : drops_off) = takes_drops(view);
        gtk_widget_destroy(window);
      }
      worker = std::thread([&] {
        // Up to 100 rounds of 100 ms, about 10 seconds plus the captures. An empty seen differs
        // from every colour, so a failed capture is simply tried again.
        for (int i = 0; i < 100 && seen != Rgb{0x18, 0x18, 0x1b}; ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          seen = screen_pixel("settings", 200, 150);
        }
        (void)app->request_exit(0);
      });
    });
  }();
  worker.join();
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(drops_default) << "a web view takes drops unless told otherwise";
  EXPECT_FALSE(drops_off);
  EXPECT_FALSE(opaque_waits_for_frames) << "only an overlay waits for the X server after each frame";
  ASSERT_TRUE(seen);
  EXPECT_EQ(*seen, (Rgb{0x18, 0x18, 0x1b}));
}

// Without a compositing manager (as here), a transparent window's translucent
// page is painted on opaque black: a block that moves away leaves the same
// black-under-translucency as the rest of the page, never a ghost of itself
// blended into the window's stale pixels.
TEST(PlatformGui, ATransparentWindowLeavesNoGhostWhereItsContentMoved) {
  auto app = make_app();
  ASSERT_TRUE(app);
  auto d = test_window("about:blank");
  d.transparent = true;
  ASSERT_TRUE(app->create_window(d));

  const std::string page =
      "document.documentElement.style.cssText = 'margin:0;background:transparent';"
      "document.body.style.cssText = 'margin:0;background:transparent';"
      "document.body.innerHTML = '<div style=\"position:fixed;inset:0;background:rgba(0,0,0,0.5)\">"
      "<div id=\"block\" style=\"position:absolute;left:0;top:0;width:100px;height:100px;background:#fff\">"
      "</div></div>';";
  // White passes and the translucent black over black fails by a wide margin, so small differences
  // in painting don't matter. A failed capture counts as not bright.
  auto bright = [](const std::optional<Rgb>& p) { return p && p->r > 200 && p->g > 200 && p->b > 200; };
  std::optional<Rgb> left_behind, untouched;
  bool shown = false, moved = false;
  // Each frame is taken by the X server before the next is drawn, so that
  // cairo's shared-memory staging area does not grow over a moving page.
  bool waits_for_frames = false;
  // Starts as the failing value, so a window entry that isn't found fails the test at the end.
  std::thread worker;
  const int code = [&] {
    LoopGuard guard(app, std::chrono::seconds(60));
    return app->run([&](RunEvent& event) {
      if (!std::holds_alternative<ReadyEvent>(event)) return;
      if (auto* entry = std::dynamic_pointer_cast<linux_gtk::LinuxApplication>(app)->window_entry("main")) {
        waits_for_frames = linux_gtk::takes_each_frame_before_the_next(entry->window);
      }
      worker = std::thread([&] {
        auto window = app->window("main");
        for (int i = 0; i < 100 && !shown; ++i) {
          // Sent again in each round, as an early one may reach a document that isn't ready or is
          // about to be replaced. The test for the id keeps a repeat from building the block anew.
          if (window) (void)window->evaluate_script("if (!document.getElementById('block')) {" + page + "}");
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          // The block covers 0 to 99 in both directions, so (50, 50) lies inside it.
          shown = bright(screen_pixel("ghost", 50, 50));
        }
        // At 250px the block covers x from 250 to 349: (300, 50) is now inside it and (50, 50) is
        // bare page again.
        if (window) (void)window->evaluate_script("document.getElementById('block').style.left = '250px';");
        for (int i = 0; i < 100 && !moved; ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          moved = bright(screen_pixel("ghost", 300, 50));
        }
        // Once moved, the place it left matches a place it never was.
        for (int i = 0; i < 30 && (!left_behind || left_behind != untouched); ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          // The two points come from separate captures, so a repaint between them can make them
          // differ for one round; the loop gives it up to 30. A ghost that stays keeps them
          // different to the end. (150, 250) lies below the block in both of its places.
          left_behind = screen_pixel("ghost", 50, 50);
          untouched = screen_pixel("ghost", 150, 250);
        }
        (void)app->request_exit(0);
      });
    });
  }();
  worker.join();
  EXPECT_EQ(code, 0);
  // Asserted before the colours are compared: a block that was never there or never moved would
  // leave no ghost either.
  ASSERT_TRUE(shown) << "the block was never painted";
  ASSERT_TRUE(moved) << "the block never moved";
  ASSERT_TRUE(left_behind && untouched);
  EXPECT_EQ(*left_behind, *untouched) << "a ghost of the block stayed where it was";
  EXPECT_TRUE(waits_for_frames);
}

// A transparent window reaches the compositing manager mapped before it is
// moved or restacked: xcompmgr learns that a window has an alpha channel
// only once it is mapped, and shadows one it saw configured before that as
// an opaque one. Here another client makes a window of its own while the
// overlay is being made, as a web process may at any time: GTK's raise
// before the map then restacks the overlay.
TEST(PlatformGui, ATransparentWindowIsMappedBeforeItIsMovedOrRestacked) {
  // In place before the overlay's X window exists, because the notices expected at the end begin
  // with its creation.
  gui_test::XWatch x;
  ASSERT_TRUE(x.ok());
  auto app = make_app();
  ASSERT_TRUE(app);
  auto d = test_window("about:blank");
  d.transparent = true;
  // Kept hidden so that the handler below can be connected before the worker's show() realizes the
  // window.
  d.visible = false;
  d.position = Point{120, 90};
  ASSERT_TRUE(app->create_window(d));
  // Written by the realize handler on the main thread and read by the worker; 0 means that the
  // window was never realized.
  std::atomic<unsigned long> overlay{0};
  std::vector<std::string> notices;
  std::thread worker;
  const int code = [&] {
    LoopGuard guard(app, std::chrono::seconds(40));
    return app->run([&](RunEvent& event) {
      if (!std::holds_alternative<ReadyEvent>(event)) return;
      auto* entry = std::dynamic_pointer_cast<linux_gtk::LinuxApplication>(app)->window_entry("main");
      // Without an entry there is nothing to connect to, so the loop ends with 1 instead of
      // waiting for the guard.
      if (entry == nullptr) return (void)app->request_exit(1);
      // A GTK signal takes a plain function and one data pointer, so the handler can't capture.
      // This carries both pointers and is freed by the destroy notice given with the connection.
      struct Made {
        gui_test::XWatch* x;
        std::atomic<unsigned long>* overlay;
      };
      // Connected to run after GTK's own realize handler, since the X window whose id is read here
      // doesn't exist before that one has run. The other client's window is then made between
      // creation and mapping, the very gap under test.
      g_signal_connect_data(
          entry->window, "realize", G_CALLBACK(+[](GtkWidget* window, gpointer data) {
            auto* made = static_cast<Made*>(data);
            made->overlay->store(gui_test::x_window_of(window));
            made->x->make_window_on_top();
          }),
          new Made{&x, &overlay}, [](gpointer data, GClosure*) { delete static_cast<Made*>(data); }, G_CONNECT_AFTER);
      worker = std::thread([&] {
        if (auto window = app->window("main")) (void)window->show();
        // The id is read after show() has returned, by which time the realize handler has stored
        // it.
        notices = x.notices_until_mapped(overlay.load(), std::chrono::seconds(20));
        (void)app->request_exit(0);
      });
    });
  }();
  worker.join();
  EXPECT_EQ(code, 0);
  ASSERT_NE(overlay.load(), 0u) << "the window was never made";
  // The list is exact: a notice of the overlay being moved or restacked would stand between the
  // two and fail the test.
  EXPECT_EQ(notices, (std::vector<std::string>{"create", "map"}));
}

// The web processes paint pages drawn with compositing on the processor (the
// hidden appshot overlay kept about 100 MiB more with the software GL
// renderer), while the programs the shell starts get the environment it was
// given.
TEST(PlatformGui, WebProcessesPaintOnTheProcessorAndStartedProgramsDoNotInheritIt) {
  constexpr std::string_view kName = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";
  // With the variable already set outside, finding it in the web process would prove nothing, and
  // its absence from the inherited environment could not be expected.
  if (core::env_get(kName)) GTEST_SKIP() << kName << " is set by the environment of the test";
  auto app = make_app();
  ASSERT_TRUE(app);
  ASSERT_TRUE(app->create_window(test_window("about:blank")));

  std::string web_environment;
  std::thread worker;
  const int code = [&] {
    LoopGuard guard(app, std::chrono::seconds(40));
    return app->run([&](RunEvent& event) {
      if (!std::holds_alternative<ReadyEvent>(event)) return;
      worker = std::thread([&] {
        const std::string me = std::to_string(::getpid());
        // Up to 300 rounds of 100 ms, about 30 seconds, which leaves room before the guard's 40.
        // The web process starts some time after the window is made, so early rounds may find
        // none.
        for (int i = 0; i < 300 && web_environment.empty(); ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
            const std::string dir = entry.path().string();
            const auto stat = core::read_regular_file(dir + "/stat", 4096).value_or("");
            // The name in parentheses may itself contain spaces or a closing parenthesis, so the
            // fields are counted from the last one in the line.
            const auto close = stat.rfind(')');
            // Linux keeps 15 characters of a process name, so "WebKitWebProcess", with 16, shows
            // up without its last letter. A process that ended since the listing reads as empty
            // text and is skipped too.
            if (close == std::string::npos || stat.find("(WebKitWebProces)") == std::string::npos) continue;
            // "pid (comm) state ppid ..."
            std::istringstream rest(stat.substr(close + 1));
            std::string state, parent;
            rest >> state >> parent;
            // Takes only a direct child of this test, so that web processes of other programs or
            // of tests running alongside are left out.
            if (parent != me) continue;
            // An empty text means that the environment couldn't be read or isn't there yet; the
            // search then goes on, with this process tried again in the next round.
            web_environment = core::read_regular_file(dir + "/environ", 1u << 20).value_or("");
            if (!web_environment.empty()) break;
          }
        }
        (void)app->request_exit(0);
      });
    });
  }();
  worker.join();
  EXPECT_EQ(code, 0);
  ASSERT_FALSE(web_environment.empty()) << "no web process of this program was found";
  const std::string wanted = std::string(kName) + "=1";
  bool found = false;
  // The entries are separated by NUL bytes. For "A=1\0B=2\0" the starts are 0 and 4, and the next,
  // 8, equals the size and ends the loop. A last entry without a NUL is compared too before the
  // break.
  for (std::size_t at = 0; at < web_environment.size();) {
    const auto end = web_environment.find('\0', at);
    // Compares the whole entry, so neither a longer value nor a name that merely ends the same
    // counts.
    if (web_environment.substr(at, end - at) == wanted) found = true;
    if (end == std::string::npos) break;
    at = end + 1;
  }
  EXPECT_TRUE(found) << "the web process was started without " << wanted;
  // The other half of the rule: the block that started programs inherit lacks the variable,
  // although the web process was given it.
  EXPECT_FALSE(core::EnvBlock::inherit().contains(kName));
}
