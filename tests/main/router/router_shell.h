#pragma once
// One subsystem's commands behind the router, over services the test fills
// in, in a home of its own: what a subsystem's command tests call through.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

#include "core/worker_pool.h"
#include "main/router.h"
#include "platform/commands/command_registry.h"
#include "platform/services.h"
#include "platform/sim/sim_application.h"
#include "platform/commands/state_registry.h"
#include "tests/main/router/router_test_support.h"
#include "tests/support/temp_dir.h"

namespace wendle::test {

struct RouterShell {
  testing_support::IsolatedHome home;
  // Managed before the first call; a test sets the services it needs here.
  std::shared_ptr<platform::Services> services = std::make_shared<platform::Services>();
  std::shared_ptr<StateRegistry> states = std::make_shared<StateRegistry>();
  // The application a call names as its own, when the commands need one.
  std::shared_ptr<platform::sim::SimApplication> app;
  core::AsyncRuntime runtime{2, 2};
  RouterContext context;

  explicit RouterShell(CommandList commands) {
    states->manage(services);
    auto handlers = std::make_shared<CommandRegistry>();
    EXPECT_TRUE(handlers->add(std::move(commands)));
    context = RouterContext{states, handlers, &runtime};
  }

  // The answer of one call from window "main"; "<no answer>" when none came
  // within `limit`.
  core::Result<core::JsonValue> answer(std::string command, std::string_view payload,
                                       std::chrono::seconds limit = std::chrono::seconds(30)) {
    auto box = std::make_shared<AnswerBox>();
    auto c = make_call(std::move(command), json(payload), box);
    c.request.app = app;
    invoke(std::move(c), context);
    auto answered = box->wait(limit);
    if (!answered) return core::fail("<no answer>");
    return answered->value;
  }

  // The same answer as describe() gives it.
  std::string call(std::string command, std::string_view payload) {
    return describe(answer(std::move(command), payload));
  }
};

}  // namespace wendle::test
