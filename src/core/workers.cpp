/*
 * Owns worker threads from start to join, and runs delayed actions on one of them. A worker is
 * listed as running until its body has ended, then hands its own thread handle to a finished list,
 * from which a later start, join, reap or shutdown joins it. Timers share a single worker, started
 * by the first one. One mutex guards all these lists; thread joins, stop hooks and timer actions
 * happen outside it. Shutdown refuses new work, asks the workers to stop in two groups and
 * detaches those that outlast its bound.
 */
#include "core/workers.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <iostream>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/thread_name.h"

namespace core {

// One worker's stop flag, shared by its entry, its thread and its tokens, so each can outlive the
// others. The flag changes under the mutex, so a sleeper between its check and its wait cannot
// miss the wake.
struct WorkerStop {
  std::mutex mutex;
  std::condition_variable wake;
  bool stop = false;

  void request() {
    {
      std::lock_guard lock(mutex);
      stop = true;
    }
    wake.notify_all();
  }
  bool requested() {
    std::lock_guard lock(mutex);
    return stop;
  }
};

namespace {
// The running worker's stop, as a plain pointer to what run_worker holds: a
// thread-local with a destructor is registered, at its first use, under the
// dynamic loader's lock, which a library being loaded holds meanwhile (the
// program's toolkit module, for tens of milliseconds), and would hold the
// worker's start up that long.
thread_local const std::shared_ptr<WorkerStop>* t_current_stop = nullptr;
}  // namespace

// A token without a stop, as on a thread that is not a worker, never reports one.
bool StopToken::stop_requested() const { return stop_ && stop_->requested(); }

// True when the whole time passed, false when a stop came.
bool StopToken::sleep_for(Clock& clock, Clock::Duration d) const {
  if (!stop_) {
    clock.sleep_for(d);
    return true;
  }
  if (clock.runs_in_real_time()) {
    std::unique_lock lock(stop_->mutex);
    // wait_for answers the predicate's last value, so the negation is true only for a full sleep;
    // a stop requested earlier returns false at once.
    return !stop_->wake.wait_for(lock, d, [&] { return stop_->stop; });
  }
  // A clock that does not run in real time cannot be interrupted through the condition variable,
  // so the stop is looked at before and after the sleep.
  if (stop_->requested()) return false;
  clock.sleep_for(d);
  return !stop_->requested();
}

StopToken current_stop_token() { return t_current_stop ? StopToken(*t_current_stop) : StopToken(); }

bool sleep_unless_stopped(Clock& clock, Clock::Duration d) { return current_stop_token().sleep_for(clock, d); }

// Held by shared pointer in each worker thread as well, so a thread detached at shutdown can still
// record its end after the Workers object is gone.
struct Workers::Shared {
  struct Entry {
    std::uint64_t id = 0;
    std::string name;
    std::shared_ptr<WorkerStop> stop;
    WorkerOptions options;
    std::thread thread;
  };
  struct Timer {
    TimerId id = 0;
    std::string name;
    std::shared_ptr<Clock> clock;
    Clock::TimePoint due;
    std::function<void()> action;
  };

  mutable std::mutex mutex;
  std::condition_variable ended;
  std::list<Entry> running;
  // Ended, not yet joined; and taken by a joiner that has not finished.
  std::vector<std::pair<std::uint64_t, std::thread>> finished;
  // Ids whose handles take_finished gave out and join_all has not yet joined; join waits on them.
  std::vector<std::uint64_t> joining;
  std::uint64_t next_id = 1;
  bool stopping = false;
  bool shut_down = false;

  std::condition_variable timers_changed;
  std::vector<Timer> timers;
  // True once a call to `after` has claimed the start of the timer thread; goes back to false only
  // when that start fails.
  bool timer_thread = false;
  // Starts at 1 because `after` returns 0 for a refused timer.
  TimerId next_timer = 1;

