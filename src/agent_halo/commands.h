#pragma once
// The commands of the agent halo and the picture-in-picture window, and the
// records their payloads carry.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json_record.h"
#include "shell_records/command_decl.h"

namespace wendle {

struct PipControlScope {
  std::string conversationId;
  std::string runId;
  std::string agentId;
  std::string surfaceSessionId;
  static auto json_record() {
    using R = PipControlScope;
    return core::record<R>("PipControlScope", core::field("conversationId", &R::conversationId),
                           core::field("runId", &R::runId), core::field("agentId", &R::agentId),
                           core::field("surfaceSessionId", &R::surfaceSessionId))
        .refuse_unknown();
  }
};

struct PipControlRequestState {
  std::string action;
  std::string status;
  static auto json_record() {
    using R = PipControlRequestState;
    return core::record<R>("PipControlRequestState", core::field("action", &R::action),
                           core::field("status", &R::status))
        .refuse_unknown();
  }
};

struct PipControlsPayload {
  std::uint8_t version = 0;
  PipControlScope scope;
  std::string surface;
  std::string state;
  std::vector<std::string> availableControls;
  std::optional<PipControlRequestState> controlRequest;
  static auto json_record() {
    using R = PipControlsPayload;
    return core::record<R>("PipControlsPayload", core::field("version", &R::version),
                           core::field("scope", &R::scope), core::field("surface", &R::surface),
                           core::field("state", &R::state),
                           core::field("availableControls", &R::availableControls),
                           core::field("controlRequest", &R::controlRequest))
        .refuse_unknown();
  }
};

struct PipControlPayload {
  std::uint8_t version = 0;
  PipControlScope scope;
  std::string action;
  static auto json_record() {
    using R = PipControlPayload;
    return core::record<R>("PipControlPayload", core::field("version", &R::version),
                           core::field("scope", &R::scope), core::field("action", &R::action))
        .refuse_unknown();
  }
};

CommandList agent_halo_commands();

}  // namespace wendle
