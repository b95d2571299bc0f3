// The simulated application and the life of its loop: the main thread is
// the one that made it, tasks queue for it, a test drives the loop step by
// step or runs it, and every call is recorded with its scripted failure.
#include "platform/sim/sim_application.h"

namespace platform::sim {

// ---- SimApplication

SimApplication::SimApplication() : main_thread_(std::this_thread::get_id()) {
  monitors_.push_back(Monitor{"sim-0", Rect{{0, 0}, {1920, 1080}}, Rect{{0, 0}, {1920, 1050}}, 1.0, true});
}

std::shared_ptr<SimApplication> SimApplication::create() {
  return std::shared_ptr<SimApplication>(new SimApplication());
}

bool SimApplication::on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

core::Status SimApplication::post_to_main(std::function<void()> task) {
  if (loop_state() == LoopState::ended) return core::fail(core::ErrorKind::loop_ended, std::string(kLoopNotRunningError));
  {
    std::lock_guard lock(queue_mutex_);
    // Asked again under the queue lock, because `ended_` is set in the same locked step that
    // empties the queue. A task is therefore either queued in time to be dropped with the rest, or
    // refused here; none can slip in afterwards and stay.
    if (ended_) return core::fail(core::ErrorKind::loop_ended, std::string(kLoopNotRunningError));
    queue_.push_back(std::move(task));
  }
  queue_cv_.notify_all();
  return core::ok();
}

// Expects `lock` held and hands it back held. In between the task runs unlocked, so it may post
// further tasks or quit the loop.
bool SimApplication::run_one_task(std::unique_lock<std::mutex>& lock) {
  if (queue_.empty()) return false;
  auto task = std::move(queue_.front());
  queue_.pop_front();
  lock.unlock();
  task();
  // Destroys the captures while still unlocked, since their destructors may run code that needs
  // the queue.
  task = nullptr;
  lock.lock();
  return true;
}

void SimApplication::run_loop() {
  std::unique_lock lock(queue_mutex_);
  while (!quit_) {
    queue_cv_.wait(lock, [&] { return quit_ || !queue_.empty(); });
    // Quitting wins over waiting tasks: what is still queued then stays there for `run` to drop.
    if (!quit_) run_one_task(lock);
  }
}

void SimApplication::quit_loop() {
  {
    std::lock_guard lock(queue_mutex_);
    quit_ = true;
  }
  queue_cv_.notify_all();
}

// Only notes that a restart was asked for; no process is started.
void SimApplication::restart_process() {
  std::lock_guard lock(queue_mutex_);
  restarted_ = true;
}

int SimApplication::run(RunEventHandler handler) {
  const int code = ApplicationBase::run(std::move(handler));
  // Declared outside the locked block, so the tasks are destroyed after the lock is released.
  // Destroying an unrun task can answer a caller waiting for it, as `wait_on_main` relies on.
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(queue_mutex_);
    ended_ = true;
    exit_code_ = code;
    dropped.swap(queue_);
  }
  return code;
}

// Begins the loop without blocking; from here the test drives it through `drain` or `run_until`,
// on the main thread.
void SimApplication::start(RunEventHandler handler) { begin_loop(std::move(handler)); }

// Runs tasks until the queue is empty or the loop was told to quit, including tasks queued
// meanwhile, and returns how many ran. Once quitting, it also does the closing work that `run`
// does for a blocking loop.
std::size_t SimApplication::drain() {
  std::size_t count = 0;
  std::unique_lock lock(queue_mutex_);
  while (!quit_ && run_one_task(lock)) ++count;
  // True once at most: the loop must have been started and not yet closed. `end_loop` is then
  // called unlocked, as it may lead back into code that takes the queue lock.
  const bool finish = quit_ && !ended_ && loop_state() == LoopState::running;
  lock.unlock();
  if (finish) {
    const int code = end_loop();
    std::deque<std::function<void()>> dropped;
    // Taken after `dropped` is declared, so it is released before the dropped tasks are destroyed.
    std::lock_guard relock(queue_mutex_);
    ended_ = true;
    exit_code_ = code;
    dropped.swap(queue_);
  }
  return count;
}

