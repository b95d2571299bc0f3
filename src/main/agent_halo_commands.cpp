/*
 * Binds the command names of the halo and the picture-in-picture window to the functions that do
 * the work. Each handler reads its typed arguments and the app handle from CommandArgs, turns
 * router records into the pip types where needed, and returns the callee's answer unchanged.
 */
#include "main/agent_halo_commands.h"

#include "agent_halo/agent_halo.h"
#include "agent_halo/pip_window.h"
#include "main/router_records.h"

namespace wendle {
namespace {

// Fields are matched by position, so this order has to follow PipScope.
PipScope scope_of(const PipControlScope& s) { return {s.conversationId, s.runId, s.agentId, s.surfaceSessionId}; }

}  // namespace

void set_agent_halo_handlers(CommandHandlers& handlers) {
  handlers.set("agent_halo_show", [](CommandArgs& args) {
    return agent_halo_show(args.app(), args.state<AgentHaloState>());
  });
  handlers.set("agent_halo_mode", [](CommandArgs& args) {
    // Mode and hide dereference the state, so they rely on AgentHaloState being registered; show
    // is handed the pointer itself.
    return agent_halo_mode(*args.state<AgentHaloState>(), args.get<std::string>("mode"));
  });
  handlers.set("agent_halo_hide", [](CommandArgs& args) { return agent_halo_hide(*args.state<AgentHaloState>()); });

  handlers.set("pip_show", [](CommandArgs& args) { return pip_show(args.app()); });
  handlers.set("pip_frame", [](CommandArgs& args) { return pip_frame(*args.app(), args.get<std::string>("dataUrl")); });
  handlers.set("pip_controls", [](CommandArgs& args) {
    const auto& c = args.get<PipControlsPayload>("controls");
    // The request starts empty and is filled only when the payload carries one.
    PipControls controls{c.version, scope_of(c.scope), c.surface, c.state, c.availableControls, std::nullopt};
    if (c.controlRequest) controls.controlRequest = PipRequestState{c.controlRequest->action, c.controlRequest->status};
    return pip_controls(*args.app(), controls);
  });
  handlers.set("pip_hide", [](CommandArgs& args) { return pip_hide(*args.app()); });
  handlers.set("pip_control", [](CommandArgs& args) {
    const auto& p = args.get<PipControlPayload>("payload");
    // The window label comes from the call, not from the payload.
    return pip_control(*args.app(), args.window_label(), PipControl{p.version, scope_of(p.scope), p.action});
  });
}

}  // namespace wendle
