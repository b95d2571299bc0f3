#include "native_desktop/activity_store_event.h"

namespace wendle::native_desktop {

std::string write_desktop_activity_event_json(const DesktopActivityEvent& event) {
  return core::write_json(event).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

core::Result<DesktopActivityEvent> read_desktop_activity_event(std::string_view json_text) {
  return core::read_json_text<DesktopActivityEvent>(json_text);
}

}  // namespace wendle::native_desktop
