#pragma once
// One table of window calls that both backends must answer alike: its rows
// are the window's state and the calling thread, its columns every method of
// `Window`, each reduced to the status it answers.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "platform/shared/application_base.h"
#include "platform/window.h"

namespace platform::contract {

struct WindowCall {
  std::string name;
  std::function<core::Status(Window&)> call;
};

template <class T>
core::Status status_of(const core::Result<T>& result) {
  if (!result) return std::unexpected(result.error());
  return core::ok();
}

inline std::vector<WindowCall> every_window_call() {
  return {
      {"show", [](Window& w) { return w.show(); }},
      {"hide", [](Window& w) { return w.hide(); }},
      {"minimise", [](Window& w) { return w.minimise(); }},
      {"unminimise", [](Window& w) { return w.unminimise(); }},
      {"focus", [](Window& w) { return w.focus(); }},
      {"is_visible", [](Window& w) { return status_of(w.is_visible()); }},
      {"is_minimised", [](Window& w) { return status_of(w.is_minimised()); }},
      {"is_focused", [](Window& w) { return status_of(w.is_focused()); }},
      {"close", [](Window& w) { return w.close(); }},
      {"destroy", [](Window& w) { return w.destroy(); }},
      {"set_position", [](Window& w) { return w.set_position({30, 40}); }},
      {"set_size", [](Window& w) { return w.set_size({120, 80}); }},
      {"frame", [](Window& w) { return status_of(w.frame()); }},
      {"set_ignore_mouse", [](Window& w) { return w.set_ignore_mouse(true); }},
      {"raise_overlay", [](Window& w) { return w.raise_overlay(); }},
      {"set_painted_area", [](Window& w) { return w.set_painted_area(std::vector<Rect>{{{0, 0}, {10, 10}}}); }},
      {"navigate", [](Window& w) { return w.navigate("about:blank"); }},
      {"reload", [](Window& w) { return w.reload(); }},
      {"release_page", [](Window& w) { return w.release_page(); }},
      {"url", [](Window& w) { return status_of(w.url()); }},
      {"evaluate_script", [](Window& w) { return w.evaluate_script("1"); }},
      {"emit", [](Window& w) { return w.emit("contract", core::JsonValue(nullptr)); }},
      {"details", [](Window& w) { return status_of(w.details()); }},
      {"toggle_maximise", [](Window& w) { return w.toggle_maximise(); }},
      {"toggle_devtools", [](Window& w) { return w.toggle_devtools(); }},
  };
}

enum class State { open, hidden, minimised, closed, destroyed, loop_ended, main_thread_busy };
enum class Caller { main_thread, worker };

inline std::string name_of(State s) {
  switch (s) {
    case State::open: return "open";
    case State::hidden: return "hidden";
    case State::minimised: return "minimised";
    case State::closed: return "closed";
    case State::destroyed: return "destroyed";
    case State::loop_ended: return "loop ended";
    case State::main_thread_busy: return "main thread busy";
  }
  return "?";
}

inline std::string name_of(Caller c) { return c == Caller::main_thread ? "main thread" : "worker"; }

inline constexpr const char* kProbe = "probe";
// The bound while the main thread is kept busy past it.
inline constexpr std::chrono::milliseconds kBusyBound{100};

struct Row {
  State state;
  Caller caller;
  // What every call answers.
  std::string answer;
};

inline std::vector<Row> rows() {
  const std::string gone = std::string("window not found: ") + kProbe;
  const std::string ended = std::string(kLoopNotRunningError) + " [loop ended]";
  const std::string busy = fmt::format("{} within {} ms [busy]", kMainThreadBusyError, kBusyBound.count());
  return {
      {State::open, Caller::main_thread, "ok"},
      {State::open, Caller::worker, "ok"},
      {State::hidden, Caller::main_thread, "ok"},
      {State::hidden, Caller::worker, "ok"},
      {State::minimised, Caller::main_thread, "ok"},
      {State::minimised, Caller::worker, "ok"},
      {State::closed, Caller::main_thread, gone},
      {State::closed, Caller::worker, gone},
      {State::destroyed, Caller::main_thread, gone},
      {State::destroyed, Caller::worker, gone},
      {State::loop_ended, Caller::main_thread, ended},
      {State::loop_ended, Caller::worker, ended},
      // A call made on the main thread while it is busy is part of what
      // keeps it busy: it runs at once.
      {State::main_thread_busy, Caller::main_thread, "ok"},
      // Given up, and never run: the window is still open afterwards.
      {State::main_thread_busy, Caller::worker, busy},
  };
}

inline std::string line(State s, Caller c, const std::string& call, const std::string& answer) {
  return name_of(s) + " / " + name_of(c) + " / " + call + ": " + answer;
}

inline std::vector<std::string> expected_lines() {
  std::vector<std::string> out;
  for (const auto& row : rows()) {
    for (const auto& c : every_window_call()) out.push_back(line(row.state, row.caller, c.name, row.answer));
    if (row.state == State::main_thread_busy) out.push_back(line(row.state, row.caller, "afterwards", "open"));
  }
  return out;
}

// Compares what `play` answered with the table row by row: each call whose
// answer differs, or that never answered, fails on its own naming its state,
// thread and call, and so does every line that is no call's answer (a set-up
// that failed, the loop's own end).
inline void expect_table(const std::vector<std::string>& got) {
  // "state / thread / call" and its answer: the first ": " ends the row's
  // name, for an answer may hold one too.
  auto split = [](const std::string& l) {
    const auto at = l.find(": ");
    return at == std::string::npos ? std::pair{l, std::string()} : std::pair{l.substr(0, at), l.substr(at + 2)};
  };
  std::map<std::string, std::string> want;
  std::vector<std::string> order;
  for (const auto& l : expected_lines()) {
    auto [row, answer] = split(l);
    order.push_back(row);
    want.emplace(std::move(row), std::move(answer));
  }
  std::map<std::string, std::vector<std::string>> answered;
  for (const auto& l : got) {
    auto [row, answer] = split(l);
    if (!want.contains(row)) {
      ADD_FAILURE() << "not a call of the table: " << l;
      continue;
    }
    answered[row].push_back(std::move(answer));
  }
  for (const auto& row : order) {
    const auto it = answered.find(row);
    if (it == answered.end()) {
      ADD_FAILURE() << row << ": no answer, want \"" << want[row] << "\"";
      continue;
    }
    if (it->second.size() != 1) {
      ADD_FAILURE() << row << ": answered " << it->second.size() << " times";
      continue;
    }
    EXPECT_EQ(it->second.front(), want[row]) << row;
  }
}

// Plays the whole table on `app`, whose loop has not run yet: a window
// "main" stays open throughout (so that closing the probe never ends the
// loop), the probe is made from `probe` (its label `kProbe`) and brought to
// each row's state before each call, and the loop is run and ended here.
// Answers the lines for `expect_table`.
inline std::vector<std::string> play(const std::shared_ptr<shared::ApplicationBase>& app, WindowDescription main,
                                     WindowDescription probe) {
  std::vector<std::string> got;
  main.label = "main";
  probe.label = kProbe;
  if (auto made = app->create_window(main); !made) return {"main window: " + made.error().text()};
  std::shared_ptr<Window> handle;
  // The text, and the kind where a caller may act on it.
  auto answer = [](const core::Status& s) {
    if (s) return std::string("ok");
    if (s.error().is(core::ErrorKind::loop_ended)) return s.error().text() + " [loop ended]";
    if (s.error().is(core::ErrorKind::busy)) return s.error().text() + " [busy]";
    return s.error().text();
  };
  // On the main thread: the probe in `state`, made anew when gone.
  auto bring_to = [&](State state) -> std::string {
    if (app->window(kProbe) == nullptr) {
      auto made = app->create_window(probe);
      if (!made) return made.error().text();
      handle = *made;
    }
    switch (state) {
      case State::open:
      case State::main_thread_busy:
      case State::loop_ended:
        if (auto s = handle->unminimise(); !s) return s.error().text();
        return answer(handle->show());
      case State::hidden: return answer(handle->hide());
      case State::minimised:
        if (auto s = handle->show(); !s) return s.error().text();
        return answer(handle->minimise());
      case State::closed: return answer(handle->close());
      case State::destroyed: return answer(handle->destroy());
    }
    return "?";
  };
  auto on_main = [&](auto&& f) {
    std::string outcome = "not run";
    auto ran = app->run_on_main([&] { outcome = f(); });
    return ran ? outcome : "main thread: " + ran.error().text();
  };

  bool exit_asked = false;
  std::thread driver;
  auto drive = [&] {
    for (const auto& row : rows()) {
      if (row.state == State::loop_ended) continue;
      const bool gone = row.state == State::closed || row.state == State::destroyed;
      if (gone) {
        if (auto s = on_main([&] { return bring_to(State::open); }); s != "ok") got.push_back("set-up: " + s);
        if (auto s = on_main([&] { return bring_to(row.state); }); s != "ok") got.push_back("set-up: " + s);
      }
      for (const auto& c : every_window_call()) {
        if (!gone) {
          if (auto s = on_main([&] { return bring_to(row.state); }); s != "ok") got.push_back("set-up: " + s);
        }
        std::string out;
        if (row.state == State::main_thread_busy && row.caller == Caller::worker) {
          // The main thread runs a task until the call was answered; what
          // it waits on outlives this frame, for it wakes up after.
          struct Gate {
            std::mutex m;
            std::condition_variable cv;
            bool answered = false;
          };
          auto gate = std::make_shared<Gate>();
          app->set_main_wait_bound(kBusyBound);
          (void)app->post_to_main([gate] {
            std::unique_lock lock(gate->m);
            gate->cv.wait(lock, [&] { return gate->answered; });
          });
          out = answer(c.call(*handle));
          {
            std::lock_guard lock(gate->m);
            gate->answered = true;
          }
          gate->cv.notify_all();
          app->set_main_wait_bound(kMainThreadWaitBound);
        } else if (row.caller == Caller::worker) {
          out = answer(c.call(*handle));
        } else {
          out = on_main([&] { return answer(c.call(*handle)); });
        }
        got.push_back(line(row.state, row.caller, c.name, out));
      }
      if (row.state == State::main_thread_busy) {
        got.push_back(line(row.state, row.caller, "afterwards",
                           on_main([&] { return app->window(kProbe) ? std::string("open") : std::string("gone"); })));
      }
    }
    (void)on_main([&] {
      std::string s = bring_to(State::open);
      exit_asked = true;
      (void)app->request_exit(0);
      return s;
    });
  };
  const int code = app->run([&](RunEvent& event) {
    if (std::holds_alternative<ReadyEvent>(event)) {
      driver = std::thread(drive);
    } else if (auto* exit = std::get_if<ExitRequestedEvent>(&event)) {
      // Only the table's own end, or a guard's code, ends the loop.
      if (!exit_asked && exit->code.value_or(0) == 0) exit->prevent();
    }
  });
  if (driver.joinable()) driver.join();
  if (code != 0) got.push_back(fmt::format("loop ended with {}", code));
  const auto ended = [&](Caller caller) {
    for (const auto& c : every_window_call()) {
      if (caller == Caller::worker) {
        std::string out;
        std::thread([&] { out = answer(c.call(*handle)); }).join();
        got.push_back(line(State::loop_ended, caller, c.name, out));
      } else {
        got.push_back(line(State::loop_ended, caller, c.name, answer(c.call(*handle))));
      }
    }
  };
  // Rows in table order: the loop-ended rows come before the busy ones.
  std::vector<std::string> busy_lines;
  const std::string busy_prefix = name_of(State::main_thread_busy) + " / ";
  std::erase_if(got, [&](const std::string& l) {
    if (!l.starts_with(busy_prefix)) return false;
    busy_lines.push_back(l);
    return true;
  });
  ended(Caller::main_thread);
  ended(Caller::worker);
  got.insert(got.end(), busy_lines.begin(), busy_lines.end());
  return got;
}

}  // namespace platform::contract
