// The Linux services that need no display.
#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>

#include <future>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/env.h"
#include "core/fd.h"
#include "core/program_paths.h"
#include "platform/linux/desktop_services.h"
#include "platform/linux/notifications_libnotify.h"
#include "platform/linux/opener_xdg.h"
#include "platform/linux/permission_checks_linux.h"
#include "platform/linux/permission_probes_linux.h"
#include "platform/linux/single_instance_socket.h"
#include "platform/linux/tray_glyph.h"
#include "tests/platform/services/private_bus.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace platform;
using namespace std::chrono_literals;
using testing_support::TempDir;

// Closures posted to the "main thread" wait here until the test runs them.
struct MainQueue {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::function<void()>> tasks;
  PostToMain post() {
    return [this](std::function<void()> f) {
      std::lock_guard lock(m);
      tasks.push_back(std::move(f));
      cv.notify_all();
    };
  }
  bool run_one(std::chrono::milliseconds limit) {
    std::unique_lock lock(m);
    if (!cv.wait_for(lock, limit, [&] { return !tasks.empty(); })) return false;
    auto f = std::move(tasks.front());
    tasks.erase(tasks.begin());
    lock.unlock();
    f();
    return true;
  }
};

linux_gtk::SingleInstanceOptions options(const std::string& dir, PostToMain post = {}) {
  linux_gtk::SingleInstanceOptions o;
  o.app_id = "com.halvard.keelwork";
  o.runtime_dir = dir;
  o.post_to_main = std::move(post);
  return o;
}

// The running instance in a folder of its own; its main thread is `main`,
// and the launches handed to it collect in `received`.
struct RunningInstance {
  TempDir dir;
  MainQueue main;
  std::vector<LaunchRequest> received;
  std::unique_ptr<SingleInstance> instance;

  // False (and a failure) unless the claim makes it the running instance.
  bool claim() {
    auto made = linux_gtk::make_single_instance(options(dir.path(), main.post()));
    if (!made) {
      ADD_FAILURE() << made.error();
      return false;
    }
    instance = std::move(*made);
    auto role = instance->claim({{}, "/"}, [this](const LaunchRequest& r) { received.push_back(r); });
    EXPECT_EQ(role, InstanceRole::Primary);
    return role && *role == InstanceRole::Primary;
  }
};

TEST(LinuxSingleInstance, SecondClaimHandsArgumentsToTheFirst) {
  RunningInstance running;
  ASSERT_TRUE(running.claim());
  const TempDir& dir = running.dir;
  MainQueue& main = running.main;
  const auto& received = running.received;

  auto second = linux_gtk::make_single_instance(options(dir.path()));
  const LaunchRequest launch{{"--open", "a b", "", "日本"}, "/some/where"};
  // The hand-over is acknowledged once the first instance's main thread has it.
  auto role = std::async(std::launch::async, [&] {
    return (*second)->claim(launch, [](const LaunchRequest&) { ADD_FAILURE() << "a secondary runs no handler"; });
  });
  ASSERT_TRUE(main.run_one(5s));
  ASSERT_EQ(role.get(), InstanceRole::Secondary);
  EXPECT_EQ((*second)->running_instance_pid(), ::getpid()) << "the process that took the launch";
  EXPECT_EQ(running.instance->running_instance_pid(), std::nullopt) << "the running instance handed nothing over";
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].args, launch.args);
  EXPECT_EQ(received[0].working_dir, launch.working_dir);

  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "com.halvard.keelwork.sock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Once the first instance is gone the next launch owns the instance.
  running.instance.reset();
  auto third = linux_gtk::make_single_instance(options(dir.path()));
  EXPECT_EQ((*third)->claim({}, [](const LaunchRequest&) {}), InstanceRole::Primary);
}

// Other clients that hold connections to the running instance open, more
// of them than it reads at once, never keep a later launch from handing over.
TEST(LinuxSingleInstance, HeldConnectionsDoNotStopAHandOver) {
  struct Case {
    const char* what;
    std::string sent;  // then nothing more
  };
  const std::vector<Case> cases = {
      {"idle, nothing sent", ""},
      {"half a length", std::string("\x10\x00", 2)},
      {"a length, then part of its payload", std::string("\x10\x00\x00\x00/tmp", 8)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RunningInstance running;
    ASSERT_TRUE(running.claim());
    const TempDir& dir = running.dir;
    const auto& received = running.received;
    std::vector<int> held;
    for (int i = 0; i < 12; ++i) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::strcpy(addr.sun_path, (dir / "com.halvard.keelwork.sock").c_str());
      ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
      ASSERT_EQ(::send(fd, c.sent.data(), c.sent.size(), MSG_NOSIGNAL), static_cast<ssize_t>(c.sent.size()));
      held.push_back(fd);
    }
    auto second = linux_gtk::make_single_instance(options(dir.path()));
    const LaunchRequest launch{{"--open", "x"}, "/some/where"};
    auto role = std::async(std::launch::async, [&] { return (*second)->claim(launch, [](const LaunchRequest&) {}); });
    ASSERT_TRUE(running.main.run_one(30s)) << "the launch never reached the running instance";
    auto got = role.get();
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, InstanceRole::Secondary);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].args, launch.args);
    EXPECT_EQ(received[0].working_dir, launch.working_dir);
    for (int fd : held) ::close(fd);
  }
}

