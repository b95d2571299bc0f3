#pragma once
// Process environment access. setenv/getenv are not thread-safe against each
// other, so every access in the shell goes through these functions, which
// share one lock; children get an explicit copy (EnvBlock), never `environ`.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace core {

// The value of `name`, or nothing when unset (an empty value is a value).
std::optional<std::string> env_get(std::string_view name);
// The value when set and not empty.
std::optional<std::string> env_get_nonempty(std::string_view name);
void env_set(std::string_view name, std::string_view value);
void env_unset(std::string_view name);
// Sets `name` only when it is absent; true when it was set.
bool env_set_default(std::string_view name, std::string_view value);
// The same, for this process and what its libraries start themselves (the
// toolkit's helper processes) only: a variable set so is left out of
// EnvBlock::inherit(), so the programs the shell starts never see it. A value
// that was there already is the user's and is passed on as before.
bool env_set_own_default(std::string_view name, std::string_view value);

// An environment for a child process, built explicitly.
class EnvBlock {
 public:
  EnvBlock() = default;
  // A snapshot of this process's environment.
  static EnvBlock inherit();

  EnvBlock& set(std::string_view name, std::string_view value);
  EnvBlock& unset(std::string_view name);
  std::optional<std::string> get(std::string_view name) const;
  bool contains(std::string_view name) const;
  // "NAME=value" entries, sorted by name.
  std::vector<std::string> entries() const;

 private:
  std::map<std::string, std::string, std::less<>> vars_;
};

// Sets or unsets variables for the lifetime of the guard (tests).
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv();
  ScopedEnv& set(std::string_view name, std::string_view value);
  ScopedEnv& unset(std::string_view name);

 private:
  void remember(std::string_view name);
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace core
