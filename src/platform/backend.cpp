#include "platform/backend.h"

#include <cstdlib>

namespace platform {

core::Result<Backend> parse_backend(std::string_view name) {
  if (name == "linux") return Backend::linux_gtk;
  if (name == "sim") return Backend::sim;
  return core::fail("unknown platform backend: {} (expected \"linux\" or \"sim\")", name);
}

std::string_view backend_name(Backend backend) {
  return backend == Backend::sim ? "sim" : "linux";
}

core::Result<Backend> backend_from_environment(Backend fallback) {
  const char* value = std::getenv(std::string(kBackendEnvVar).c_str());
  if (value == nullptr || *value == '\0') return fallback;
  return parse_backend(value);
}

}  // namespace platform
