// Navigation policy and downloads of the real backend: which document a
// window's top frame may show, the shell's own loads, and where a download
// is saved.
#include "platform/linux/linux_application.h"

#include <memory>
#include <optional>
#include <string>

#include "core/boot_trace.h"
#include "platform/linux/callback_target.h"
#include "platform/main_thread_check.h"

namespace platform::linux_gtk {

namespace {

// The word for each load stage, used only in the boot trace.
const char* load_event_name(WebKitLoadEvent event) {
  switch (event) {
    case WEBKIT_LOAD_STARTED:
      return "started";
    case WEBKIT_LOAD_REDIRECTED:
      return "redirected";
    case WEBKIT_LOAD_COMMITTED:
      return "committed";
    case WEBKIT_LOAD_FINISHED:
      return "finished";
  }
  return "changed";
}

// Runs at each stage of a load, not only at the commit: every stage is traced when the view has an
// address, but only a commit goes on to the application.
void on_load_committed_signal(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* target = static_cast<CallbackTarget*>(data);
  if (const char* uri = webkit_web_view_get_uri(view)) {
    const std::string_view address(uri);
    core::boot_trace(fmt::format("page-load-{} {} {}", load_event_name(event), target->name,
                                 address.substr(0, address.find('?'))));
  }
  if (event != WEBKIT_LOAD_COMMITTED) return;
  if (auto app = target->app.lock()) app->on_load_committed(target->name);
}

// TRUE tells WebKit that the decision was made here; FALSE leaves it to WebKit's default, which is
// also what happens once the application is gone.
gboolean on_decide_policy_signal(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer data) {
  auto* target = static_cast<CallbackTarget*>(data);
  auto app = target->app.lock();
  return (app && app->on_decide_policy(target->name, decision, type)) ? TRUE : FALSE;
}

// One download waiting for its destination: the download and its window.
struct PendingDownload {
  WebKitDownload* download;
  std::weak_ptr<LinuxApplication> app;
  std::string label;
};

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer data) {
  auto* pending = static_cast<PendingDownload*>(data);
  auto app = pending->app.lock();
  // Nobody is left to choose a path, so the download ends here instead of waiting for one.
  if (!app) {
    webkit_download_cancel(download);
    return TRUE;
  }
  WebKitURIRequest* request = webkit_download_get_request(download);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  DownloadRequest asked{pending->label, uri ? uri : "", suggested ? suggested : ""};
  // The answer may come from any thread, after the user chose: the download
  // waits for it, held here.
  auto* held = WEBKIT_DOWNLOAD(g_object_ref(download));
  // Holds the application weakly, so a choice still open does not keep it alive. The work on the
  // download sits in `apply`, because WebKit objects may only be touched on the main thread.
  auto decide = [held, weak_app = pending->app](std::optional<std::string> path) {
    auto apply = [held, path = std::move(path)] {
      // No path and an empty path both mean that nothing is to be saved.
      if (path && !path->empty()) {
        gchar* file_uri = g_filename_to_uri(path->c_str(), nullptr, nullptr);
        if (file_uri != nullptr) {
          // Without this, WebKit fails a download whose destination file already exists.
          webkit_download_set_allow_overwrite(held, TRUE);
          webkit_download_set_destination(held, file_uri);
          g_free(file_uri);
        } else {
          webkit_download_cancel(held);
        }
      } else {
        webkit_download_cancel(held);
      }
      // Gives back the reference taken above, on each branch and only after the last use of the
      // download.
      g_object_unref(held);
    };
    if (auto app = weak_app.lock()) (void)app->here_or_post(std::move(apply));
  };
  app->on_download_destination(asked, std::move(decide));
  return TRUE;
}

// Runs when the signal's closure goes away, at the latest together with the download.
void delete_pending_download(gpointer data, GClosure*) { delete static_cast<PendingDownload*>(data); }

void on_download_started_signal(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  auto* target = static_cast<CallbackTarget*>(data);
  if (auto app = target->app.lock()) app->on_download_started(download);
}

}  // namespace

// Each connection gets a target of its own, since each closure frees the one it was given. The
// targets hold the application weakly, so an open view does not keep it alive.
void LinuxApplication::watch_navigation(WebKitWebView* view, const std::string& label) {
  std::weak_ptr<LinuxApplication> weak = std::static_pointer_cast<LinuxApplication>(shared_from_this());
  g_signal_connect_data(view, "load-changed", G_CALLBACK(on_load_committed_signal), new CallbackTarget{weak, label},
                        delete_target, GConnectFlags(0));
  g_signal_connect_data(view, "decide-policy", G_CALLBACK(on_decide_policy_signal), new CallbackTarget{weak, label},
                        delete_target, GConnectFlags(0));
}

