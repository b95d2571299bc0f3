#pragma once
// The resident text recogniser: "vision-ocr --serve", which keeps the
// language models loaded so that each capture's "vision-ocr --photo" run
// answers in the time of the recognition alone. The shell starts it when
// appshots are enabled and stops it when they are disabled and at quit; it
// also dies with the shell when the shell ends any other way.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>

#include "core/process.h"
#include "core/result.h"

namespace appshots {

class OcrRecogniser {
 public:
  // Starts `program` with "--serve" unless the one started before still runs.
  core::Status start(const std::filesystem::path& program);
  // Asks it to end, kills it when it has not ended within `grace`, and reaps
  // it. Nothing when none runs.
  void stop(std::chrono::milliseconds grace = std::chrono::seconds(2));
  // The process id while one runs.
  std::optional<pid_t> running();

 private:
  std::optional<pid_t> alive_locked();
  std::mutex mutex_;
  std::optional<core::Child> child_;
};

// The shell's one recogniser.
OcrRecogniser& shell_ocr_recogniser();

}  // namespace appshots
