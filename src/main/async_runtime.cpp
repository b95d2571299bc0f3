#include "main/async_runtime.h"

namespace wendle {

core::AsyncRuntime& shell_async_runtime() {
  // Its threads are the owner's workers, stopped and joined with the others
  // at the shutdown; what is handed in after that is dropped. Like the
  // owner, the object itself is never destroyed: a thread the shutdown had
  // to leave to the exit watchdog may still take its lock at exit.
  static core::AsyncRuntime* runtime = new core::AsyncRuntime();
  return *runtime;
}

}  // namespace wendle
