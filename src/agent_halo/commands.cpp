/*
 * Builds the command list through which pages drive two overlays, the agent halo and the pip
 * window. An entry ties a command name to a handler and, where the command carries arguments, to a
 * small record that describes their JSON fields. For the show, mode, frame, controls and hide
 * commands the handler doesn't do the work itself: it returns a closure that holds the application
 * and the overlay's state, and that closure later makes the call. The one exception is
 * pip_control, which calls its function directly.
 */
#include "agent_halo/commands.h"

#include "agent_halo/agent_halo.h"
#include "agent_halo/pip_window.h"

namespace wendle {
namespace {

struct HaloModeArgs {
  std::string mode;
  static auto json_record() { return core::record<HaloModeArgs>("HaloModeArgs", core::field("mode", &HaloModeArgs::mode)); }
};

// The member keeps the spelling of the JSON key, so a change to the string in json_record changes
// what callers must send.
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
  // Each overlay command is checked on the router's queue and its step runs
  // on the main thread, which owns the overlay's state and answers it.
  list.push_back(main_thread_command("agent_halo_show", [](CommandCall& call) -> core::Result<MainThreadStep> {
                   // The show function takes the shared pointers themselves, while mode and hide
                   // only need references for the length of the call.
                   return [app = call.app(), state = call.state<AgentHaloState>()] { return agent_halo_show(app, state); };
                 }).uses<AgentHaloState>());
  list.push_back(main_thread_command<HaloModeArgs>(
                     "agent_halo_mode", [](CommandCall& call, const HaloModeArgs& a) -> core::Result<MainThreadStep> {
                       // Only the check matters here, as the parsed value is dropped and the text
                       // travels on. A mode of "busy" fails with "unknown halo mode: busy" before
                       // any step exists.
                       WENDLE_TRY(parse_halo_mode(a.mode));
                       return [app = call.app(), state = call.state<AgentHaloState>(), mode = a.mode] {
                         return agent_halo_mode(*app, *state, mode);
                       };
                     })
                     .uses<AgentHaloState>());
  list.push_back(main_thread_command("agent_halo_hide", [](CommandCall& call) -> core::Result<MainThreadStep> {
                   return [app = call.app(), state = call.state<AgentHaloState>()] { return agent_halo_hide(*app, *state); };
                 }).uses<AgentHaloState>());

  list.push_back(main_thread_command("pip_show", [](CommandCall& call) -> core::Result<MainThreadStep> {
                   return [app = call.app(), state = call.state<PipState>()] { return pip_show(app, state); };
                 }).uses<PipState>());
  list.push_back(main_thread_command<PipFrameArgs>(
                     "pip_frame", [](CommandCall& call, const PipFrameArgs& a) -> core::Result<MainThreadStep> {
                       // The closure copies the frame text because `a` is only a reference and the
                       // step runs after this handler has returned.
                       return [app = call.app(), state = call.state<PipState>(), data_url = a.dataUrl] {
                         return pip_frame(*app, *state, data_url);
                       };
                     })
                     .uses<PipState>());
  list.push_back(main_thread_command<PipControlsArgs>(
                     "pip_controls", [](CommandCall& call, const PipControlsArgs& a) -> core::Result<MainThreadStep> {
                       return [app = call.app(), state = call.state<PipState>(), controls = a.controls] {
                         return pip_controls(*app, *state, controls);
                       };
                     })
                     .uses<PipState>());
  list.push_back(main_thread_command("pip_hide", [](CommandCall& call) -> core::Result<MainThreadStep> {
                   return [app = call.app(), state = call.state<PipState>()] { return pip_hide(*app, *state); };
                 }).uses<PipState>());
  // Runs inline with no main-thread step, so it captures nothing and passes the arguments straight
  // through. It is accepted only from the window labelled kPipLabel; other callers get
  // kPipOnlyError.
  list.push_back(command<PipControlArgs>("pip_control", kRunInline, [](CommandCall& call, const PipControlArgs& a) {
                   return pip_control(*call.app(), call.window_label(), a.payload);
                 }).only_from(kPipLabel, kPipOnlyError));
  return list;
}

}  // namespace wendle
