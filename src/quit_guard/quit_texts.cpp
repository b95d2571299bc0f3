/*
 * Supplies the words of the quit dialog and of the background notification in English or Chinese.
 */
#include "quit_guard/quit_texts.h"

#include <fmt/format.h>

namespace wendle {

QuitDialogTexts quit_dialog_texts(QuitLanguage language) {
  // The button texts double as identifiers: handle_quit_dialog_result compares the pressed text
  // with them, so the labels within one language must differ.
  if (language == QuitLanguage::English) {
    return {"Quit Tolvane?", "Keep Running in Background", "Stop and Quit", "Cancel"};
  }
  return {"确定要退出 Tolvane 吗？", "后台继续", "停止并退出", "取消"};
}

std::string quit_dialog_message(QuitDialogMessage kind, QuitLanguage language) {
  // run_quit_guard uses UnableToConfirm when it has no answer and so no language, and pairs it
  // with Chinese. Paired with English, this kind would also get the Chinese text below.
  if (language == QuitLanguage::English && kind != QuitDialogMessage::UnableToConfirm) {
    const char* lead = kind == QuitDialogMessage::Running
                           ? "Tasks are currently running."
                           : "Tasks are currently running, and there are scheduled tasks.";
    return fmt::format(
        "{}\n\nKeep Running in Background: Close the window; tasks and scheduled tasks will continue running"
        "\n\nStop and Quit: Stop all tasks (including scheduled tasks) and quit",
        lead);
  }
  const char* lead = kind == QuitDialogMessage::Running                ? "有任务正在运行。"
                     : kind == QuitDialogMessage::RunningWithSchedules ? "有任务正在运行，也有定时任务。"
                                                                       : "无法确认是否有任务在运行。";
  return fmt::format("{}\n\n后台继续：关闭窗口，任务和定时任务照常运行\n\n停止并退出：停止全部任务（含定时任务）并退出", lead);
}

std::string_view background_hint_text(QuitLanguage language) {
  if (language == QuitLanguage::English) {
    return "Tolvane keeps running in the background so your scheduled tasks run. To quit completely, use the menu "
           "bar icon → Quit Completely.";
  }
  return "Tolvane 会在后台继续运行，以便执行定时任务。如需完全退出，请点击菜单栏图标 → 完全退出。";
}

}  // namespace wendle
