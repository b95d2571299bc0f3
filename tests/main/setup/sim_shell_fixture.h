#pragma once
// The shell built over a simulated application, with its application and
// services, for a test to hold; a failed build fails the test.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "platform/sim/sim_application.h"
#include "platform/sim/sim_services.h"
#include "tests/main/setup/sim_shell.h"

namespace wendle::testing {

struct SimShell {
  DesktopShell shell;
  std::shared_ptr<platform::sim::SimApplication> app = platform::sim::SimApplication::create();
  platform::sim::SimServices services;

  explicit SimShell(std::shared_ptr<platform::sim::SimInstanceBus> bus = nullptr,
                    platform::LaunchRequest launch = {{}, "/"}) {
    services = platform::sim::make_sim_services(app, std::move(bus));
    auto built = build_sim_shell(app, services.services(), std::move(launch));
    EXPECT_TRUE(built) << built.error();
    if (built) shell = std::move(*built);
  }

  // A page call from window "main" at the first granted port.
  std::shared_ptr<platform::sim::SimAnswer> call(std::string command) {
    platform::sim::SimPageCall c;
    c.url = "http://localhost:8180/";
    c.command = std::move(command);
    return app->play_call(std::move(c));
  }
};

}  // namespace wendle::testing
