#pragma once
// The resident text recogniser: "vision-ocr --serve", which keeps the
// language models loaded so that each capture's "vision-ocr --photo" run
// answers in the time of the recognition alone. Its models cost tens of
// megabytes, so it runs only around use: started when a shot's text is to be
// read from its picture (never for a shot whose accessibility text
// suffices), ended once it has gone unused for the idle time, when appshots
// are disabled and at quit; it also dies with the shell when the shell ends
// any other way. A capture that finds it gone still gets its text:
// "--photo" then loads the models itself.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>

#include "core/clock.h"
#include "core/result.h"
#include "core/workers.h"

namespace appshots {

inline constexpr std::chrono::minutes kOcrRecogniserIdleEnd{5};
// How long a start waits for the recogniser to listen.
inline constexpr std::chrono::milliseconds kOcrRecogniserReadyWait{1000};

class OcrRecogniser {
 public:
  // The idle time is counted on `clock` (the real clock when null) by a
  // timer of `owner`.
  explicit OcrRecogniser(core::Workers& owner = core::workers(), std::shared_ptr<core::Clock> clock = nullptr,
                         core::Clock::Duration idle_end = kOcrRecogniserIdleEnd);
  ~OcrRecogniser();
  OcrRecogniser(const OcrRecogniser&) = delete;
  OcrRecogniser& operator=(const OcrRecogniser&) = delete;

  // Starts `program` with "--serve" unless the one started before still
  // runs (and waits, within a bound, until it listens), and counts the idle
  // time again from now.
  core::Status use(const std::filesystem::path& program);
  // Asks it to end, kills it when it has not ended within `grace`, and reaps
  // it. Nothing when none runs.
  void stop(std::chrono::milliseconds grace = std::chrono::seconds(2));
  // The process id while one runs.
  std::optional<pid_t> running();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The shell's one recogniser.
OcrRecogniser& shell_ocr_recogniser();

}  // namespace appshots
