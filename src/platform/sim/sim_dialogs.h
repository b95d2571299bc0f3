#pragma once
// Simulated message dialogs: each shown dialog waits until a test answers it;
// the answer is delivered on a thread of its own, as on a real desktop.
#include <functional>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/dialogs.h"

namespace platform::sim {

class SimDialogs final : public Dialogs {
 public:
  ~SimDialogs() override;
  void show_message(MessageDialog dialog, DialogAnswer answer) override;

  // Scripting. The oldest open dialog is answered first.
  std::vector<MessageDialog> open_dialogs() const;
  std::optional<MessageDialog> wait_for_dialog(std::chrono::milliseconds limit);
  // Presses the button with this text; false when no dialog is open or it has
  // no such button.
  bool press(const std::string& button);
  bool close();  // closes without a button
  // Waits until every answer delivered so far has returned and let go of
  // what it held; false when the limit passes first. A test calls it before
  // it tears down what the answers use.
  bool wait_until_answered(std::chrono::milliseconds limit);

  // File choosers, answered oldest first, apart from the message dialogs.
  void show_file(FileDialog dialog, FileDialogAnswer answer) override;
  std::optional<FileDialog> wait_for_file_dialog(std::chrono::milliseconds limit);
  bool choose(std::vector<std::string> paths);  // false when none is open
  bool cancel_file();

 private:
  struct OpenFile {
    FileDialog dialog;
    FileDialogAnswer answer;
  };
  bool answer_file(std::optional<std::vector<std::string>> chosen);

  struct Open {
    MessageDialog dialog;
    DialogAnswer answer;
  };
  void deliver(Open open, std::optional<std::string> pressed);

  // Shared with the workers: an answer that dropped the last owner of these
  // dialogs still reports its end here.
  struct Answers {
    std::mutex mutex;
    std::condition_variable returned;
    std::size_t delivered = 0;
    std::size_t done = 0;
  };

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Open> open_;
  std::deque<OpenFile> open_files_;
  std::size_t shown_ = 0;
  std::shared_ptr<Answers> answers_ = std::make_shared<Answers>();

  // Runs an answer on a worker of its own.
  static void run_answer(const std::shared_ptr<Answers>& answers, std::move_only_function<void()> answer);
};

}  // namespace platform::sim
