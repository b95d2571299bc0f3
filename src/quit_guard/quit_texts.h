#pragma once
// The words of the quit dialog and of the background hint, in English and
// Chinese.
#include <string>
#include <string_view>

#include "quit_guard/guard_answer.h"

namespace wendle {

struct QuitDialogTexts {
  std::string title;
  std::string keep_running;   // first button
  std::string stop_and_quit;  // second button
  std::string cancel;
};

QuitDialogTexts quit_dialog_texts(QuitLanguage language);

enum class QuitDialogMessage { Running, RunningWithSchedules, UnableToConfirm };

// Three paragraphs separated by blank lines. The unable-to-confirm message
// exists in Chinese only.
std::string quit_dialog_message(QuitDialogMessage kind, QuitLanguage language);

std::string_view background_hint_text(QuitLanguage language);

}  // namespace wendle
