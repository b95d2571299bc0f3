#include "platform/linux/main_thread.h"

#include <glib.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace platform::linux_gtk {

core::Status MainThread::run(std::function<void()> task) const {
  if (is_current && is_current()) {
    task();
    return core::ok();
  }
  if (call) return call(std::move(task));
  struct Done {
    std::mutex mutex;
    std::condition_variable cv;
    bool finished = false;
  };
  auto done = std::make_shared<Done>();
  // The finish mark runs on destruction too, so a task dropped unrun (the
  // loop went away) still releases the waiter.
  struct Mark {
    explicit Mark(std::shared_ptr<Done> d) : done(std::move(d)) {}
    Mark(const Mark&) = delete;
    Mark& operator=(const Mark&) = delete;
    std::shared_ptr<Done> done;
    ~Mark() {
      {
        std::lock_guard lock(done->mutex);
        done->finished = true;
      }
      done->cv.notify_all();
    }
  };
  auto ran = std::make_shared<bool>(false);
  auto mark = std::make_shared<Mark>(done);
  auto s = post([task = std::move(task), mark = std::move(mark), ran]() mutable {
    task();
    *ran = true;
    mark.reset();
  });
  if (!s) return s;
  std::unique_lock lock(done->mutex);
  done->cv.wait(lock, [&] { return done->finished; });
  if (!*ran) return core::fail("event loop is not running");
  return core::ok();
}

MainThread glib_main_thread() {
  const std::thread::id main = std::this_thread::get_id();
  MainThread m;
  m.is_current = [main] { return std::this_thread::get_id() == main; };
  m.post = [](std::function<void()> task) -> core::Status {
    auto* boxed = new std::function<void()>(std::move(task));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    return core::ok();
  };
  return m;
}

}  // namespace platform::linux_gtk