  std::vector<std::pair<std::uint64_t, std::thread>> take_finished() {
    std::vector<std::pair<std::uint64_t, std::thread>> out;
    out.swap(finished);
    for (const auto& f : out) joining.push_back(f.first);
    return out;
  }
  bool running_id(std::uint64_t id) const {
    return std::any_of(running.begin(), running.end(), [&](const auto& e) { return e.id == id; });
  }
  bool joining_id(std::uint64_t id) const { return std::find(joining.begin(), joining.end(), id) != joining.end(); }
};

namespace {

// Call without the shared mutex: it is taken here once the joins are done, to strike the ids off
// `joining` and wake those waiting for them.
void join_all(const std::shared_ptr<Workers::Shared>& shared, std::vector<std::pair<std::uint64_t, std::thread>>& threads) {
  if (threads.empty()) return;
  for (auto& t : threads)
    if (t.second.joinable()) t.second.join();
  {
    std::lock_guard lock(shared->mutex);
    for (const auto& t : threads) std::erase(shared->joining, t.first);
  }
  shared->ended.notify_all();
}

// The outermost frame of a worker thread. Exceptions stop here, since one leaving a thread's
// function would terminate the process.
void run_worker(const std::shared_ptr<Workers::Shared>& shared, std::uint64_t id, const std::string& name,
                const std::shared_ptr<WorkerStop>& stop, Workers::Body& body) {
  set_current_thread_name(name);
  // Points at the shared pointer held by the thread's own callable, which outlives the body;
  // cleared below before that goes away.
  t_current_stop = &stop;
  try {
    body(current_stop_token());
  } catch (const std::exception& e) {
    std::cerr << name << ": worker ended by an exception: " << e.what() << '\n';
  } catch (...) {
    std::cerr << name << ": worker ended by an exception\n";
  }
  // What the body holds is let go while the worker still counts as running,
  // so the shutdown's bound covers those destructors too.
  body = nullptr;
  t_current_stop = nullptr;
  std::lock_guard lock(shared->mutex);
  auto it = std::find_if(shared->running.begin(), shared->running.end(), [&](const auto& e) { return e.id == id; });
  if (it != shared->running.end()) {
    // A thread cannot join itself, so its handle is left for another thread to join.
    shared->finished.emplace_back(id, std::move(it->thread));
    shared->running.erase(it);
  }
  shared->ended.notify_all();
}

// Holds the mutex except while an action runs or a clock that is not real time sleeps. After every
// wait it starts over, so a new, cancelled or nearer timer is taken into account and a spurious
// wake does no harm.
void run_timers(const std::shared_ptr<Workers::Shared>& shared) {
  std::unique_lock lock(shared->mutex);
  for (;;) {
    if (shared->stopping) return;
    if (shared->timers.empty()) {
      shared->timers_changed.wait(lock);
      continue;
    }
    // The timer nearest its time, each on its own clock; ties go in order.
    std::size_t next = 0;
    Clock::Duration next_left = Clock::Duration::max();
    for (std::size_t i = 0; i < shared->timers.size(); ++i) {
      const auto& t = shared->timers[i];
      // Due times of different clocks cannot be compared, the time left can: due 130 on a clock at
      // 100 leaves 30, due 20 on one at 5 leaves 15 and goes first.
      const auto left = t.due - t.clock->now();
      if (left < next_left) {
        next = i;
        next_left = left;
      }
    }
    if (next_left <= Clock::Duration::zero()) {
      auto timer = std::move(shared->timers[next]);
      // Removed before it runs, so it fires once and `cancel` no longer finds it.
      shared->timers.erase(shared->timers.begin() + static_cast<std::ptrdiff_t>(next));
      // Unlocked so that the action may itself call `after` or `cancel`. Actions run one after
      // another: a slow one delays the timers behind it.
      lock.unlock();
      try {
        timer.action();
      } catch (const std::exception& e) {
        std::cerr << timer.name << ": timer ended by an exception: " << e.what() << '\n';
      } catch (...) {
        std::cerr << timer.name << ": timer ended by an exception\n";
      }
      lock.lock();
      continue;
    }
    // Held here: the timer may be dropped while the thread waits on its clock.
    std::shared_ptr<Clock> clock = shared->timers[next].clock;
    if (clock->runs_in_real_time()) {
      shared->timers_changed.wait_for(lock, next_left);
    } else {
      // A test's clock passes the time its own way.
      lock.unlock();
      clock->sleep_for(next_left);
      lock.lock();
    }
  }
}

}  // namespace

Workers::Workers() : shared_(std::make_shared<Shared>()) {}

Workers::~Workers() { (void)shutdown(std::chrono::seconds(10)); }

Result<Workers::WorkerId> Workers::start(std::string name, Body body, WorkerOptions options) {
  std::vector<std::pair<std::uint64_t, std::thread>> finished;
  Result<WorkerId> status;
  {
    std::lock_guard lock(shared_->mutex);
    // Each start also collects threads that ended earlier, so finished handles do not pile up
    // while workers come and go.
    finished = shared_->take_finished();
    if (shared_->stopping) {
      status = fail(ErrorKind::late, "{}: not started, the shell is shutting down", name);
    } else {
      auto& entry = shared_->running.emplace_back();
      entry.id = shared_->next_id++;
      entry.name = name;
      entry.stop = std::make_shared<WorkerStop>();
      entry.options = std::move(options);
      status = entry.id;
      try {
        // The thread finds its entry under this lock, so it waits for the
        // handle to be stored.
        entry.thread = std::thread([shared = shared_, id = entry.id, name, stop = entry.stop,
                                    body = std::move(body)]() mutable { run_worker(shared, id, name, stop, body); });
      } catch (const std::system_error& e) {
        // The lock is still held, so the last entry is the one added above.
        shared_->running.pop_back();
        status = fail("{}: thread could not start: {}", name, e.what());
      }
    }
  }
  join_all(shared_, finished);
  return status;
}

// False when the worker still runs after `bound`. An id that was never given out, or was joined
// long ago, is in none of the lists and answers true at once.
bool Workers::join(WorkerId id, std::chrono::milliseconds bound) {
  std::thread thread;
  {
    std::unique_lock lock(shared_->mutex);
    if (!shared_->ended.wait_for(lock, bound, [&] { return !shared_->running_id(id); })) return false;
    auto& finished = shared_->finished;
    auto it = std::find_if(finished.begin(), finished.end(), [&](const auto& f) { return f.first == id; });
    if (it == finished.end()) {
      // Another caller joins it: wait for that.
      return shared_->ended.wait_for(lock, bound, [&] { return !shared_->joining_id(id); });
    }
    thread = std::move(it->second);
    finished.erase(it);
  }
  if (thread.joinable()) thread.join();
  return true;
}

Result<Workers::WorkerId> Workers::start(std::string name, std::move_only_function<void()> body, WorkerOptions options) {
  // The body takes no token, but can still reach it through current_stop_token().
  return start(std::move(name), Body([body = std::move(body)](const StopToken&) mutable { body(); }),
               std::move(options));
}

bool run_detached(std::string name, std::move_only_function<void()> work, Workers& owner) {
  // The id is dropped: the ended thread is joined by a later start, reap or shutdown.
  return owner.start(std::move(name), std::move(work)).has_value();
}

Workers::TimerId Workers::after(std::string name, std::shared_ptr<Clock> clock, Clock::Duration delay,
                                std::function<void()> action) {
  // The real clock is not owned here, hence the deleter that does nothing.
  if (!clock) clock = std::shared_ptr<Clock>(&real_clock(), [](Clock*) {});
  bool start_thread = false;
  TimerId id = 0;
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->stopping) return 0;
    id = shared_->next_timer++;
    // Read before `clock` is moved into the timer on the next line.
    const auto due = clock->now() + delay;
    shared_->timers.push_back(Shared::Timer{id, std::move(name), std::move(clock), due, std::move(action)});
    // The exchange lets just one of several concurrent callers start the thread. The start itself
    // waits until the mutex is released, as it locks it again.
    start_thread = !std::exchange(shared_->timer_thread, true);
  }
  shared_->timers_changed.notify_all();
  if (start_thread) {
    // The hook is stored inside Shared; a strong pointer there would keep Shared alive through
    // itself.
    std::weak_ptr<Shared> weak = shared_;
    WorkerOptions options;
    options.on_stop = [weak] {
      // Taking and releasing the mutex before the notify makes sure the timer thread is either
      // waiting, and is woken, or has yet to check `stopping`.
      if (auto shared = weak.lock()) {
        { std::lock_guard lock(shared->mutex); }
        shared->timers_changed.notify_all();
      }
    };
    auto started = start("timers", [shared = shared_] { run_timers(shared); }, std::move(options));
    if (!started) {
      std::cerr << started.error() << '\n';
      std::lock_guard lock(shared_->mutex);
      // Lets the next call to `after` try to start the thread again.
      shared_->timer_thread = false;
    }
  }
  return id;
}

