// A program built like the shell: the real application with its services,
// single instance claimed first. It writes what becomes of it to the file
// named by PROBE_LOG, one line each: "primary PID", "handed-over PID",
// "claim-error PID TEXT", "launch PID", "ended PID".
//   restart    the first process asks for a restart; the next one just ends.
//   slow-exit  the first process exits at once and takes long over its end;
//              the next one just ends.
// The first process takes a while over its teardown after the loop, as the
// shell does when it joins its threads.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "main/backend_select.h"
#include "platform/backend.h"
#include "platform/services.h"

using namespace platform;
using namespace std::chrono_literals;

namespace {

std::string log_path() {
  const char* p = std::getenv("PROBE_LOG");
  return p ? p : "";
}

void note(const std::string& what) {
  std::ofstream(log_path(), std::ios::app) << what << ' ' << ::getpid() << '\n';
}

bool someone_was_primary() {
  std::ifstream in(log_path());
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("primary ")) return true;
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  const bool first = !someone_was_primary();
  auto app = create_application(Backend::linux_gtk);
  if (!app) {
    note("claim-error no-display");
    return 3;
  }
  ServicesOptions options;
  options.app_id = "com.halvard.keelwork.probe";
  auto services = create_services(Backend::linux_gtk, *app, options);
  if (!services) {
    note("claim-error " + services.error().text());
    return 1;
  }
  LaunchRequest self{{argv + 1, argv + argc}, "/"};
  auto role = services->single_instance->claim(self, [](const LaunchRequest&) { note("launch"); });
  if (!role) {
    note("claim-error " + role.error().text());
    return 1;
  }
  if (*role == InstanceRole::Secondary) {
    note("handed-over");
    return 0;
  }
  note("primary");
  const int code = (*app)->run([&](RunEvent& event) {
    if (std::holds_alternative<ReadyEvent>(event)) {
      if (first && mode == "restart") {
        (void)(*app)->request_restart();
      } else {
        (void)(*app)->request_exit(0);
      }
      return;
    }
    // The shell stops its web server here.
    if (std::holds_alternative<ExitEvent>(event) && first && mode == "slow-exit") {
      note("tearing-down");
      std::this_thread::sleep_for(1500ms);
    }
  });
  std::this_thread::sleep_for(first ? 1500ms : 100ms);
  note("ended");
  return code == kRestartExitCode ? 0 : code;
}
