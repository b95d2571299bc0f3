#pragma once
// The process form of the shell event record, used by every supervision
// record: the common frame plus appVersion, bundleId, channel, pid, webPort
// and a `process` object.
#include <string_view>

#include <nlohmann/json.hpp>

#include "webserver_supervise/host.h"

namespace wendle {

nlohmann::json process_event_record(const WebServerHost& host, std::string_view level, std::string_view event,
                                    std::string_view message, nlohmann::json process);
void write_supervise_event(const WebServerHost& host, std::string_view level, std::string_view event,
                           std::string_view message, nlohmann::json process);

// owner "wendle-shell", role "webServer", path, then the extra fields (which
// win over the first three).
nlohmann::json build_process_descriptor(std::string_view path, const nlohmann::json& extra);

}  // namespace wendle
