#pragma once
// The desktop shell as the program builds it, with the embedded assets, over
// a simulated application and its services.
#include <memory>
#include <utility>

#include "context/context.h"
#include "core/result.h"
#include "main/shell_entry.h"
#include "platform/sim/sim_application.h"

namespace wendle::testing {

inline core::Result<DesktopShell> build_sim_shell(std::shared_ptr<platform::sim::SimApplication> app,
                                                  platform::Services services,
                                                  platform::LaunchRequest launch = {{}, "/"}) {
  auto shell = prepare_desktop_shell();
  WENDLE_TRY(shell);
  auto context = build_app_context(embedded_asset_table());
  WENDLE_TRY(context);
  auto built = build_desktop_shell(*shell, std::move(app), std::make_shared<const Context>(std::move(*context)),
                                   std::move(services), launch);
  WENDLE_TRY(built);
  return std::move(*shell);
}

}  // namespace wendle::testing
