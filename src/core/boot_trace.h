#pragma once
// A developer's trace of the start-up, for the start-up benchmark (and of the
// halo's follow passes, for its benchmark): with
// WENDLE_BOOT_TRACE set, each mark writes one line
//   boot-trace <CLOCK_MONOTONIC seconds> <stage>
// to the file the variable names ("-" for standard error), so that a
// benchmark that read the same clock before it started the program can say
// when each stage came. Unset, a mark costs one load of a flag.
#include <string_view>

namespace core {

void boot_trace(std::string_view stage);
// Whether marks are written: a mark whose text costs something to make is
// made only then.
bool boot_trace_on();

}  // namespace core
