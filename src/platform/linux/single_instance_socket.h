#pragma once
// Single instance over a Unix socket in the user's runtime folder. Works
// without a D-Bus session. Both ends check that the peer runs as the same user.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "core/fd.h"
#include "core/result.h"
#include "platform/single_instance.h"

namespace platform::linux_gtk {

// XDG_RUNTIME_DIR when it is set and private, else "wendle-runtime" in the
// user's cache folder (made 0700, and refused unless it is a private folder
// of the user).
core::Result<std::string> user_runtime_dir();

// The launch is sent as the working folder and the arguments, each ended by
// a NUL byte, after the payload length (4 bytes, little-endian). These are
// the payload's two directions.
std::string encode_launch_message(const LaunchRequest& request);
core::Result<LaunchRequest> decode_launch_message(std::string_view payload);

struct SingleInstanceOptions {
  std::string app_id;             // names the socket, e.g. the bundle identifier
  std::string runtime_dir;        // empty: user_runtime_dir()
  PostToMain post_to_main;        // where the running instance's handler runs
  // How long a later launch tries to reach a running instance that is still
  // starting, and waits for its acknowledgement.
  std::chrono::milliseconds connect_limit{3000};
  std::chrono::milliseconds reply_limit{5000};
  // The instance lock, when this process already took it with
  // take_instance_lock: the claim then makes this process the running
  // instance without asking the lock again.
  std::shared_ptr<core::UniqueFd> held_lock;
};

// Takes the lock of the running instance of `app_id` in `runtime_dir` (empty:
// user_runtime_dir()) before anything else is set up, so that a process can
// know it is the running instance early; an invalid descriptor while another
// process holds it. Only the lock: nothing listens until the claim.
core::Result<core::UniqueFd> take_instance_lock(const std::string& app_id, const std::string& runtime_dir = {});

core::Result<std::unique_ptr<SingleInstance>> make_single_instance(SingleInstanceOptions options);

}  // namespace platform::linux_gtk
