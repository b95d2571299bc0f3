/*
 * Builds the JSON records of supervision events and appends them to the shell's event log. A
 * caller describes the process with build_process_descriptor and passes the result on as
 * `process`; the host supplies the time and the identity.
 */
#include "webserver_supervise/supervise_events.h"

#include <unistd.h>

#include "shell_records/dev_channel.h"
#include "shell_records/shell_event_log.h"

namespace wendle {

nlohmann::json process_event_record(const WebServerHost& host, std::string_view level, std::string_view event,
                                    std::string_view message, nlohmann::json process) {
  nlohmann::json record = shell_event_frame(level, event, message, host.time());
  // An unknown version is written as null, so the key is present in each record.
  if (host.identity.app_version.empty()) record["appVersion"] = nullptr;
  else record["appVersion"] = host.identity.app_version;
  record["bundleId"] = host.identity.bundle_id;
  record["channel"] = std::string(channel_for_bundle_id(host.identity.bundle_id));
  // This is the calling process itself, not the one described under `process`.
  record["pid"] = static_cast<std::uint32_t>(::getpid());
  record["webPort"] = resolve_web_port();
  record["process"] = std::move(process);
  return record;
}

void write_supervise_event(const WebServerHost& host, std::string_view level, std::string_view event,
                           std::string_view message, nlohmann::json process) {
  append_shell_event_line(host.identity, process_event_record(host, level, event, message, std::move(process)));
}

nlohmann::json build_process_descriptor(std::string_view path, const nlohmann::json& extra) {
  nlohmann::json p{{"owner", "wendle-shell"}, {"role", "webServer"}, {"path", std::string(path)}};
  // Anything but an object, null included, adds nothing. Assignment by key replaces: an extra
  // {"role": "x"} turns "webServer" into "x".
  if (extra.is_object()) {
    for (auto it = extra.begin(); it != extra.end(); ++it) p[it.key()] = it.value();
  }
  return p;
}

}  // namespace wendle
