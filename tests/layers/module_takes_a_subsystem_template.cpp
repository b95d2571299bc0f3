// A module that takes a subsystem's template instance from the program
// instead of making its own: the boundary check must refuse it as it refuses
// a plain function.
#include "fixture_subsystem.h"

extern "C" __attribute__((visibility("default"))) int wendle_toolkit_entry() {
  wendle::layers_fixture::Counter<int> counter;
  return counter.next();
}
