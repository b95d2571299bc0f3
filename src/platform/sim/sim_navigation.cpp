// Simulated navigation and downloads: the shell's own loads, the
// navigations a page asks for and the downloads it starts, decided by the
// shared page policy.
#include "platform/sim/sim_application.h"

namespace platform::sim {

// The new address is stored inside window_op. Only if that succeeds is the load noted as the
// shell's own and then the document committed; a failed operation returns before both.
core::Status SimApplication::navigate_window(const std::string& label, const std::string& url) {
  auto done = window_op(label, "navigate", url, [&](SimWindowState& w) -> core::Status {
    w.url = url;
    return core::ok();
  });
  if (!done) return done;
  note_shell_load(label, url);
  document_committed(label, url);
  return core::ok();
}

NavigationVerdict SimApplication::play_navigation(std::string label, NavigationRequest request) {
  // Refusal is the starting value, so it also stands when the window is unknown or the task does
  // not run.
  NavigationVerdict verdict = NavigationVerdict::refuse;
  (void)run_on_main([&] {
    record(label, "page_navigation",
           {{"url", request.url}, {"userClick", request.user_click}, {"newWindow", request.new_window}});
    {
      std::lock_guard lock(state_mutex_);
      if (!windows_.contains(label)) return;
    }
    // Called without state_mutex_. The window may be gone when the verdict comes, so it is looked
    // up again before its address is changed.
    verdict = handle_navigation(label, request);
    if (verdict == NavigationVerdict::allow) {
      {
        std::lock_guard lock(state_mutex_);
        if (auto it = windows_.find(label); it != windows_.end()) it->second.url = request.url;
      }
      document_committed(label, request.url);
    }
  });
  return verdict;
}

void SimApplication::play_download(DownloadRequest request) {
  // The callback holds the application and its own copies of label and address, so it can run
  // after this call has returned.
  auto self = std::static_pointer_cast<SimApplication>(shared_from_this());
  const std::string label = request.window_label;
  const std::string url = request.url;
  // An empty path means the download was cancelled.
  start_download(request, [self, label, url](std::optional<std::string> path) {
    if (path) {
      self->record(label, "download_saved", {{"url", url}, {"path", *path}});
    } else {
      self->record(label, "download_cancelled", {{"url", url}});
    }
  });
}

}  // namespace platform::sim
