/*
 * Names the calling thread, copying at most 15 bytes so that the buffer stays zero-terminated.
 */
#include "core/thread_name.h"

#include <pthread.h>

#include <algorithm>

namespace core {

void set_current_thread_name(std::string_view name) {
  char buf[16] = {0};
  name.copy(buf, std::min<std::size_t>(name.size(), 15));
  ::pthread_setname_np(::pthread_self(), buf);
}

}  // namespace core
