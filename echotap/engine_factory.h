#pragma once
#include <functional>
#include <memory>

#include "echotap/clock.h"
#include "echotap/engine.h"
#include "echotap/result.h"

namespace echotap {

struct EngineChoice {
  std::unique_ptr<SystemClock> clock;
  std::unique_ptr<AudioEngine> engine;
};

// ECHOTAP_ENGINE picks the engine: "pulse" (the default) or "sim". Creating
// an engine starts no thread: threads start only once signals are blocked.
Result<EngineChoice> make_engine(const std::function<const char*(const char*)>& get);

}  // namespace echotap