int connect_unix(const std::filesystem::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  ::close(fd);
  return -1;
}

// A flood of one-byte connections, more of them than the running instance
// reads at once, beside a later launch: the launch still reaches it.
TEST(LinuxSingleInstance, ALaunchReachesTheRunningInstanceThroughAFlood) {
  RunningInstance running;
  ASSERT_TRUE(running.claim());
  const auto socket = running.dir.path() / "com.halvard.keelwork.sock";
  std::atomic<bool> stop{false};
  std::atomic<long> opened{0};
  std::thread flood([&] {
    std::deque<int> open;
    while (!stop) {
      const int one = connect_unix(socket);
      if (one < 0) continue;
      (void)::send(one, "\x10", 1, MSG_NOSIGNAL);
      open.push_back(one);
      ++opened;
      if (open.size() > 128) {
        ::close(open.front());
        open.pop_front();
      }
    }
    for (int one : open) ::close(one);
  });
  const bool flooding = testing_support::eventually([&] { return opened.load() >= 64; });
  auto second = linux_gtk::make_single_instance(options(running.dir.path()));
  const LaunchRequest launch{{"--open", "x"}, "/some/where"};
  auto role = std::async(std::launch::async, [&] { return (*second)->claim(launch, [](const LaunchRequest&) {}); });
  const bool delivered = running.main.run_one(30s);
  auto got = role.get();
  stop = true;
  flood.join();
  EXPECT_TRUE(flooding);
  ASSERT_TRUE(delivered) << "the launch never reached the running instance";
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, InstanceRole::Secondary);
  ASSERT_EQ(running.received.size(), 1u);
  EXPECT_EQ(running.received[0].args, launch.args);
}

