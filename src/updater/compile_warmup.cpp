/*
 * Runs the web server's script once in warm-up mode to fill the user's compile cache, then removes
 * the temporary data folder it ran with. warm_compile_cache gathers the paths into a WarmupPlan,
 * turns that into the child's environment, and waits for the child up to a limit. A missing path
 * ends the run early and silently, before the temporary folder exists.
 */
#include "updater/compile_warmup.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>

#include <fmt/format.h>

#include "core/process.h"
#include "core/runner.h"
#include "webserver_supervise/resolve.h"

namespace wendle::updater {

namespace {

std::optional<fs::path> system_temp_root() {
  // TMPDIR is taken even when the folder does not exist yet, since warm_compile_cache creates it.
  // The standard call below reports an error in that case.
  if (const char* t = std::getenv("TMPDIR"); t && *t) return fs::path(t);
  std::error_code ec;
  auto p = fs::temp_directory_path(ec);
  return ec ? std::optional<fs::path>() : std::optional<fs::path>(p);
}

// The fraction is padded to its full width before trailing zeros are cut. For 12050 ns the parts
// are 12 and 50 with 3 digits: "050" becomes "05" and the result is 12.05µs, where unpadded digits
// would read 12.5µs.
std::string trimmed_fraction(std::uint64_t whole, std::uint64_t fraction, int digits, std::string_view unit) {
  std::string frac = fmt::format("{:0{}}", fraction, digits);
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  return frac.empty() ? fmt::format("{}{}", whole, unit) : fmt::format("{}.{}{}", whole, frac, unit);
}

}  // namespace

std::string format_elapsed(std::chrono::nanoseconds elapsed) {
  // A negative duration counts as zero, which also keeps the cast to unsigned from giving a huge
  // number.
  const auto ns = static_cast<std::uint64_t>(std::max<std::int64_t>(0, elapsed.count()));
  if (ns >= 1'000'000'000) return trimmed_fraction(ns / 1'000'000'000, ns % 1'000'000'000, 9, "s");
  if (ns >= 1'000'000) return trimmed_fraction(ns / 1'000'000, ns % 1'000'000, 6, "ms");
  if (ns >= 1'000) return trimmed_fraction(ns / 1'000, ns % 1'000, 3, "µs");
  return fmt::format("{}ns", ns);
}

// These values replace inherited ones of the same name. The data folder is the temporary one but
// the cache folder is the user's own, so the compiled code outlives the run while the other data
// does not.
core::EnvBlock warmup_environment(core::EnvBlock env, const WarmupPlan& plan) {
  env.set("KEELWORK_COMPILE_WARMUP", "1");
  env.set("KEELWORK_DATA_DIR", plan.warmup_dir.string());
  env.set("KEELWORK_COMPILE_CACHE_DIR", plan.compile_cache_dir.string());
  env.set("KEELWORK_E2E", "1");
  env.set("KEELWORK_RENDERER_HOT_UPDATE", "false");
  env.set("NODE_ENV", "production");
  if (plan.seed_db) env.set("KEELWORK_WARMUP_SEED_DB", plan.seed_db->string());
  env.set("TOLVANE_BUNDLED_RUNTIME_ROOT", plan.server_root.string());
  if (plan.resource_dir) env.set("TOLVANE_RESOURCE_DIR", plan.resource_dir->string());
  return env;
}

void warm_compile_cache(const WarmupOptions& options) {
  const auto data_dir = options.data_dir ? options.data_dir() : resolve_data_dir();
  if (!data_dir) return;
  WarmupPlan plan;
  plan.compile_cache_dir = *data_dir / "cache" / "v8-compile-cache";
  std::error_code ec;
  // The database is optional: without it the warm-up still runs, only with no seed.
  if (const fs::path seed = *data_dir / "keelwork.db"; fs::exists(seed, ec)) plan.seed_db = seed;

  ShellPaths shell;
  shell.resource_dir = options.resource_dir ? options.resource_dir() : std::nullopt;
  shell.executable = options.executable ? options.executable() : std::nullopt;
  auto script = locate_web_server_script(shell);
  if (!script) return;
  plan.script = script->script;
  plan.server_root = script->server_root;
  plan.resource_dir = shell.resource_dir;
  plan.node = resolve_node_binary(plan.server_root, plan.resource_dir);

  // A folder of its own per run (mkdtemp), so that overlapping runs never
  // remove each other's folder.
  const auto root = options.temp_root ? options.temp_root() : system_temp_root();
  if (!root) return;
  fs::create_directories(*root, ec);
  std::string tmpl = (*root / fmt::format("tolvane-compile-warmup-{}-XXXXXX", ::getpid())).string();
  if (::mkdtemp(tmpl.data()) == nullptr) return;
  plan.warmup_dir = tmpl;

  core::SpawnOptions spawn;
  spawn.program = plan.node.string();
  spawn.args = {plan.script.string()};
  spawn.cwd = plan.server_root;
  spawn.env = warmup_environment(core::EnvBlock::inherit(), plan);
  spawn.stdin_mode = core::StdinMode::Null;
  spawn.stdout_mode = core::OutputMode::Null;
  spawn.stderr_mode = core::OutputMode::Null;
  // Whatever the script starts goes in the child's own group and dies with
  // it at the limit instead of being left to init.
  spawn.own_process_group = true;

  const auto start = std::chrono::steady_clock::now();
  // The result of the wait is dropped, so the line is logged both when the child ends by itself
  // and when it is stopped at the limit. A failed spawn logs nothing.
  if (auto child = core::spawn(spawn)) {
    (void)core::wait_or_kill(*child, options.limit, core::real_clock(), options.poll);
    const std::string line = fmt::format("[updater] compile-cache warmup finished in {}",
                                         format_elapsed(std::chrono::steady_clock::now() - start));
    if (options.log) {
      options.log(line);
    } else {
      std::cerr << line << '\n';
    }
  }
  // Also reached after a failed spawn, so the folder made by mkdtemp goes away in that case too.
  fs::remove_all(plan.warmup_dir, ec);
}

}  // namespace wendle::updater
