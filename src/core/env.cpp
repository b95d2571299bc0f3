/*
 * Keeps access to the process variables behind one mutex, with a set of names beside it marking
 * the values this process gave itself. env_set_own_default adds a mark, env_set and env_unset drop
 * it, and EnvBlock::inherit skips marked names while copying environ. ScopedEnv is layered on
 * env_get, env_set and env_unset, so it takes the lock anew for each call.
 */
#include "core/env.h"

#include <cstdlib>
#include <mutex>
#include <set>

extern char** environ;

namespace core {
namespace {

std::mutex& env_mutex() {
  // Built on first use, so static initialisers elsewhere can already call in. It is not recursive:
  // code holding it must not call another function here that locks it.
  static std::mutex m;
  return m;
}

// The variables env_set_own_default set; guarded by env_mutex().
std::set<std::string, std::less<>>& own_names() {
  static std::set<std::string, std::less<>> names;
  return names;
}

}  // namespace

std::optional<std::string> env_get(std::string_view name) {
  const std::string key(name);
  std::lock_guard lock(env_mutex());
  const char* v = std::getenv(key.c_str());
  if (v == nullptr) return std::nullopt;
  // Copied while the lock is still held, because a later setenv or unsetenv may invalidate the
  // pointer.
  return std::string(v);
}

std::optional<std::string> env_get_nonempty(std::string_view name) {
  auto v = env_get(name);
  if (v && v->empty()) return std::nullopt;
  return v;
}

void env_set(std::string_view name, std::string_view value) {
  const std::string key(name), val(value);
  std::lock_guard lock(env_mutex());
  ::setenv(key.c_str(), val.c_str(), 1);
  // An explicit set ends the private status, so inherit() passes the variable on from now on.
  own_names().erase(key);
}

void env_unset(std::string_view name) {
  const std::string key(name);
  std::lock_guard lock(env_mutex());
  ::unsetenv(key.c_str());
  own_names().erase(key);
}

bool env_set_default(std::string_view name, std::string_view value) {
  const std::string key(name), val(value);
  std::lock_guard lock(env_mutex());
  // Test and set share one hold of the lock, so two threads offering defaults cannot both find the
  // name absent.
  if (std::getenv(key.c_str()) != nullptr) return false;
  ::setenv(key.c_str(), val.c_str(), 1);
  return true;
}

bool env_set_own_default(std::string_view name, std::string_view value) {
  const std::string key(name), val(value);
  std::lock_guard lock(env_mutex());
  if (std::getenv(key.c_str()) != nullptr) return false;
  ::setenv(key.c_str(), val.c_str(), 1);
  own_names().insert(key);
  return true;
}

EnvBlock EnvBlock::inherit() {
  EnvBlock block;
  std::lock_guard lock(env_mutex());
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    const auto eq = entry.find('=');
    // Skips entries with no '=' or an empty name. The first '=' splits, so "A=b=c" gives A the
    // value "b=c".
    if (eq == std::string_view::npos || eq == 0) continue;
    if (own_names().contains(entry.substr(0, eq))) continue;
    block.vars_.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return block;
}

EnvBlock& EnvBlock::set(std::string_view name, std::string_view value) {
  vars_.insert_or_assign(std::string(name), std::string(value));
  return *this;
}

EnvBlock& EnvBlock::unset(std::string_view name) {
  if (auto it = vars_.find(name); it != vars_.end()) vars_.erase(it);
  return *this;
}

std::optional<std::string> EnvBlock::get(std::string_view name) const {
  if (auto it = vars_.find(name); it != vars_.end()) return it->second;
  return std::nullopt;
}

bool EnvBlock::contains(std::string_view name) const { return vars_.find(name) != vars_.end(); }

std::vector<std::string> EnvBlock::entries() const {
  std::vector<std::string> out;
  out.reserve(vars_.size());
  for (const auto& [k, v] : vars_) out.push_back(k + "=" + v);
  return out;
}

void ScopedEnv::remember(std::string_view name) {
  // Only a name's first change is recorded: after A is set to 1 and then 2, the destructor
  // restores what A held before both.
  for (const auto& s : saved_)
    if (s.first == name) return;
  saved_.emplace_back(std::string(name), env_get(name));
}

ScopedEnv& ScopedEnv::set(std::string_view name, std::string_view value) {
  remember(name);
  env_set(name, value);
  return *this;
}

ScopedEnv& ScopedEnv::unset(std::string_view name) {
  remember(name);
  env_unset(name);
  return *this;
}

ScopedEnv::~ScopedEnv() {
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) env_set(it->first, *it->second);
    else env_unset(it->first);
  }
}

}  // namespace core
