/*
 * Encodes fresh random bytes as text; a failed draw goes back to the caller.
 */
#include "main/shell_entry_invoke_key.h"

#include "core/crypto.h"
#include "core/z85.h"

namespace wendle {

core::Result<std::string> draw_invoke_key() {
  // Z85 encodes 4 bytes at a time, so this count must stay a multiple of 4.
  auto bytes = core::random_bytes(16);
  WENDLE_TRY(bytes);
  return core::z85_encode(*bytes);
}

}  // namespace wendle