// False also when the action has already begun: this does not wait for it to end.
bool Workers::cancel(TimerId id) {
  std::lock_guard lock(shared_->mutex);
  auto& timers = shared_->timers;
  auto it = std::find_if(timers.begin(), timers.end(), [&](const auto& t) { return t.id == id; });
  if (it == timers.end()) return false;
  timers.erase(it);
  return true;
}

// Workers marked `last` are asked to stop only after the wait for the others, so they still serve
// while those finish.
ShutdownReport Workers::shutdown(std::chrono::milliseconds bound) {
  ShutdownReport report;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  std::vector<std::string> names;

  // Stops one group of workers and waits for it until `until`.
  auto stop_group = [&](bool last, std::chrono::steady_clock::time_point until) {
    std::vector<std::function<void()>> wakes;
    std::vector<std::uint64_t> ids;
    {
      std::lock_guard lock(shared_->mutex);
      for (auto& entry : shared_->running) {
        if (entry.options.last != last) continue;
        ids.push_back(entry.id);
        entry.stop->request();
        if (entry.options.on_stop) wakes.push_back(entry.options.on_stop);
      }
    }
    // Called without the mutex, because a hook may lock it, as the timers' hook does.
    for (auto& wake : wakes) wake();
    std::unique_lock lock(shared_->mutex);
    // Waits only for the ids collected above, so workers of the other group do not hold it up.
    shared_->ended.wait_until(lock, until, [&] {
      return std::none_of(shared_->running.begin(), shared_->running.end(), [&](const auto& e) {
        return std::find(ids.begin(), ids.end(), e.id) != ids.end();
      });
    });
  };

  {
    std::lock_guard lock(shared_->mutex);
    // A later call, such as the destructor's, does nothing and returns an empty report.
    if (shared_->shut_down) return report;
    shared_->shut_down = true;
    shared_->stopping = true;
    for (const auto& entry : shared_->running) names.push_back(entry.name);
    // Pending timers are dropped without running.
    shared_->timers.clear();
  }
  shared_->timers_changed.notify_all();
  stop_group(false, deadline);
  // The last group gets at least a quarter of the bound, even past the deadline. With 10 s: if the
  // others took all of it, this waits until 12.5 s; if they took 2 s, until 10 s.
  stop_group(true, std::max(deadline, std::chrono::steady_clock::now() + bound / 4));

  std::vector<std::pair<std::uint64_t, std::thread>> finished;
  {
    std::lock_guard lock(shared_->mutex);
    finished = shared_->take_finished();
    for (auto& entry : shared_->running) {
      report.left.push_back(entry.name);
      // Left to the exit watchdog; its own record ends with it.
      if (entry.thread.joinable()) entry.thread.detach();
    }
  }
  join_all(shared_, finished);
  for (auto& name : names)
    if (std::find(report.left.begin(), report.left.end(), name) == report.left.end()) report.joined.push_back(name);
  return report;
}

bool Workers::stopping() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->stopping;
}

std::vector<std::string> Workers::running() const {
  std::lock_guard lock(shared_->mutex);
  std::vector<std::string> out;
  for (const auto& entry : shared_->running) out.push_back(entry.name);
  return out;
}

std::size_t Workers::pending_timers() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->timers.size();
}

// Joins only threads that have already ended their work; running ones are neither stopped nor
// waited for.
void Workers::reap() {
  std::vector<std::pair<std::uint64_t, std::thread>> finished;
  {
    std::lock_guard lock(shared_->mutex);
    finished = shared_->take_finished();
  }
  join_all(shared_, finished);
}

// Created on first use and never deleted, so threads still running at process exit find it alive.
// Its destructor, and the shutdown in it, therefore never runs; exit only reaps.
Workers& workers() {
  static auto* owner = [] {
    auto* made = new Workers();
    std::atexit([] { workers().reap(); });
    return made;
  }();
  return *owner;
}

}  // namespace core
