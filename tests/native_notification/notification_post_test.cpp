// Posting and retraction against a centre that answers late, throws or
// refuses: every wait is bounded and every failure has its text.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "native_notification/notification_post.h"

namespace wendle {
namespace {

using namespace std::chrono_literals;

// The capitals count: a test below passes the same kind of path in lower case and is refused.
constexpr std::string_view kBundleExe = "/Applications/Tolvane.app/Contents/MacOS/keelwork-wendle";

// A centre whose calls can be held back until the test lets them go, or
// made to throw.
class HeldCentre final : public platform::Notifications {
 public:
  enum class Call { authorization, post, delivered };
  // Set this and the fields below before handing the centre over: the calls read them without the
  // mutex, possibly on another thread.
  std::optional<Call> hold;
  std::optional<Call> throw_on;
  std::optional<std::string> fails;  // authorization and posts fail with this
  bool own_words = false;            // as the Linux form's
  std::vector<platform::DeliveredNotification> shown;

  bool errors_say_what_failed() const override { return own_words; }
  core::Result<bool> request_authorization() override {
    wait_if(Call::authorization);
    if (fails) return core::fail(*fails);
    return true;
  }
  // The notification is recorded after the hold and the failure check, so a held post shows up in
  // posted_count() only once release() has let it through.
  core::Status post(const platform::Notification& n) override {
    wait_if(Call::post);
    if (fails) return core::fail(*fails);
    std::lock_guard lock(mutex_);
    posted_.push_back(n);
    return core::ok();
  }
  core::Result<std::vector<platform::DeliveredNotification>> delivered() override {
    wait_if(Call::delivered);
    return shown;
  }
  core::Status remove_delivered(const std::vector<std::string>& ids) override {
    std::lock_guard lock(mutex_);
    removed_.insert(removed_.end(), ids.begin(), ids.end());
    return core::ok();
  }
  void set_click_handler(platform::NotificationClickHandler) override {}

  // The release is permanent: calls held at that time and calls made later both go through.
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    cv_.notify_all();
  }
  std::size_t posted_count() {
    std::lock_guard lock(mutex_);
    return posted_.size();
  }
  std::vector<std::string> removed() {
    std::lock_guard lock(mutex_);
    return removed_;
  }
  int calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  // The count is taken before throwing or blocking, so even a call that never returns normally is
  // seen by calls(). The lock is dropped in between, which keeps the counters readable while a
  // call is held.
  void wait_if(Call call) {
    {
      std::lock_guard lock(mutex_);
      ++calls_;
    }
    // An empty optional equals no Call value, so a centre without throw_on or hold set passes
    // straight through.
    if (throw_on == call) throw std::runtime_error("raised by the framework");
    if (hold != call) return;
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return released_; });
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  bool released_ = false;
  int calls_ = 0;
  std::vector<platform::Notification> posted_;
  std::vector<std::string> removed_;
};

// One bound for each kind of wait, short enough that a held call runs into it quickly.
const NotificationWaits kShort{100ms, 100ms, 100ms};

// The macOS form's texts name the notification centre; a centre whose errors
// say what failed themselves (the Linux form's) gets texts in its own terms.
TEST(NotificationPost, EveryWaitIsBoundedAndALateAnswerAddsNothing) {
  // Each row holds back one call and names the text expected when its wait runs out; retract
  // chooses which of the two functions is run.
  struct Case {
    HeldCentre::Call held;
    bool retract;
    bool own_words;
    std::string error;
  } cases[] = {
      {HeldCentre::Call::authorization, false, false, "UNUserNotificationCenter authorization timed out"},
      {HeldCentre::Call::post, false, false, "UNUserNotificationCenter notification request timed out"},
      {HeldCentre::Call::delivered, true, false, "UNUserNotificationCenter getDeliveredNotifications timed out"},
      {HeldCentre::Call::authorization, false, true,
       "the notification server on the session bus did not answer in time"},
      {HeldCentre::Call::post, false, true, "the notification server did not take the notification in time"},
      {HeldCentre::Call::delivered, true, true, "the list of shown notifications was not ready in time"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // Shared ownership matters here: the held call may still be inside the centre after the
    // function under test has given up and returned.
    auto centre = std::make_shared<HeldCentre>();
    centre->hold = c.held;
    centre->own_words = c.own_words;
    // The entry matches the id being retracted, so a late listing would offer something to remove.
    // Without it the empty removed() below would prove nothing.
    centre->shown = {{"tolvane-notification-1", {{"qeltNotificationId", "x"}}}};
    auto result = c.retract ? retract_notification_blocking(centre, kBundleExe, "x", kShort)
                            : post_notification_blocking(centre, kBundleExe, "T", "B", std::nullopt, kShort);
    // The centre is still held at this point, so having a result at all shows that the wait was
    // bounded.
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), c.error);
    centre->release();
    // The late answer finds nobody: nothing more is posted or removed.
    std::this_thread::sleep_for(50ms);
    // A held post had already been handed to the centre, so it completes once released and counts
    // 1. A late authorization must not be followed by a post, so it counts 0, as does a
    // retraction.
    EXPECT_EQ(centre->posted_count(), c.held == HeldCentre::Call::post ? 1u : 0u);
    EXPECT_TRUE(centre->removed().empty());
  }
}

