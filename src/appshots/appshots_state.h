#pragma once
// What the appshot flow shares with the commands and the hotkey: the managed
// state (the request ids whose fly-in is skipped, the composer slot the page
// reported) and three process-wide flags, fresh at every start.
#include <atomic>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>

namespace appshots {

// The fly-in's target in points; x and y from the top-left corner of the
// outer frame of window "main".
struct ComposerSlot {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const ComposerSlot&) const = default;
};

// A press of the hotkey starts a capture only while set (initially true).
std::atomic<bool>& appshot_hotkey_enabled();
// Refreshed by every capture before it reads them (initially true / false).
std::atomic<bool>& appshot_motion_enabled();
std::atomic<bool>& appshot_target_session_new();

// The skip set is emptied before it would hold more than this many ids.
inline constexpr std::size_t kSkipSetBound = 64;

}  // namespace appshots

namespace wendle {

struct AppshotsState {
  // Adds the id, after emptying the set when it already holds 64 or more.
  void skip_motion(const std::string& request_id);
  // Removes the id; true when it was there.
  bool take_skip(const std::string& request_id);
  std::size_t skip_count();

  void report_composer_slot(const appshots::ComposerSlot& slot);
  std::optional<appshots::ComposerSlot> composer_slot();

 private:
  std::mutex skip_mutex_;
  std::unordered_set<std::string> skip_set_;
  std::mutex slot_mutex_;
  std::optional<appshots::ComposerSlot> slot_;
};

}  // namespace wendle
