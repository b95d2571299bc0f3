// A library built as the system's web engine is: without type information and
// without our checks. Its shared pointers are released through the program's
// instrumented copy of libstdc++'s out-of-line release.
#include <memory>

namespace {
struct Held {
  int value = 3;
};
std::shared_ptr<Held> kept;
}  // namespace

extern "C" void foreign_release_make() { kept = std::make_shared<Held>(); }

// A weak reference alive at the last release takes the out-of-line path.
extern "C" int foreign_release_drop() {
  std::weak_ptr<Held> watcher = kept;
  kept.reset();
  return watcher.expired() ? 1 : 0;
}