TEST(LinuxSingleInstance, StaleSocketOfACrashedInstanceDoesNotBlockTheNextStart) {
  TempDir dir;
  {
    // A socket file that nobody listens on, as a killed instance leaves it.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = dir / "com.halvard.keelwork.sock";
    std::strcpy(addr.sun_path, path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  auto first = linux_gtk::make_single_instance(options(dir.path()));
  ASSERT_EQ((*first)->claim({}, [](const LaunchRequest&) {}), InstanceRole::Primary);
  auto second = linux_gtk::make_single_instance(options(dir.path()));
  EXPECT_EQ((*second)->claim({{"x"}, "/"}, [](const LaunchRequest&) {}), InstanceRole::Secondary);
}

TEST(LinuxSingleInstance, RunningInstanceThatNeverAnswersIsAnError) {
  TempDir dir;
  // Holds the lock and listens, but never reads or acknowledges.
  const int lock = ::open((dir / "com.halvard.keelwork.lock").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, (dir / "com.halvard.keelwork.sock").c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);

  auto o = options(dir.path());
  o.reply_limit = 200ms;
  auto second = linux_gtk::make_single_instance(o);
  auto role = (*second)->claim({{"x"}, "/"}, [](const LaunchRequest&) {});
  ASSERT_FALSE(role);
  EXPECT_EQ(role.error().text(), "The running instance did not accept the launch: timed out");
  ::close(listener);
  ::close(lock);
}

// A running instance may close a launch before it has read it whole, as one
// does that gives the launch's place to a flood of newer connections: the
// launch, reset with its bytes unread, tries again and is handed over.
TEST(LinuxSingleInstance, ALaunchClosedUnreadTriesAgain) {
  TempDir dir;
  const int lock = ::open((dir / "com.halvard.keelwork.lock").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, (dir / "com.halvard.keelwork.sock").c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  std::string handed;
  std::thread running([&] {
    // The first launch is closed with its bytes unread, once they are all
    // there; the second is read and acknowledged.
    const int first = ::accept(listener, nullptr, nullptr);
    for (int queued = 0, looks = 0; queued < 8 && looks < 30; ++looks) {
      pollfd p{first, POLLIN, 0};
      (void)::poll(&p, 1, 1000);
      (void)::ioctl(first, FIONREAD, &queued);
    }
    ::close(first);
    // A launch that gave up comes no more.
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, 30000) != 1) return;
    const int second = ::accept(listener, nullptr, nullptr);
    char buffer[256];
    for (;;) {
      const ssize_t n = ::recv(second, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      handed.append(buffer, std::size_t(n));
      if (handed.size() >= 4 && handed.size() >= 4 + std::size_t(std::uint8_t(handed[0]))) break;
    }
    (void)::send(second, "k", 1, MSG_NOSIGNAL);
    ::close(second);
  });
  auto second = linux_gtk::make_single_instance(options(dir.path()));
  auto role = (*second)->claim({{"x"}, "/"}, [](const LaunchRequest&) {});
  running.join();
  ASSERT_TRUE(role) << role.error();
  EXPECT_EQ(*role, InstanceRole::Secondary);
  EXPECT_EQ(handed.substr(4), std::string("/\0x\0", 4));
  ::close(listener);
  ::close(lock);
}

TEST(LinuxRuntimeDir, PrefersXdgRuntimeDirElseAPrivateFolderInTheCache) {
  TempDir tmp;
  core::ScopedEnv env;
  env.set("XDG_RUNTIME_DIR", tmp.path().string());
  EXPECT_EQ(linux_gtk::user_runtime_dir(), tmp.path());

  env.unset("XDG_RUNTIME_DIR");
  struct Where {
    const char* what;
    std::string cache_home;  // empty: unset
    std::string expected;
  };
  const Where places[] = {
      {"XDG_CACHE_HOME", tmp / "cache", tmp / "cache" / "wendle-runtime"},
      {"~/.cache", "", tmp / "home" / ".cache" / "wendle-runtime"},
      {"a relative XDG_CACHE_HOME is not used", "relative", tmp / "home" / ".cache" / "wendle-runtime"},
  };
  env.set("HOME", (tmp / "home").string());
  for (const auto& w : places) {
    SCOPED_TRACE(w.what);
    if (w.cache_home.empty()) env.unset("XDG_CACHE_HOME");
    else env.set("XDG_CACHE_HOME", w.cache_home);
    ASSERT_EQ(linux_gtk::user_runtime_dir(), w.expected);
    struct stat st {};
    ASSERT_EQ(::stat(w.expected.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }

  // A folder that others can enter is refused, not used.
  const std::string expected = places[0].expected;
  env.set("XDG_CACHE_HOME", places[0].cache_home);
  ASSERT_EQ(::chmod(expected.c_str(), 0755), 0);
  auto refused = linux_gtk::user_runtime_dir();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Runtime folder " + expected + " is not a private folder of this user");
  // So is a symbolic link in its place.
  ASSERT_EQ(::rmdir(expected.c_str()), 0);
  ASSERT_EQ(::symlink(tmp.path().c_str(), expected.c_str()), 0);
  EXPECT_FALSE(linux_gtk::user_runtime_dir());
}

// The fixed name in the shared temporary folder that another user could
// make first, in each form that once stopped the start: it is not used.
TEST(LinuxRuntimeDir, ASquattedNameInTheTemporaryFolderDoesNotStopTheStart) {
  TempDir tmp;
  core::ScopedEnv env;
  env.unset("XDG_RUNTIME_DIR");
  env.set("TMPDIR", tmp.path().string());
  env.set("XDG_CACHE_HOME", (tmp / "cache").string());
  const std::string squatted = tmp / ("wendle-runtime-" + std::to_string(::getuid()));
  struct Case {
    const char* what;
    std::function<bool()> make;  // false: cannot be made here
  };
  const Case cases[] = {
      {"open to everyone", [&] { return ::mkdir(squatted.c_str(), 0700) == 0 && ::chmod(squatted.c_str(), 01777) == 0; }},
      {"owned by another user",
       [&] { return ::mkdir(squatted.c_str(), 0700) == 0 && ::chown(squatted.c_str(), 65534, 65534) == 0; }},
      {"a link elsewhere", [&] { return ::symlink(tmp.path().c_str(), squatted.c_str()) == 0; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    std::filesystem::remove(squatted, ec);
    if (!c.make()) continue;  // not allowed to give a folder away here
    auto dir = linux_gtk::user_runtime_dir();
    ASSERT_TRUE(dir) << dir.error();
    EXPECT_EQ(*dir, tmp / "cache" / "wendle-runtime");
    // And the shell claims its instance there.
    auto instance = linux_gtk::make_single_instance(options(""));
    ASSERT_TRUE(instance) << instance.error();
    EXPECT_EQ((*instance)->claim({}, [](const LaunchRequest&) {}), InstanceRole::Primary);
    EXPECT_TRUE(std::filesystem::is_socket(tmp / "cache" / "wendle-runtime" / "com.halvard.keelwork.sock"));
  }
}

// XDG_RUNTIME_DIR gets the same check as the private folder: one that is
// not ours alone is passed over for the private folder.
TEST(LinuxRuntimeDir, AnXdgRuntimeDirThatIsNotPrivateIsPassedOver) {
  TempDir tmp;
  core::ScopedEnv env;
  env.unset("XDG_RUNTIME_DIR");  // restored at the end
  env.set("XDG_CACHE_HOME", (tmp / "cache").string());
  const std::string fallback = tmp / "cache" / "wendle-runtime";
  const std::string real = tmp / "real";
  ASSERT_EQ(::mkdir(real.c_str(), 0700), 0);
  struct Case {
    const char* what;
    std::function<std::string()> make;
  };
  const Case cases[] = {
      {"open to others", [&] {
         const std::string d = tmp / "open";
         ::mkdir(d.c_str(), 0700);
         ::chmod(d.c_str(), 0777);
         return d;
       }},
      {"group-writable", [&] {
         const std::string d = tmp / "group";
         ::mkdir(d.c_str(), 0700);
         ::chmod(d.c_str(), 0770);
         return d;
       }},
      {"a link to a private folder", [&] {
         const std::string d = tmp / "link";
         (void)::symlink(real.c_str(), d.c_str());
         return d;
       }},
      {"owned by someone else", [&] {
         const std::string d = tmp / "foreign";
         ::mkdir(d.c_str(), 0700);
         if (::chown(d.c_str(), ::getuid() + 1, ::getgid()) != 0) return std::string();
         return d;
       }},
      {"missing", [&] { return std::string(tmp / "missing"); }},
  };
  for (const auto& c : cases) {
    const std::string dir = c.make();
    if (dir.empty()) continue;  // not allowed to give a folder away here
    ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
    EXPECT_EQ(linux_gtk::user_runtime_dir(), fallback) << c.what;
  }
  ::setenv("XDG_RUNTIME_DIR", real.c_str(), 1);
  EXPECT_EQ(linux_gtk::user_runtime_dir(), real);
}

// The running instance acknowledges a launch only once it reached the main
// thread: a launch it drops (its loop ended) is not acknowledged, and the
// launching process becomes the running instance once the lock is free.
TEST(LinuxSingleInstance, LaunchDroppedByAnEndingInstanceBecomesTheNextInstance) {
  TempDir dir;
  std::mutex m;
  std::vector<std::function<void()>> queued;
  bool ended = false;
  auto first = linux_gtk::make_single_instance(options(dir.path(), [&](std::function<void()> task) {
    std::lock_guard lock(m);
    if (!ended) queued.push_back(std::move(task));
  }));
  ASSERT_EQ((*first)->claim({{}, "/"}, [](const LaunchRequest&) { FAIL() << "dropped, never run"; }),
            InstanceRole::Primary);
  std::promise<core::Result<InstanceRole>> role;
  auto answer = role.get_future();
  std::thread second([&] {
    auto o = options(dir.path());
    o.connect_limit = 10s;
    auto instance = linux_gtk::make_single_instance(o);
    role.set_value((*instance)->claim({{"late"}, "/"}, [](const LaunchRequest&) {}));
  });
  for (;;) {
    {
      std::lock_guard lock(m);
      if (!queued.empty()) break;
    }
    ASSERT_EQ(answer.wait_for(10ms), std::future_status::timeout) << "answered before reaching the main thread";
  }
  // The loop ends: the queued delivery is dropped, and the instance released.
  {
    std::lock_guard lock(m);
    ended = true;
    queued.clear();
  }
  (*first)->release();
  ASSERT_EQ(answer.wait_for(30s), std::future_status::ready);
  second.join();
  auto got = answer.get();
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, InstanceRole::Primary);
}

// A stand-in opener that reports its arguments and how it was started
// through a named pipe, which the test reads without polling.
std::string write_stand_in(const TempDir& dir, const std::string& fifo) {
  const std::string path = dir / "xdg-open";
  std::ofstream(path) << "#!/bin/sh\n"
                         "{\n"
                         "  for a in \"$@\"; do printf 'arg=%s\\n' \"$a\"; done\n"
                         "  printf 'sid=%s\\n' \"$(cut -d' ' -f6 /proc/$$/stat)\"\n"
                         "  printf 'ppid=%s\\n' \"$PPID\"\n"
                         "  printf 'stdin=%s\\n' \"$(readlink /proc/$$/fd/0)\"\n"
                         "  printf 'stdout=%s\\n' \"$(readlink /proc/$$/fd/1)\"\n"
                         "} > '" + fifo + "'\n";
  ::chmod(path.c_str(), 0755);
  return path;
}

TEST(LinuxOpener, StartsTheOpenerDetachedWithTheTargetAsOneArgument) {
  TempDir dir;
  const std::string fifo = dir / "report";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  core::ScopedProgramPath stand_in("xdg-open", write_stand_in(dir, fifo));
  auto opener = linux_gtk::make_opener();
  const std::string target = "https://example.com/a b?x=1;rm -rf $(echo /)&y='2'";
  ASSERT_TRUE(opener->open(target));

  std::ifstream in(fifo);
  std::stringstream report;
  report << in.rdbuf();
  const std::string text = report.str();
  EXPECT_NE(text.find("arg=" + target + "\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("arg=", text.find("arg=") + 1), std::string::npos) << "exactly one argument: " << text;
  EXPECT_EQ(text.find("sid=" + std::to_string(::getsid(0)) + "\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("ppid=" + std::to_string(::getpid()) + "\n"), std::string::npos) << text;
  EXPECT_NE(text.find("stdin=/dev/null\n"), std::string::npos) << text;
}

TEST(LinuxOpener, RefusesOptionLikeTargetsAndReportsMissingPrograms) {
  TempDir dir;
  auto opener = linux_gtk::make_opener(dir / "xdg-open");  // not there
  struct Case {
    std::string target;
    std::string error;
  };
  const Case cases[] = {
      {"", "Nothing to open"},
      {"--help", "Refusing to open \"--help\": it reads as an option"},
      {"https://example.com", "Failed to run " + (dir / "xdg-open").string() + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    auto status = opener->open(c.target);
    ASSERT_FALSE(status) << c.target;
    EXPECT_EQ(status.error().text(), c.error);
  }
  ::setenv("PATH", dir.path().c_str(), 1);
  EXPECT_EQ(linux_gtk::make_opener("xdg-open")->open("/tmp").error().text(), "Failed to run xdg-open: program not found");
}

// Names the session bus at `address`, or none at all (no address and no
// bus in the runtime folder).
void name_session_bus(core::ScopedEnv& env, const std::optional<std::string>& address,
                      const std::filesystem::path& dir) {
  if (address) {
    env.set("DBUS_SESSION_BUS_ADDRESS", *address);
  } else {
    env.unset("DBUS_SESSION_BUS_ADDRESS").set("XDG_RUNTIME_DIR", (dir / "no-runtime").string());
  }
}

// What is missing is named in Linux terms: no session bus, no notification
// server on it, or the server's own error.
TEST(LinuxNotifications, AMissingOrFailingServerIsNamedInTheError) {
  TempDir dir;
  core::ScopedEnv env;
  env.unset("DISPLAY");
  testing_support::PrivateBus bus(dir.path());
  ASSERT_TRUE(bus.ready());
  const auto failing_server = [](const std::string&, const std::string& method, GVariant*, std::string& name,
                                 std::string& text) -> GVariant* {
    name = "org.freedesktop.DBus.Error.Failed";
    text = "the stand-in cannot show " + method;
    return nullptr;
  };
  struct Case {
    const char* name;
    std::optional<std::string> address;  // none: no bus named at all
    bool failing_server;
    const char* said;
  };
  const Case cases[] = {
      {"no session bus", std::nullopt, false, "no session bus (DBUS_SESSION_BUS_ADDRESS is unset"},
      {"a bus address where nothing listens", "unix:path=" + (dir / "no-bus").string(), false,
       "the session bus does not answer ("},
      {"a bus with no notification server", bus.address(), false,
       "no notification server on the session bus: nothing owns or can start org.freedesktop.Notifications. Start "
       "one"},
      {"a server that fails", bus.address(), true,
       "the notification server on the session bus failed: the stand-in cannot show GetServerInformation"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    name_session_bus(env, c.address, dir.path());
    std::optional<testing_support::StandinService> server;
    if (c.failing_server) {
      server.emplace(bus.address(), "org.freedesktop.Notifications", failing_server);
      ASSERT_TRUE(server->ready());
    }
    auto centre = linux_gtk::make_notifications("wendle-test");
    EXPECT_TRUE(centre->errors_say_what_failed());
    auto auth = centre->request_authorization();
    ASSERT_FALSE(auth);
    EXPECT_TRUE(auth.error().text().starts_with(c.said)) << auth.error();
    EXPECT_EQ(auth.error().text().find("UNUserNotificationCenter"), std::string::npos) << auth.error();
    auto posted = centre->post({"n-1", "Title", "Body", {{"qeltNotificationId", "x"}}});
    ASSERT_FALSE(posted);
    EXPECT_TRUE(posted.error().text().starts_with("the notification server did not show the notification: "))
        << posted.error();
    EXPECT_TRUE(centre->delivered()->empty()) << "a failed post leaves nothing behind";
  }
}

// Without a system bus shutdown cannot be watched: the observers are taken
// (the power-off flag simply never turns on) and the shell hears of it once,
// however many observers ask.
TEST(LinuxPowerOff, WithoutASystemBusObserversAreTakenAndItIsSaidOnce) {
  TempDir dir;
  const std::string address = "unix:path=" + (dir / "no-system-bus").string();
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
  linux_gtk::MainThread main;
  // The test's thread stands for the main thread: work runs inline.
  main.is_current = [] { return true; };
  main.post = [](std::function<void()> task) -> core::Status {
    task();
    return core::ok();
  };
  auto workspace = linux_gtk::make_workspace(main);
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(workspace->observe_power_off([] {}));
  EXPECT_TRUE(workspace->observe_power_off([] {}));
  // The bus is asked without blocking: its answer arrives through the loop.
  bool gave_up = false;
  const guint guard = g_timeout_add_seconds(
      30, [](gpointer p) { return *static_cast<bool*>(p) = true, G_SOURCE_REMOVE; }, &gave_up);
  g_main_context_iteration(nullptr, TRUE);
  while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
  if (!gave_up) g_source_remove(guard);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.starts_with("power-off observer: no system bus, shutdown is not watched (")) << err;
  EXPECT_EQ(err.find("power-off observer", 1), std::string::npos) << err;
}

TEST(LinuxPermissionProbes, AnswerWhatAnX11SessionAllows) {
  struct Case {
    const char* display;  // nullptr: unset
    bool open;
  };
  const Case cases[] = {{":0", true}, {"", false}, {nullptr, false}};
  auto probes = linux_gtk::make_permission_probes();
  for (const auto& c : cases) {
    if (c.display) {
      ::setenv("DISPLAY", c.display, 1);
    } else {
      ::unsetenv("DISPLAY");
    }
    SCOPED_TRACE(c.display ? c.display : "(unset)");
    EXPECT_EQ(probes->preflight_screen_capture_access(), c.open);
    EXPECT_EQ(probes->request_screen_capture_access(), c.open);
    EXPECT_EQ(probes->check_input_monitoring_access(), c.open ? kInputAccessGranted : kInputAccessDenied);
    EXPECT_EQ(probes->preflight_listen_event_access(), std::optional<bool>(c.open));
    EXPECT_EQ(probes->request_listen_event_access(), std::optional<bool>(c.open));
    EXPECT_EQ(probes->check_automation_permission("com.apple.Notes"), 0) << "no automation gate";
    EXPECT_EQ(probes->request_automation_permission("com.apple.Notes"), 0);
  }
}

// Other programs' text is readable once the accessibility bus answers and
// an application on it gives its tree, whatever the bus's own IsEnabled (the
// desktop's toolkit-accessibility setting) says: GTK 3 programs join the
// bus either way. What is missing is named, and nothing sends the user to
// that setting.
TEST(LinuxPermissionProbes, AccessibilityIsTrustedOnceAnApplicationOnTheAccessibilityBusGivesItsTree) {
  TempDir dir;
  core::ScopedEnv env;
  env.unset("AT_SPI_BUS_ADDRESS");
  testing_support::PrivateBus bus(dir.path());
  ASSERT_TRUE(bus.ready());
  std::filesystem::create_directories(dir / "a11y");
  testing_support::PrivateBus a11y_bus(dir / "a11y");
  ASSERT_TRUE(a11y_bus.ready());
  const std::string nowhere = "unix:path=" + (dir / "no-a11y-bus").string();

  const auto unknown = [](const std::string& method, std::string& name, std::string& text) -> GVariant* {
    name = "org.freedesktop.DBus.Error.UnknownMethod";
    text = "no " + method;
    return nullptr;
  };
  // org.a11y.Bus on the session bus: the address, and IsEnabled off.
  const auto launcher = [&](std::string address) {
    return [address, unknown](const std::string& interface, const std::string& method, GVariant*,
                              std::string& name, std::string& text) -> GVariant* {
      if (interface == "org.a11y.Bus" && method == "GetAddress") return g_variant_new("(s)", address.c_str());
      if (method == "Get") return g_variant_new("(v)", g_variant_new_boolean(FALSE));
      return unknown(method, name, text);
    };
  };
  const auto children = [](const std::vector<std::string>& names) {
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("a(so)"));
    for (const auto& n : names) g_variant_builder_add(&list, "(so)", n.c_str(), "/org/a11y/atspi/accessible/root");
    return g_variant_new("(a(so))", &list);
  };
  const auto accessible = [&](std::vector<std::string> listed) {
    return [listed, children, unknown](const std::string& interface, const std::string& method, GVariant*,
                                       std::string& name, std::string& text) -> GVariant* {
      if (interface == "org.a11y.atspi.Accessible" && method == "GetChildren") return children(listed);
      return unknown(method, name, text);
    };
  };

  struct Case {
    const char* name;
    bool session_bus;
    std::optional<std::string> launcher_address;  // none: no org.a11y.Bus
    std::optional<std::string> named_address;     // AT_SPI_BUS_ADDRESS
    std::optional<std::vector<std::string>> registry;  // none: no registry on the accessibility bus
    bool app_answers;  // "org.test.Editor" is on the accessibility bus
    bool trusted;
    const char* said;
  };
  const std::vector<std::string> editor_and_gone{"org.test.Gone", "org.test.Editor"};
  const Case cases[] = {
      {"no session bus", false, std::nullopt, std::nullopt, std::nullopt, false, false, "There is no session bus"},
      {"no accessibility bus", true, std::nullopt, std::nullopt, std::nullopt, false, false,
       "The accessibility bus (org.a11y.Bus) does not answer on the session bus"},
      {"an address where nothing listens", true, nowhere, std::nullopt, std::nullopt, false, false,
       "cannot be joined"},
      {"no registry", true, a11y_bus.address(), std::nullopt, std::nullopt, false, false,
       "its registry (org.a11y.atspi.Registry) does not list the applications on it"},
      {"no application joined", true, a11y_bus.address(), std::nullopt, std::vector<std::string>{}, false, false,
       "no application has joined it"},
      {"the listed application has gone", true, a11y_bus.address(), std::nullopt,
       std::vector<std::string>{"org.test.Gone"}, false, false,
       "none of the 1 applications on it gives its tree"},
      {"one application answers, with toolkit accessibility off", true, a11y_bus.address(), std::nullopt,
       editor_and_gone, true, true, "the accessibility bus answers, and 1 of the 2 applications on it gave their trees"},
      {"the session names the bus itself", true, std::nullopt, a11y_bus.address(), editor_and_gone, true, true,
       "1 of the 2 applications"},
  };
  auto probes = linux_gtk::make_permission_probes([] { return linux_gtk::accessibility_bus_state().readable; });
  EXPECT_FALSE(linux_gtk::make_permission_probes()->is_accessibility_trusted()) << "nothing has looked";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    name_session_bus(env, c.session_bus ? std::optional(bus.address()) : std::nullopt, dir.path());
    if (c.named_address) env.set("AT_SPI_BUS_ADDRESS", *c.named_address);
    else env.unset("AT_SPI_BUS_ADDRESS");
    std::optional<testing_support::StandinService> on_session, registry, editor;
    if (c.launcher_address) {
      on_session.emplace(bus.address(), "org.a11y.Bus", launcher(*c.launcher_address));
      ASSERT_TRUE(on_session->ready());
    }
    if (c.registry) {
      registry.emplace(a11y_bus.address(), "org.a11y.atspi.Registry", accessible(*c.registry));
      ASSERT_TRUE(registry->ready());
    }
    if (c.app_answers) {
      editor.emplace(a11y_bus.address(), "org.test.Editor", accessible({}));
      ASSERT_TRUE(editor->ready());
    }
    EXPECT_EQ(probes->is_accessibility_trusted(), c.trusted);
    EXPECT_EQ(probes->prompt_accessibility_trust(), c.trusted);
    const auto state = linux_gtk::accessibility_bus_state();
    EXPECT_EQ(state.readable, c.trusted);
    EXPECT_NE(state.detail.find(c.said), std::string::npos) << state.detail;
    EXPECT_EQ(state.detail.find("toolkit-accessibility"), std::string::npos) << state.detail;
    EXPECT_EQ(state.detail.find("gsettings"), std::string::npos) << state.detail;
  }
}

// An application that joined the accessibility bus and never answers holds
// the check no longer than its limit.
TEST(LinuxPermissionProbes, AnApplicationThatNeverAnswersHoldsTheAccessibilityCheckOnlyToItsLimit) {
  TempDir dir;
  core::ScopedEnv env;
  testing_support::PrivateBus a11y_bus(dir.path());
  ASSERT_TRUE(a11y_bus.ready());
  env.set("AT_SPI_BUS_ADDRESS", a11y_bus.address());
  testing_support::StandinService registry(
      a11y_bus.address(), "org.a11y.atspi.Registry",
      [](const std::string&, const std::string&, GVariant*, std::string&, std::string&) -> GVariant* {
        GVariantBuilder list;
        g_variant_builder_init(&list, G_VARIANT_TYPE("a(so)"));
        g_variant_builder_add(&list, "(so)", "org.test.Hung", "/org/a11y/atspi/accessible/root");
        return g_variant_new("(a(so))", &list);
      });
  ASSERT_TRUE(registry.ready());
  // Owns the name and reads nothing: a program whose main loop is stuck.
  GDBusConnection* hung = g_dbus_connection_new_for_address_sync(
      a11y_bus.address().c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  ASSERT_NE(hung, nullptr);
  const guint swallow = g_dbus_connection_add_filter(
      hung,
      [](GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) -> GDBusMessage* {
        if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return message;
        g_object_unref(message);
        return nullptr;
      },
      nullptr, nullptr);
  GVariant* owned = g_dbus_connection_call_sync(hung, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", "org.test.Hung", 4u), G_VARIANT_TYPE("(u)"),
                                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  ASSERT_NE(owned, nullptr);
  g_variant_unref(owned);
  const auto state = linux_gtk::accessibility_bus_state(300ms);
  EXPECT_FALSE(state.readable);
  EXPECT_NE(state.detail.find("none of the 1 applications on it gives its tree (no answer in time)"), std::string::npos)
      << state.detail;
  g_dbus_connection_remove_filter(hung, swallow);
  g_dbus_connection_close_sync(hung, nullptr, nullptr);
  g_object_unref(hung);
}

// The permission report's checks on Linux: each entry says what it checked
// on this desktop, and what to do when that is missing.
TEST(LinuxPermissionChecks, EachEntrySaysWhatWasCheckedOnThisDesktop) {
  testing_support::TempDir dir;
  core::ScopedEnv env;
  const std::string runtime = (dir / "run").string();
  std::filesystem::create_directories(dir / "run" / "pulse");
  const std::string socket_path = runtime + "/pulse/native";
  env.unset("PULSE_SERVER").set("XDG_RUNTIME_DIR", runtime);
  auto checks = linux_gtk::make_permission_checks();
  EXPECT_EQ(checks->platform_name(), "linux");

  const auto listen_at = [](const std::string& path) {
    core::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
    EXPECT_EQ(::listen(fd.get(), 4), 0);
    return fd;
  };
  const auto has = [](const platform::DesktopPermissionCheck& c, std::string_view status, std::string_view said,
                      std::optional<std::string> action) {
    EXPECT_EQ(c.status, status) << c.detail;
    EXPECT_NE(c.detail.find(said), std::string::npos) << c.detail;
    EXPECT_EQ(c.action, action) << c.detail;
  };

  has(checks->microphone(), "unknown", "nothing listens at " + socket_path, "request_microphone_permission");
  {
    auto server = listen_at(socket_path);
    has(checks->microphone(), "granted", "The sound server at " + socket_path + " takes this user's connections",
        std::nullopt);
    env.set("PULSE_SERVER", "unix:" + socket_path);
    has(checks->microphone(), "granted", socket_path, std::nullopt);
    env.set("PULSE_SERVER", "tcp:sound.example:4713");
    has(checks->microphone(), "unknown", "PULSE_SERVER=tcp:sound.example:4713", "request_microphone_permission");
    env.unset("PULSE_SERVER");
  }
  // The server has gone and left its socket.
  has(checks->microphone(), "unknown", "the socket is left from one that stopped", "request_microphone_permission");

  env.unset("DISPLAY").set("WAYLAND_DISPLAY", "wayland-1");
  has(checks->screen_capture(), "denied", "Wayland session (wayland-1)", "open_screen_capture_settings");
  has(checks->accessibility(), "denied", "Wayland session (wayland-1)", "open_accessibility_settings");
  env.unset("WAYLAND_DISPLAY");
  has(checks->screen_capture(), "denied", "DISPLAY is unset", "open_screen_capture_settings");
  const std::string silent = (dir / "no-x-server").string() + ":0";
  env.set("DISPLAY", silent);
  has(checks->screen_capture(), "denied", "The X display " + silent + " does not answer",
      "open_screen_capture_settings");
  has(checks->accessibility(), "denied", "Window titles and the appshot hotkey", "open_accessibility_settings");

  env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string());
  has(checks->notifications(), "denied", "There is no session bus", "open_notifications_settings");
}

// The tray's black glyph, as the Linux tray shows it: on a black, a white
// and a mid-grey panel alike, pixels at least half as many as the glyph's
// stand out from the panel by 3:1 or more, tracing its shape (the black
// glyph itself: none on black; a light one alone: none on white).
TEST(LinuxTray, TheGlyphReadsOnDarkLightAndGreyPanels) {
  const int size = 32;
  TrayIcon glyph{size, size, std::vector<std::uint8_t>(size * size * 4, 0)};
  int ink = 0;
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      const double r = std::hypot(x - 15.5, y - 15.5);
      // A ring, and a line one pixel wide: thin strokes are the hard case.
      if ((r >= 10.5 && r <= 14.0) || (x == 15 && y >= 12 && y <= 19)) {
        glyph.rgba[(y * size + x) * 4 + 3] = 255;
        ++ink;
      }
    }
  }
  const TrayIcon shown = linux_gtk::panel_readable_glyph(glyph);
  ASSERT_EQ(shown.rgba.size(), glyph.rgba.size());
  const auto luminance = [](double c) {
    c /= 255.0;
    c = c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    return c;
  };
  const auto contrast = [](double a, double b) { return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05); };
  for (const int panel : {0x00, 0xFF, 0x80}) {
    SCOPED_TRACE(panel);
    int standing_out = 0;
    for (int i = 0; i < size * size; ++i) {
      const double a = shown.rgba[i * 4 + 3] / 255.0;
      const double composed = shown.rgba[i * 4] * a + panel * (1 - a);
      if (contrast(luminance(composed), luminance(panel)) >= 3.0) ++standing_out;
    }
    EXPECT_GE(standing_out, ink / 2);
  }
  TrayIcon wrong{2, 2, {1, 2, 3}};
  EXPECT_EQ(linux_gtk::panel_readable_glyph(wrong).rgba, wrong.rgba) << "an image of the wrong size is left alone";
}

}  // namespace
