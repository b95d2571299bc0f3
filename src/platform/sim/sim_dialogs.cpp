/*
 * Keeps message and file dialogs in two first-in, first-out queues until a test answers the front
 * one. Answering removes the entry under the lock, counts it as delivered, and runs its callback
 * on a detached worker, which counts it as done. Waiting for answers means waiting until the two
 * counts match. Those counts live in a shared block that each worker also holds, so a worker can
 * outlast the dialogs object.
 */
#include "platform/sim/sim_dialogs.h"

#include "core/workers.h"

namespace platform::sim {

namespace {

// Set on the thread that runs an answer.
thread_local bool t_answering = false;

}  // namespace

// A late answer is dropped, and counted as returned all the same.
void SimDialogs::run_answer(const std::shared_ptr<Answers>& answers, std::move_only_function<void()> answer) {
  const bool started = core::run_detached("dialog-answer", [answers, answer = std::move(answer)]() mutable {
    t_answering = true;
    answer();
    // Destroys the callback and what it owns before the count goes up, so a waiter never resumes
    // while they are still alive. This may end the dialogs object itself, which is why t_answering
    // is still set.
    answer = nullptr;
    {
      std::lock_guard lock(answers->mutex);
      ++answers->done;
    }
    answers->returned.notify_all();
  });
  // With no worker the callback never runs, but the count below must still rise or waiters would
  // sit out their whole limit.
  if (started) return;
  {
    std::lock_guard lock(answers->mutex);
    ++answers->done;
  }
  answers->returned.notify_all();
}

// Dialogs still open are discarded without their callbacks being called; only answers already
// delivered are waited for.
SimDialogs::~SimDialogs() {
  // An answer that dropped the last owner ends these dialogs on its own
  // worker, which cannot wait for itself.
  if (t_answering) return;
  (void)wait_until_answered(std::chrono::seconds(10));
}

void SimDialogs::show_message(MessageDialog dialog, DialogAnswer answer) {
  if (dialog.affirmative.empty()) dialog.affirmative = "OK";
  {
    std::lock_guard lock(mutex_);
    open_.push_back(Open{std::move(dialog), std::move(answer)});
    ++shown_;
  }
  // Waiters for message and file dialogs share this condition variable, so all are woken and each
  // checks its own queue.
  changed_.notify_all();
}

std::vector<MessageDialog> SimDialogs::open_dialogs() const {
  std::lock_guard lock(mutex_);
  std::vector<MessageDialog> out;
  for (const auto& o : open_) out.push_back(o.dialog);
  return out;
}

std::optional<MessageDialog> SimDialogs::wait_for_dialog(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  if (!changed_.wait_for(lock, limit, [&] { return !open_.empty(); })) return std::nullopt;
  return open_.front().dialog;
}

bool SimDialogs::press(const std::string& button) {
  Open open;
  {
    std::lock_guard lock(mutex_);
    if (open_.empty()) return false;
    const MessageDialog& d = open_.front().dialog;
    const bool known = button == d.affirmative || (d.negative && button == *d.negative) ||
                       (d.cancel && button == *d.cancel);
    // An unknown label leaves the dialog open: with only "Save" and "Cancel" offered, pressing
    // "OK" returns false and "Save" still works afterwards.
    if (!known) return false;
    open = std::move(open_.front());
    open_.pop_front();
  }
  deliver(std::move(open), button);
  return true;
}

bool SimDialogs::close() {
  Open open;
  {
    std::lock_guard lock(mutex_);
    if (open_.empty()) return false;
    open = std::move(open_.front());
    open_.pop_front();
  }
  // No value means closed without a button, unlike pressing the cancel button, which delivers its
  // text.
  deliver(std::move(open), std::nullopt);
  return true;
}

void SimDialogs::show_file(FileDialog dialog, FileDialogAnswer answer) {
  {
    std::lock_guard lock(mutex_);
    open_files_.push_back(OpenFile{std::move(dialog), std::move(answer)});
  }
  changed_.notify_all();
}

std::optional<FileDialog> SimDialogs::wait_for_file_dialog(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  if (!changed_.wait_for(lock, limit, [&] { return !open_files_.empty(); })) return std::nullopt;
  return open_files_.front().dialog;
}

// An empty list still arrives as a choice of zero files; only cancel_file delivers no value.
bool SimDialogs::choose(std::vector<std::string> paths) { return answer_file(std::move(paths)); }

bool SimDialogs::cancel_file() { return answer_file(std::nullopt); }

bool SimDialogs::answer_file(std::optional<std::vector<std::string>> chosen) {
  OpenFile open;
  {
    std::lock_guard lock(mutex_);
    if (open_files_.empty()) return false;
    open = std::move(open_files_.front());
    open_files_.pop_front();
  }
  {
    std::lock_guard lock(answers_->mutex);
    // Counted before the worker starts, so a waiter sees 1 delivered against 0 done, not an early
    // match.
    ++answers_->delivered;
  }
  run_answer(answers_, [answer = std::move(open.answer), chosen = std::move(chosen)]() mutable {
    if (answer) answer(std::move(chosen));
  });
  return true;
}

bool SimDialogs::wait_until_answered(std::chrono::milliseconds limit) {
  std::unique_lock lock(answers_->mutex);
  // True at once when nothing was delivered (0 equals 0); dialogs still open do not count.
  return answers_->returned.wait_for(lock, limit, [&] { return answers_->done == answers_->delivered; });
}

void SimDialogs::deliver(Open open, std::optional<std::string> pressed) {
  {
    std::lock_guard lock(answers_->mutex);
    ++answers_->delivered;
  }
  run_answer(answers_, [answer = std::move(open.answer), pressed = std::move(pressed)]() mutable {
    if (answer) answer(std::move(pressed));
  });
}

}  // namespace platform::sim
