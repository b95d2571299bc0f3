#pragma once
// The compile-cache warm-up: the web server's script run once by the Node
// runtime in its warm-up mode, with a temporary data folder of its own and
// the user's compile-cache folder, bounded in time.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/env.h"

namespace wendle::updater {

namespace fs = std::filesystem;

struct WarmupPlan {
  fs::path node;
  fs::path script;
  fs::path server_root;
  fs::path warmup_dir;
  fs::path compile_cache_dir;
  std::optional<fs::path> seed_db;
  std::optional<fs::path> resource_dir;
};

// The child's environment: `base` with the warm-up settings on top.
core::EnvBlock warmup_environment(core::EnvBlock base, const WarmupPlan& plan);

struct WarmupOptions {
  std::function<std::optional<fs::path>()> data_dir;  // resolve_data_dir when empty
  std::function<std::optional<fs::path>()> resource_dir;
  std::function<std::optional<fs::path>()> executable;
  std::function<std::optional<fs::path>()> temp_root;  // TMPDIR, else the system's
  std::chrono::milliseconds limit{20000};
  std::chrono::milliseconds poll{100};
  // Where the finish line goes; standard error when empty.
  std::function<void(const std::string&)> log;
};

// Never fails towards the caller; blocks until the child has ended.
void warm_compile_cache(const WarmupOptions& options = {});

// "4.25s", "730ms", "12.5µs", "80ns".
std::string format_elapsed(std::chrono::nanoseconds elapsed);

}  // namespace wendle::updater