// The context serves downloads of any window, so the target has no name; the window is looked up
// when a download starts.
void LinuxApplication::watch_downloads(WebKitWebContext* context) {
  g_signal_connect_data(context, "download-started", G_CALLBACK(on_download_started_signal),
                        new CallbackTarget{std::static_pointer_cast<LinuxApplication>(shared_from_this()), ""},
                        delete_target, GConnectFlags(0));
}

core::Status LinuxApplication::load_on_main(WindowEntry& w, const std::string& url) {
  WENDLE_ASSERT_MAIN_THREAD(linux_gtk::on_main_thread());
  if (url.empty()) return core::fail("cannot navigate to an empty address");
  // Noted before the load begins, so that the policy and commit callbacks it sets off come after
  // the note.
  note_shell_load(w.label, url);
  webkit_web_view_load_uri(w.view, url.c_str());
  return core::ok();
}

void LinuxApplication::on_load_committed(const std::string& label) {
  WENDLE_ASSERT_MAIN_THREAD(linux_gtk::on_main_thread());
  WindowEntry* entry = find(label);
  // A late signal may name a window that is no longer listed, or arrive during teardown.
  if (entry == nullptr || tearing_down_) return;
  const char* uri = webkit_web_view_get_uri(entry->view);
  document_committed(label, uri ? uri : "");
}

// Returns true when the decision was settled here, by ignoring it or turning it into a download,
// and false to let WebKit go on. Responses are judged by their document's address, navigations by
// who started them.
bool LinuxApplication::on_decide_policy(const std::string& label, WebKitPolicyDecision* decision,
                                        WebKitPolicyDecisionType type) {
  WENDLE_ASSERT_MAIN_THREAD(linux_gtk::on_main_thread());
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    // Only here is the top frame told apart from a sub-frame: a document of
    // another origin never commits in the top frame, whatever led to it
    // (a page's script, a redirect).
    auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    // Sub-frame documents and resources such as images are left to WebKit.
    if (!webkit_response_policy_decision_is_main_frame_main_resource(response_decision)) return false;
    WebKitURIResponse* response = webkit_response_policy_decision_get_response(response_decision);
    const char* uri = response ? webkit_uri_response_get_uri(response) : nullptr;
    if (may_show_document(label, uri ? uri : "", false)) return false;
    // A file to save is no document: the download's own check refuses it.
    const char* filename = response ? webkit_uri_response_get_suggested_filename(response) : nullptr;
    // Reached only for an address that may not be shown. A suggested name such as "report.pdf"
    // makes it a download even if WebKit could display the type.
    if (!webkit_response_policy_decision_is_mime_type_supported(response_decision) ||
        (filename != nullptr && *filename != '\0')) {
      webkit_policy_decision_download(decision);
      return true;
    }
    (void)may_show_document(label, uri ? uri : "");
    webkit_policy_decision_ignore(decision);
    return true;
  }
  // Navigation and new-window decisions share this class, so one cast serves both.
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  NavigationRequest asked;
  asked.url = uri ? uri : "";
  asked.new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
  const bool gesture = webkit_navigation_action_is_user_gesture(action) != FALSE;
  // For a new window any user gesture counts, such as a script opening one during a click. In the
  // same window the gesture must be a link click; a form sent by a button does not count.
  asked.user_click =
      gesture && (asked.new_window ||
                  webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED);
  if (!asked.new_window && !asked.user_click) {
    // A navigation action does not tell which frame it is for: a sub-frame
    // may load what it likes, and the top frame's document is checked when
    // its answer arrives (above).
    return false;
  }
  // Any verdict other than allow stops the navigation.
  if (handle_navigation(label, asked) == NavigationVerdict::allow) return false;
  webkit_policy_decision_ignore(decision);
  return true;
}

// Connects the destination handler to this one download. Its window is known by the label stored
// on the web view; a download without a view keeps an empty label.
void LinuxApplication::on_download_started(WebKitDownload* download) {
  WENDLE_ASSERT_MAIN_THREAD(linux_gtk::on_main_thread());
  std::string label;
  if (WebKitWebView* view = webkit_download_get_web_view(download)) {
    if (const char* l = static_cast<const char*>(g_object_get_data(G_OBJECT(view), kLabelKey))) label = l;
  }
  g_signal_connect_data(download, "decide-destination", G_CALLBACK(on_decide_destination),
                        new PendingDownload{download, std::static_pointer_cast<LinuxApplication>(shared_from_this()),
                                            label},
                        delete_pending_download, GConnectFlags(0));
}

// Called by the signal handler above; the download has no destination until `decide` is called.
void LinuxApplication::on_download_destination(const DownloadRequest& request, DownloadDestination decide) {
  start_download(request, std::move(decide));
}

}  // namespace platform::linux_gtk
