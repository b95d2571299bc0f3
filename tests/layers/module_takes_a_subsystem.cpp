// A module that takes a subsystem's function from the program: the
// boundary check must refuse it.
#include <string>

namespace wendle {
std::string notify_only_exception_error();
}

extern "C" std::string probe_subsystem_text() { return wendle::notify_only_exception_error(); }