TEST(NotificationPost, AThrowingCentreIsReportedNotPropagated) {
  // Posting reaches these two calls; the listing is reached by retraction and is tried separately
  // below.
  for (auto call : {HeldCentre::Call::authorization, HeldCentre::Call::post}) {
    auto centre = std::make_shared<HeldCentre>();
    centre->throw_on = call;
    auto posted = post_notification_blocking(centre, kBundleExe, "T", "B", std::string("x"), kShort);
    ASSERT_FALSE(posted);
    EXPECT_EQ(posted.error().text(), "notification-objective-c-exception");
    // The "--notify-only" path reports the same exception under a text of its own.
    auto notify_only = post_notify_only_notification(centre, {"T", "B", "x", "s"}, kShort);
    ASSERT_FALSE(notify_only);
    EXPECT_EQ(notify_only.error().text(), "notify-only-objective-c-exception");
  }
  auto centre = std::make_shared<HeldCentre>();
  centre->throw_on = HeldCentre::Call::delivered;
  EXPECT_EQ(retract_notification_blocking(centre, kBundleExe, "x", kShort).error().text(),
            "notification-objective-c-exception");
}

// A failing centre: the macOS form wraps its error in the centre's words (a
// refused post gives none), the Linux form passes its own on.
TEST(NotificationPost, ACentresFailureIsSaidInItsFormsWords) {
  // With fails set, authorization is the first call to fail, so these rows never get as far as a
  // refused post. Refusing below grants authorization and fails in post() to cover that.
  struct Case {
    bool own_words;
    const char* authorization;
  } cases[] = {
      {false, "UNUserNotificationCenter authorization request failed: no server here"},
      {true, "no server here"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.authorization);
    auto centre = std::make_shared<HeldCentre>();
    centre->own_words = c.own_words;
    centre->fails = "no server here";
    EXPECT_EQ(post_notification_blocking(centre, kBundleExe, "T", "B", std::nullopt, kShort).error().text(), c.authorization);
  }
  struct Refusing final : platform::Notifications {
    bool own = false;
    bool errors_say_what_failed() const override { return own; }
    core::Result<bool> request_authorization() override { return true; }
    core::Status post(const platform::Notification&) override { return core::fail("the server said no"); }
    core::Result<std::vector<platform::DeliveredNotification>> delivered() override { return {}; }
    core::Status remove_delivered(const std::vector<std::string>&) override { return core::ok(); }
    void set_click_handler(platform::NotificationClickHandler) override {}
  };
  auto refusing = std::make_shared<Refusing>();
  // In the macOS form the server's own text is dropped for a fixed one; switching own on the same
  // object lets "the server said no" through.
  EXPECT_EQ(post_notification_blocking(refusing, kBundleExe, "T", "B", std::nullopt, kShort).error().text(),
            "UNUserNotificationCenter rejected notification request");
  refusing->own = true;
  EXPECT_EQ(post_notification_blocking(refusing, kBundleExe, "T", "B", std::nullopt, kShort).error().text(),
            "the server said no");
  // own is still true here, so the bundle rule too answers in the Linux form's words, unlike the
  // text expected in the next test.
  const std::string outside_bundle = post_notification_blocking(refusing, "/usr/bin/keelwork-wendle", "T", "B",
                                                                std::nullopt, kShort).error().text();
  EXPECT_TRUE(outside_bundle.starts_with("notifications are shown only for the program started from its bundle"))
      << outside_bundle;
}

TEST(NotificationPost, BundleRuleAndEmptyIdAnswerWithoutTheCentre) {
  auto centre = std::make_shared<HeldCentre>();
  EXPECT_EQ(post_notification_blocking(centre, "/usr/bin/keelwork-wendle", "T", "B", std::nullopt, kShort).error().text(),
            "UNUserNotificationCenter is reserved for macOS app bundles");
  // The bundle part is compared with regard to case: the same directories in lower case don't
  // count as a bundle.
  EXPECT_EQ(retract_notification_blocking(centre, "/x/tolvane.app/contents/macos/y", "x", kShort).error().text(),
            "UNUserNotificationCenter is reserved for macOS app bundles");
  // Retracting an empty id succeeds with nothing to do, and the zero calls below show that the
  // centre wasn't even asked.
  EXPECT_TRUE(retract_notification_blocking(centre, kBundleExe, "", kShort));
  EXPECT_EQ(centre->calls(), 0);

  // Only a text id equal byte for byte matches; the rest stay.
  centre->shown = {{"a", {{"qeltNotificationId", "x"}}},
                   {"b", {{"qeltNotificationId", "X"}}},
                   {"c", {}},
                   {"d", {{"qeltNotificationId", "x"}, {"qeltSessionId", "s"}}}};
  // "a" and "d" match, the extra session key in "d" making no difference. "b" differs in case and
  // "c" carries no id, so both stay.
  ASSERT_TRUE(retract_notification_blocking(centre, kBundleExe, "x", kShort));
  EXPECT_EQ(centre->removed(), (std::vector<std::string>{"a", "d"}));
}

TEST(NotificationPost, WorkerFailureAndResultJson) {
  auto centre = std::make_shared<HeldCentre>();
  // Fails in the outer result without ever running the step. That is a failure of the worker, not
  // of the notification, and the reason in the JSON says so with its prefix.
  auto failing_pool = [](std::function<core::Status()>) -> core::Result<core::Status> {
    return core::fail("task cancelled");
  };
  EXPECT_EQ(write_notification_result_json(
                post_system_notification(centre, std::string(kBundleExe), "T", "B", std::nullopt, failing_pool)),
            R"({"backend":"unc","ok":false,"reason":"notification worker failed: task cancelled"})");
  // Without a reason the key is left out altogether rather than written as null.
  EXPECT_EQ(write_notification_result_json({"unc", true, std::nullopt}), R"({"backend":"unc","ok":true})");
}

}  // namespace
}  // namespace wendle
