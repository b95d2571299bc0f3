/*
 * Moves work onto the thread that iterates GLib's default context. Each queued task sits in an
 * Entry that GLib frees through destroy, while the pending set records which entries may still
 * run. run, destroy and close all remove entries from that set under the mutex, so a task is
 * either run once or dropped.
 */
#include "platform/linux/main_thread.h"

#include <glib.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/application.h"
#include "platform/shared/main_thread_call.h"

namespace platform::linux_gtk {

namespace {
std::atomic<std::thread::id> g_main_thread;
}  // namespace

void mark_current_thread_as_main() { g_main_thread.store(std::this_thread::get_id()); }

bool on_main_thread() { return std::this_thread::get_id() == g_main_thread.load(); }

struct MainLoopQueue::Entry {
  // Keeps the queue and its mutex alive while GLib holds the source, so run and destroy can still
  // lock it.
  std::shared_ptr<MainLoopQueue> owner;
  std::function<void()> fn;
};

std::shared_ptr<MainLoopQueue> MainLoopQueue::create() {
  auto queue = std::shared_ptr<MainLoopQueue>(new MainLoopQueue());
  // Weak, because a strong self-reference would never let the queue die; post turns it into the
  // entry's owner.
  queue->self_ = queue;
  return queue;
}

int MainLoopQueue::run(void* data) {
  auto* entry = static_cast<Entry*>(data);
  std::function<void()> fn;
  {
    std::lock_guard lock(entry->owner->mutex_);
    // Missing from the set means close has already taken the function away.
    if (entry->owner->pending_.erase(entry) == 0) return G_SOURCE_REMOVE;
    fn = std::move(entry->fn);
  }
  // Called with the mutex released, so the task may itself post or close.
  fn();
  return G_SOURCE_REMOVE;
}

void MainLoopQueue::destroy(void* data) {
  auto* entry = static_cast<Entry*>(data);
  {
    std::lock_guard lock(entry->owner->mutex_);
    entry->owner->pending_.erase(entry);
  }
  // Outside the lock's scope: the entry may hold the last reference to the queue, and so to the
  // mutex.
  delete entry;
}

core::Status MainLoopQueue::post(std::function<void()> fn) {
  std::lock_guard lock(mutex_);
  if (closed_) return core::fail(core::ErrorKind::loop_ended, std::string(kLoopNotRunningError));
  auto* entry = new Entry{self_.lock(), std::move(fn)};
  pending_.insert(entry);
  g_idle_add_full(G_PRIORITY_DEFAULT, &MainLoopQueue::run, entry, &MainLoopQueue::destroy);
  return core::ok();
}

void MainLoopQueue::close() {
  std::vector<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    for (Entry* entry : pending_) dropped.push_back(std::move(entry->fn));
    pending_.clear();
  }
  // Destroyed outside the lock: a capture's destructor may post again.
  dropped.clear();
}

core::Status MainThread::run(std::function<void()> task) const {
  if (is_current && is_current()) {
    task();
    return core::ok();
  }
  return shared::wait_on_main(post, std::move(task), bound);
}

MainThread glib_main_thread() {
  // Without an application, the first thread to ask is the main one.
  std::thread::id none;
  g_main_thread.compare_exchange_strong(none, std::this_thread::get_id());
  MainThread m;
  m.is_current = [] { return on_main_thread(); };
  m.post = [queue = MainLoopQueue::create()](std::function<void()> task) -> core::Status {
    // While no loop holds the context (the notify-only mode runs none), the
    // task runs here at once, as GLib's own invoke does; else it is queued.
    if (g_main_context_acquire(nullptr)) {
      task();
      g_main_context_release(nullptr);
      return core::ok();
    }
    return queue->post(std::move(task));
  };
  return m;
}

}  // namespace platform::linux_gtk
