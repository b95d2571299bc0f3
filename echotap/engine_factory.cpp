/*
 * Picks the engine named by ECHOTAP_ENGINE and returns it together with its clock, or the error
 * that stopped it. The clock is built first because creating the sim engine takes a reference to
 * it.
 */
#include "echotap/engine_factory.h"

#include <string>

#include "echotap/pulse_engine.h"
#include "echotap/sim_engine.h"

namespace echotap {

Result<EngineChoice> make_engine(const std::function<const char*(const char*)>& get) {
  const char* raw = get("ECHOTAP_ENGINE");
  // An unset variable becomes the empty name, which selects pulse just as an explicitly empty one
  // does.
  const std::string name = raw ? raw : "";
  EngineChoice choice;
  if (name == "sim") {
    auto config = SimConfig::from_env(get);
    if (!config) return fail(config.error());
    choice.clock = std::make_unique<SystemClock>(config->time_scale);
    auto engine = SimEngine::create(std::move(*config), *choice.clock);
    if (!engine) return fail(engine.error());
    choice.engine = std::move(*engine);
    return choice;
  }
  if (name.empty() || name == "pulse") {
    choice.clock = std::make_unique<SystemClock>();
    choice.engine = std::make_unique<PulseEngine>(PulseEngine::Options{});
    return choice;
  }
  return fail("unknown audio engine '" + name + "'");
}

}  // namespace echotap