bool SimApplication::run_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    // Tasks run before the first look at `done`, so even a limit of zero gives queued work one
    // chance.
    drain();
    if (done()) return true;
    std::unique_lock lock(queue_mutex_);
    if (ended_) return done();
    if (std::chrono::steady_clock::now() >= deadline) return done();
    // `done` may turn on another thread's work without any task: look again
    // every few milliseconds.
    const auto slice = std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(5));
    queue_cv_.wait_until(lock, slice, [&] { return !queue_.empty() || quit_; });
  }
}

bool SimApplication::loop_ended() const {
  std::lock_guard lock(queue_mutex_);
  return ended_ || loop_state() == LoopState::ended;
}

std::optional<int> SimApplication::exit_code() const {
  std::lock_guard lock(queue_mutex_);
  return exit_code_;
}

bool SimApplication::restarted() const {
  std::lock_guard lock(queue_mutex_);
  return restarted_;
}

void SimApplication::record(std::string target, std::string op, nlohmann::json args) {
  std::lock_guard lock(state_mutex_);
  calls_.push_back(SimCall{std::move(target), std::move(op), std::move(args)});
}

std::optional<std::string> SimApplication::scripted_failure(const std::string& op, const std::string& target) const {
  std::lock_guard lock(state_mutex_);
  // The exact target goes before the wildcard: with failures for both "main" and "*", a call on
  // "main" gets its own text and other targets get the general one. A failure is not used up; it
  // lasts until `clear_failures`.
  for (const auto& t : {target, std::string("*")}) {
    if (auto it = failures_.find({op, t}); it != failures_.end()) return it->second;
  }
  return std::nullopt;
}

std::vector<SimCall> SimApplication::calls() const {
  std::lock_guard lock(state_mutex_);
  return calls_;
}

std::vector<SimCall> SimApplication::calls(std::string_view op) const {
  std::lock_guard lock(state_mutex_);
  std::vector<SimCall> out;
  for (const auto& call : calls_) {
    if (call.op == op) out.push_back(call);
  }
  return out;
}

void SimApplication::clear_calls() {
  std::lock_guard lock(state_mutex_);
  calls_.clear();
}

std::optional<SimWindowState> SimApplication::window_state(std::string_view label) const {
  std::lock_guard lock(state_mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second;
}

void SimApplication::fail_operation(std::string op, std::string target, std::string error) {
  std::lock_guard lock(state_mutex_);
  failures_[{std::move(op), std::move(target)}] = std::move(error);
}

void SimApplication::before_next_operation(std::string op, std::string target, std::function<void()> before) {
  std::lock_guard lock(before_mutex_);
  // One hook per operation and target; a second one set before the first has run replaces it.
  // Unlike failures, "*" is no wildcard here.
  before_[{std::move(op), std::move(target)}] = std::move(before);
}

void SimApplication::run_before(const std::string& op, const std::string& target) {
  std::function<void()> before;
  {
    std::lock_guard lock(before_mutex_);
    auto it = before_.find({op, target});
    if (it == before_.end()) return;
    before = std::move(it->second);
    // Removed before it runs, so it fires once and may set itself up again from inside.
    before_.erase(it);
  }
  // Unlocked: it may call back into the application.
  before();
}

void SimApplication::clear_failures() {
  std::lock_guard lock(state_mutex_);
  failures_.clear();
}

void SimApplication::set_monitors(std::vector<Monitor> monitors) {
  std::lock_guard lock(state_mutex_);
  monitors_ = std::move(monitors);
}

void SimApplication::set_pointer_position(Point position) {
  std::lock_guard lock(state_mutex_);
  pointer_ = position;
}

// Hops to the main thread, where run events must be dispatched, and discards the outcome, so a
// refusal is not reported to the test.
void SimApplication::play_menu_item(std::string id) {
  (void)run_on_main([this, id] {
    RunEvent event = MenuItemEvent{id};
    dispatch_run_event(event);
  });
}

}  // namespace platform::sim
