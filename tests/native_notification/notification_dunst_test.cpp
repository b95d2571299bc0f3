// Post → click → "notification-clicked" against dunst on a private session
// bus, with the desktop's libnotify centre behind the delegate; retraction;
// and the "--notify-only" mode posting through the same kind of centre.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <condition_variable>
#include <cstdlib>
#include <string>

#include "core/process.h"
#include "native_notification/notification_delegate.h"
#include "native_notification/notification_post.h"
#include "platform/linux/notifications_libnotify.h"
#include "platform/sim/sim_application.h"
#include "tests/native_notification/dunst_support.h"
#include "tests/support/main_loop_wait.h"
#include "tests/support/temp_dir.h"

namespace wendle {
namespace {

using namespace std::chrono_literals;

// Posting and retraction are handed this as the running program's path. The ".app/Contents/MacOS/"
// in it matters: notification_post_test.cpp shows that a path without it is refused before the
// centre is called.
constexpr std::string_view kBundleExe = "/opt/Tolvane.app/Contents/MacOS/keelwork-wendle";

using testing_support::pump_until;

// Runs a program to its end while the main context keeps turning; answers
// its standard output, or nothing when it failed.
std::optional<std::string> run(std::string program, std::vector<std::string> args) {
  // The output is captured but stays unread until the program has ended, so this helper suits
  // programs that print little. A failed start, a wait that runs out and an unsuccessful exit all
  // give the same empty answer.
  auto child = core::spawn({.program = std::move(program), .args = std::move(args),
                            .stdout_mode = core::OutputMode::Capture});
  if (!child) return std::nullopt;
  auto fd = child->take_stdout();
  std::optional<core::ExitStatus> status;
  // try_wait() answers in two layers: the outer one says whether asking worked, the inner one
  // whether the child has ended. An error counts as "not yet", so a child that can't be asked
  // about ends with pump_until giving up.
  if (!pump_until([&] {
        auto s = child->try_wait();
        if (s && *s) status = **s;
        return status.has_value();
      }))
    return std::nullopt;
  std::string out;
  core::drain_fd(fd.get(), out);
  if (!status->success()) return std::nullopt;
  return out;
}

// A failed dunstctl gives -1, which matches none of the counts the tests wait for (0, 1 or 3), so
// a pump_until around it simply asks again.
int displayed() {
  auto out = run("dunstctl", {"count", "displayed"});
  return out ? std::atoi(out->c_str()) : -1;
}

// Tells the real time, but a sleep lasts until open() is called, whatever its length. The delegate
// gets it as its clock, so nothing that sleeps on this clock can run out during a test, however
// slow the machine is.
class GateClock final : public core::Clock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
  std::int64_t epoch_ms() const override { return core::real_clock().epoch_ms(); }
  void sleep_for(Duration) override {
    std::unique_lock lock(mutex_);
    // open_ is never reset, so a sleep that begins after open() returns at once. The predicate
    // also covers spurious wake-ups.
    cv_.wait(lock, [&] { return open_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

class DunstTest : public ::testing::Test {
 protected:
  // The order counts: the environment is pointed at the temporary directory before GTK and dunst
  // start, and the centre is made only once dunst owns the notification name on the bus.
  void SetUp() override {
    ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "needs a session bus";
    core::env_set("HOME", dir_.path().string());
    core::env_set("XDG_RUNTIME_DIR", dir_.path().string());
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    auto dunst = testing_support::spawn_lasting_dunst(dir_.path());
    ASSERT_TRUE(dunst) << dunst.error();
    dunst_ = std::move(*dunst);
    // A successful spawn says only that the process exists. The bus is asked until it reports an
    // owner for the name, because a post sent earlier would find no server there.
    ASSERT_TRUE(pump_until([] {
      auto owner = run("dbus-send", {"--session", "--print-reply", "--dest=org.freedesktop.DBus", "/",
                                     "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.Notifications"});
      return owner && owner->find("boolean true") != std::string::npos;
    })) << "dunst did not take the notification service";
    app_ = platform::sim::SimApplication::create();
    centre_ = std::shared_ptr<platform::Notifications>(platform::linux_gtk::make_notifications("wendle-test"));
  }
  void TearDown() override {
    // Opened before anything else, so that a thread still inside sleep_for() can go on and end.
    gate_->open();
    // GoogleTest calls TearDown even after a fatal assertion in SetUp, so dunst_ may not hold a
    // started process here.
    if (dunst_.pid() > 0) {
      (void)dunst_.send_signal(SIGTERM);
      (void)dunst_.wait();
    }
  }

  // Clears the screen between steps.
  void close_all() {
    // Waiting for zero matters because later steps wait for exact counts: a notification left over
    // from one step would make the next "displayed() == 1" true too early or not at all.
    ASSERT_TRUE(run("dunstctl", {"close-all"}));
    ASSERT_TRUE(pump_until([] { return displayed() == 0; }));
  }

  // Reads the clicks back from the emits the simulated application has recorded, one JSON text for
  // each. The list grows over the whole test, so later steps compare its total size and look at
  // the newest index.
  std::vector<std::string> clicked() const {
    std::vector<std::string> out;
    for (const auto& call : app_->calls("emit"))
      if (call.args.at("event") == "notification-clicked") out.push_back(call.args.at("payload").dump());
    return out;
  }

  // The last argument stands in for the worker pool and runs the step on the calling thread, so
  // the post has been answered by the time this returns.
  NotificationResult post(const std::string& title, const std::string& body, std::optional<std::string> id) {
    return post_system_notification(centre_, std::string(kBundleExe), title, body, id,
                                    [](std::function<core::Status()> step) -> core::Result<core::Status> {
                                      return step();
                                    });
  }

  // Declared first and so destroyed last: the directory that holds dunst's configuration and
  // serves as HOME outlives the other members.
  testing_support::TempDir dir_;
  std::shared_ptr<platform::sim::SimApplication> app_;
  std::shared_ptr<platform::Notifications> centre_;
  std::shared_ptr<GateClock> gate_ = std::make_shared<GateClock>();
  core::Child dunst_;
  int forward_ = 0;
};

TEST_F(DunstTest, PostClickAndRetractReachThePage) {
  NotificationDelegateContext context;
  context.app = app_;
  // Counts the calls and answers true each time, since the counter is already at least 1 when it
  // is compared.
  context.bring_forward = [this](platform::Application&) { return ++forward_ > 0; };
  context.centre = centre_;
  context.identity = ShellIdentity{"com.halvard.keelwork", "0.1.0", "Tolvane"};
  context.web_port = [] { return std::uint16_t{8185}; };
  context.clock = gate_;
  // Installed before the first post, so that the click handling is in place when dunst reports a
  // click.
  auto queue = install_notification_delegate_on_main(context);
  ASSERT_TRUE(queue) << queue.error();

  auto posted = post("Run finished", "Open <b>the</b> chat & see", "run-7");
  EXPECT_EQ(write_notification_result_json(posted), R"({"backend":"unc","ok":true})");
  ASSERT_TRUE(pump_until([] { return displayed() == 1; }));

  // Clicked before the page is ready: forward at once, held in the queue.
  ASSERT_TRUE(run("dunstctl", {"action", "0"}));
  // forward_ reaching 1 proves the click arrived, which gives the empty clicked() below its
  // meaning: the event is held back, not merely late.
  ASSERT_TRUE(pump_until([&] { return forward_ == 1; })) << "no click arrived";
  EXPECT_TRUE(clicked().empty());
  // The page's ready event releases the held click; drain() then runs what was queued for the main
  // thread, so the emit can be checked without waiting.
  app_->play_page_event("main", "renderer-ready", core::JsonValue::object());
  app_->drain();
  EXPECT_EQ(clicked(), (std::vector<std::string>{R"({"id":"run-7"})"}));
  close_all();

  // Once the page is ready a click goes straight through.
  ASSERT_TRUE(post("Second", "Body", "run-8").ok);
  ASSERT_TRUE(pump_until([] { return displayed() == 1; }));
  ASSERT_TRUE(run("dunstctl", {"action", "0"}));
  ASSERT_TRUE(pump_until([&] { return clicked().size() == 2; }));
  EXPECT_EQ(clicked()[1], R"({"id":"run-8"})");
  close_all();

  // Posted without an id: a click touches nothing.
  ASSERT_TRUE(post("Plain", "Body", std::nullopt).ok);
  ASSERT_TRUE(pump_until([] { return displayed() == 1; }));
  ASSERT_TRUE(run("dunstctl", {"action", "0"}));
  close_all();
  // Nothing marks the end of "no event came", so the main loop is turned for 20 rounds of 20 ms,
  // about 400 ms, in which a stray click could still show itself.
  for (int i = 0; i < 20; ++i) pump_until([] { return false; }, 20ms);
  // Still 2, from run-7 and run-8: the notification without an id neither raised the window nor
  // reached the page.
  EXPECT_EQ(forward_, 2);
  EXPECT_EQ(clicked().size(), 2u);

  // Retraction takes both notifications with the id, and only those.
  ASSERT_TRUE(post("A", "1", "gone").ok);
  ASSERT_TRUE(post("B", "2", "gone").ok);
  ASSERT_TRUE(post("C", "3", "stays").ok);
  ASSERT_TRUE(pump_until([] { return displayed() == 3; }));
  auto retracted = retract_system_notification(centre_, std::string(kBundleExe), "gone",
                                               [](std::function<core::Status()> step) -> core::Result<core::Status> {
                                                 return step();
                                               });
  EXPECT_EQ(write_notification_result_json(retracted), R"({"backend":"unc","ok":true})");
  ASSERT_TRUE(pump_until([] { return displayed() == 1; })) << "retracted notifications stay on screen";
  // With the other two retracted, the action can hit only "C"; the id "stays" in the third click
  // shows that the right one was left.
  ASSERT_TRUE(run("dunstctl", {"action", "0"}));
  ASSERT_TRUE(pump_until([&] { return clicked().size() == 3; }));
  EXPECT_EQ(clicked()[2], R"({"id":"stays"})");
}

TEST_F(DunstTest, NotifyOnlyPostsThroughTheSameCentre) {
  // The bundle's executable, run the way the resident host and scripts do.
  const std::string exe = WENDLE_SHELL_EXE;
  // Checked first, because a program outside a bundle would be refused and the failure would look
  // like one of posting.
  ASSERT_NE(exe.find(".app/Contents/MacOS/"), std::string::npos) << exe;
  auto child = core::spawn({.program = exe,
                            .args = {"--notify-only", "--title", "From the command line", "--body", "Body text",
                                     "--id", "cli-1", "--session", "sess-4"}});
  ASSERT_TRUE(child) << child.error();
  std::optional<core::ExitStatus> status;
  ASSERT_TRUE(pump_until([&] {
    auto s = child->try_wait();
    if (s && *s) status = **s;
    return status.has_value();
  }));
  EXPECT_TRUE(status->success()) << status->describe();
  // The posting process has already ended here, so the notification must outlive it on the server.
  ASSERT_TRUE(pump_until([] { return displayed() == 1; }));
  // dunst lists a notification in its history once it is closed; close it
  // and read the summary back.
  ASSERT_TRUE(run("dunstctl", {"close"}));
  // Asked repeatedly, as the history need not list the notification the moment the close command
  // returns.
  ASSERT_TRUE(pump_until([] {
    auto h = run("dunstctl", {"history"});
    return h && h->find("From the command line") != std::string::npos;
  })) << "the notification did not reach the service";
}

}  // namespace
}  // namespace wendle
