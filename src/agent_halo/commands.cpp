#include "agent_halo/commands.h"

#include "agent_halo/agent_halo.h"
#include "agent_halo/pip_window.h"

namespace wendle {
namespace {

struct HaloModeArgs {
  std::string mode;
  static auto json_record() { return core::record<HaloModeArgs>("HaloModeArgs", core::field("mode", &HaloModeArgs::mode)); }
};

struct PipFrameArgs {
  std::string dataUrl;
  static auto json_record() {
    return core::record<PipFrameArgs>("PipFrameArgs", core::field("dataUrl", &PipFrameArgs::dataUrl));
  }
};

struct PipControlsArgs {
  PipControlsPayload controls;
  static auto json_record() {
    return core::record<PipControlsArgs>("PipControlsArgs", core::field("controls", &PipControlsArgs::controls));
  }
};

struct PipControlArgs {
  PipControlPayload payload;
  static auto json_record() {
    return core::record<PipControlArgs>("PipControlArgs", core::field("payload", &PipControlArgs::payload));
  }
};

}  // namespace

CommandList agent_halo_commands() {
  CommandList list;
  list.push_back(command("agent_halo_show", kRunOnMain, [](CommandCall& call) {
                   return agent_halo_show(call.app(), call.state<AgentHaloState>());
                 }).uses<AgentHaloState>());
  list.push_back(command<HaloModeArgs>("agent_halo_mode", kRunOnMain, [](CommandCall& call, const HaloModeArgs& a) {
                   return agent_halo_mode(*call.app(), *call.state<AgentHaloState>(), a.mode);
                 }).uses<AgentHaloState>());
  list.push_back(command("agent_halo_hide", kRunOnMain, [](CommandCall& call) {
                   return agent_halo_hide(*call.app(), *call.state<AgentHaloState>());
                 }).uses<AgentHaloState>());

  list.push_back(command("pip_show", kRunOnMain, [](CommandCall& call) {
                   return pip_show(call.app(), call.state<PipState>());
                 }).uses<PipState>());
  list.push_back(command<PipFrameArgs>("pip_frame", kRunOnMain, [](CommandCall& call, const PipFrameArgs& a) {
                   return pip_frame(*call.app(), *call.state<PipState>(), a.dataUrl);
                 }).uses<PipState>());
  list.push_back(command<PipControlsArgs>("pip_controls", kRunOnMain, [](CommandCall& call, const PipControlsArgs& a) {
                   return pip_controls(*call.app(), *call.state<PipState>(), a.controls);
                 }).uses<PipState>());
  list.push_back(command("pip_hide", kRunOnMain, [](CommandCall& call) {
                   return pip_hide(*call.app(), *call.state<PipState>());
                 }).uses<PipState>());
  list.push_back(command<PipControlArgs>("pip_control", kRunOnMain, [](CommandCall& call, const PipControlArgs& a) {
                   return pip_control(*call.app(), call.window_label(), a.payload);
                 }).only_from(kPipLabel, kPipOnlyError));
  return list;
}

}  // namespace wendle
