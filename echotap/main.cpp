#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "echotap/arguments.h"
#include "echotap/echotap.h"
#include "echotap/engine_factory.h"

namespace {

void log_line(const std::string& line) {
  const std::string text = "echotap: " + line + "\n";
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// Every path out of the running program passes here; the first one ends
// the process and any other waits until it has.
[[noreturn]] void exit_gate(int status) {
  static std::mutex gate;
  gate.lock();
  // Output goes out with write(2) unbuffered; flushing stdio here would wait
  // on the lock that the standard-input reader holds.
  ::_exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  auto arguments = echotap::Arguments::parse(args);
  if (!arguments) {
    log_line(arguments.error());
    return 2;
  }

  auto choice = echotap::make_engine([](const char* name) { return std::getenv(name); });
  if (!choice) {
    log_line(choice.error());
    return 1;
  }

  // Until the pipes are open the default action of SIGTERM still ends the
  // program, so a parent that gives up on the start is not left waiting.
  auto controller = echotap::Echotap::init(*arguments, *choice->engine, *choice->clock,
                                           echotap::Hooks{log_line, [](int status) { exit_gate(status); }});
  if (!controller) {
    log_line(controller.error());
    return 1;
  }
  echotap::Echotap& voice_io = **controller;

  // Blocked before any thread starts, so every thread inherits the mask and
  // the main thread alone takes them with sigwait.
  sigset_t termination;
  sigemptyset(&termination);
  sigaddset(&termination, SIGINT);
  sigaddset(&termination, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &termination, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  if (auto started = voice_io.start(); !started) {
    voice_io.write_text_frame(echotap::OutputFrameKind::error, started.error());
    log_line("failed to start: " + started.error());
    voice_io.stop_and_exit(1);
  }
  voice_io.start_downstream_reader();
  voice_io.write_text_frame(echotap::OutputFrameKind::diagnostic, "engine-started");
  log_line("engine started; waiting for first capture frame");

  std::thread([&voice_io] {
    pthread_setname_np(pthread_self(), "echotap-stdin");
    std::string line;
    while (std::getline(std::cin, line)) voice_io.handle(line);
    voice_io.stop_and_exit(0);
  }).detach();

  for (;;) {
    int signal_number = 0;
    if (sigwait(&termination, &signal_number) == 0) voice_io.stop_and_exit(0);
  }
}
