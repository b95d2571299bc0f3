#include "platform/dialogs.h"

#include <future>
#include <memory>

namespace platform {

std::optional<std::string> Dialogs::run_message(MessageDialog dialog) {
  auto answered = std::make_shared<std::promise<std::optional<std::string>>>();
  auto future = answered->get_future();
  show_message(std::move(dialog), [answered](std::optional<std::string> pressed) {
    answered->set_value(std::move(pressed));
  });
  try {
    return future.get();
  } catch (const std::future_error&) {
    // The backend dropped the dialog without answering: as closed.
    return std::nullopt;
  }
}

void Dialogs::show_file(FileDialog /*dialog*/, FileDialogAnswer answer) {
  if (answer) answer(std::nullopt);
}

}  // namespace platform
