// Port listeners from /proc: the kernel's tables on a fixture and on a real
// listening socket, with a client on the same port that must not be named.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/process.h"
#include "platform/linux/port_listeners_proc.h"
#include "shell_records/boot_diagnostics.h"
#include "tests/support/temp_dir.h"
#include "tests/webserver_supervise/support.h"
#include "webserver_supervise/launch.h"
#include "webserver_supervise/slots.h"

namespace {

namespace fs = std::filesystem;
using platform::linux_gtk::listening_socket_inodes;
using platform::linux_gtk::proc_port_listeners;

constexpr const char* kHeader =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

// Port 12345 is 3039 in hexadecimal.
const std::string kTcp = std::string(kHeader) +
    "   0: 0100007F:3039 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 555 1 0 100 0 0 10 0\n"
    "   1: 0100007F:3039 0100007F:A000 01 00000000:00000000 00:00000000 00000000     0        0 556 1 0 20 4 30 10 -1\n"
    "   2: 00000000:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 557 1 0 100 0 0 10 0\n"
    "   3: 0100007F:3039 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 0 1 0 100 0 0 10 0\n"
    "   4: garbage\n";
// The IPv6 table has the same columns, with 32 hexadecimal digits of address before the colon. The
// address here is ::1, whose 1 shows as 01000000 because the kernel prints each 32-bit word in the
// machine's own byte order.
const std::string kTcp6 = std::string(kHeader) +
    "   0: 00000000000000000000000001000000:3039 00000000000000000000000000000000:0000 0A 00000000:00000000 "
    "00:00000000 00000000     0        0 777 1 0 100 0 0 10 0\n";

// Row by row for port 12345: row 0 has state 0A, which is LISTEN, and inode 555, so it counts. Row
// 1 is in state 01, an established connection. Row 2 has port 1F90, row 3 has inode 0, and row 4
// cannot be parsed and is passed over without spoiling the rest.
TEST(PortListeners, OnlyListeningSocketsOfThePortCount) {
  EXPECT_EQ(listening_socket_inodes(kTcp, 12345), (std::set<std::uint64_t>{555}))
      << "a connection on the port, another port and a socket without inode are not listeners";
  EXPECT_EQ(listening_socket_inodes(kTcp6, 12345), (std::set<std::uint64_t>{777}));
  EXPECT_EQ(listening_socket_inodes(kTcp, 8080), (std::set<std::uint64_t>{557}));
  EXPECT_TRUE(listening_socket_inodes(kTcp, 1).empty());
  EXPECT_TRUE(listening_socket_inodes("", 12345).empty());
}

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// Builds one descriptor entry as /proc shows it: a symbolic link whose target text is what counts.
// Targets such as socket:[555] name no real file, which create_symlink allows, so the lookup has
// to read the link and not follow it.
void fd_link(const fs::path& proc, const std::string& pid, const std::string& fd, const std::string& target) {
  fs::create_directories(proc / pid / "fd");
  fs::create_symlink(target, proc / pid / "fd" / fd);
}

TEST(PortListeners, HoldersOfTheListeningSocketsInPidOrderWithoutThisProcess) {
  testing_support::TempDir dir;
  const fs::path proc = dir.path() / "proc";
  write(proc / "net" / "tcp", kTcp);
  write(proc / "net" / "tcp6", kTcp6);
  fd_link(proc, "900", "7", "socket:[777]");  // the IPv6 listener
  fd_link(proc, "120", "3", "socket:[555]");
  fd_link(proc, "120", "4", "socket:[777]");  // both sockets: named once
  fd_link(proc, "130", "3", "socket:[556]");  // a client of the port
  fd_link(proc, "140", "0", "/dev/null");
  fd_link(proc, "42", "5", "socket:[555]");   // this process
  fs::create_directories(proc / "self");
  fs::create_directories(proc / "150");  // no fd folder to read

  auto pids = proc_port_listeners(12345, proc, 42);
  ASSERT_TRUE(pids) << pids.error();
  // Inodes 555 and 777 are the listeners. Process 120 holds both and 900 holds one; 130 has just
  // the client socket 556. The order is by pid, although 900 was made first.
  EXPECT_EQ(*pids, (std::vector<std::uint32_t>{120, 900}));

  auto none = proc_port_listeners(4000, proc, 42);
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->empty());

  // One table is enough (no IPv6 in the kernel); none is a failure.
  fs::remove(proc / "net" / "tcp6");
  // With tcp6 gone, inode 777 is no longer known as a listener, so 900 drops out and 120 stays
  // through its descriptor 3. An error would become an empty list here and fail the comparison.
  EXPECT_EQ(proc_port_listeners(12345, proc, 42).value_or(std::vector<std::uint32_t>{}),
            (std::vector<std::uint32_t>{120}));
  fs::remove(proc / "net" / "tcp");
  auto failed = proc_port_listeners(12345, proc, 42);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().text().starts_with("Failed to inspect localhost:12345: ")) << failed.error();
}

// A real listener in a child, and this process connected to it as a client.
TEST(PortListeners, FindsARealListenerAndNotItsClient) {
  const std::uint16_t port = wsupport::free_port();
  core::SpawnOptions o;
  o.program = "python3";
  // After -c, argv[1] is the port and argv[2] the address family, here "4" for IPv4. The script
  // accepts one client and then sleeps, so that both the listening socket and the accepted
  // connection are open during the lookup.
  o.args = {"-c",
            "import socket,sys,time\n"
            "s=socket.socket(socket.AF_INET6 if sys.argv[2]=='6' else socket.AF_INET)\n"
            "s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
            "s.bind(('::1' if sys.argv[2]=='6' else '127.0.0.1',int(sys.argv[1])))\n"
            "s.listen()\n"
            "c,_=s.accept()\n"
            "time.sleep(60)\n",
            std::to_string(port), "4"};
  o.stdin_mode = core::StdinMode::Null;
  auto child = core::spawn(o);
  ASSERT_TRUE(child) << child.error();
  const auto pid = static_cast<std::uint32_t>(child->pid());

  int client = -1;
  // The child may not be listening yet, and a refused connect is then tried again. A socket should
  // not be reused after a failed connect, so a new round closes the last one and opens another.
  ASSERT_TRUE(wsupport::eventually([&] {
    if (client >= 0) ::close(client);
    client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }));

  auto pids = proc_port_listeners(port);
  ASSERT_TRUE(pids) << pids.error();
  EXPECT_EQ(*pids, std::vector<std::uint32_t>{pid}) << "the listener only, never this connected client";

  ::close(client);
  (void)child->send_signal(SIGKILL);
  (void)child->wait();
  // The wait above has reaped the child, so its listening socket is closed. What remains of the
  // connection in the table is in another state than LISTEN and gives no pid.
  auto after = proc_port_listeners(port);
  ASSERT_TRUE(after) << after.error();
  EXPECT_TRUE(after->empty());
}

// The launch's stale-port clean-up with the /proc form behind its lookup: a
// stale server of ours is found and cleared; a lookup that fails is recorded
// and the launch goes on.
TEST(PortListeners, TheLaunchClearsAStaleServerFoundInProc) {
  wsupport::WebEnv env;
  core::SpawnOptions o;
  o.program = (env.root / "dist/bundled-node/bin/node").string();
  o.args = {"webServer.cjs"};
  o.cwd = env.root / "dist/web";
  o.env = core::EnvBlock::inherit().set("WEB_PORT", std::to_string(env.port)).set("STANDIN_WEBSERVER_MODE", "ignore-eof");
  o.stdin_mode = core::StdinMode::Null;
  auto stale = core::spawn(o);
  ASSERT_TRUE(stale) << stale.error();
  ASSERT_TRUE(wsupport::eventually([&] { return !proc_port_listeners(env.port).value_or(std::vector<std::uint32_t>{}).empty(); }));

  auto host = wsupport::make_host(env, std::make_shared<wsupport::FastClock>());
  // The hook is called with a port alone. Default arguments are not part of a function's type, so
  // the lambda is needed to supply them.
  host->hooks.list_port_pids = [](std::uint16_t port) { return proc_port_listeners(port); };
  wendle::BootDiagnostics boot = wendle::begin_boot_record(host->identity, env.port);
  auto child = wendle::start_web_server_and_wait(*host, boot);
  ASSERT_TRUE(child) << child.error();
  auto status = stale->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->describe(), "signal: 9 (SIGKILL)");
  auto cleaned = wsupport::events_named(env, "desktop-shell-stale-port-cleaned");
  ASSERT_EQ(cleaned.size(), 1u);
  EXPECT_EQ(cleaned[0]["details"], (nlohmann::json{{"pids", {stale->pid()}}, {"port", env.port}}));
  core::FakeClock clock;
  // Stopped so that the port is free for the second launch, which has no working lookup to clear
  // it with.
  wendle::stop_and_reap(*child, clock, std::chrono::seconds(3));

  host->hooks.list_port_pids = [](std::uint16_t port) -> core::Result<std::vector<std::uint32_t>> {
    return core::fail("Failed to inspect localhost:{}: no proc", port);
  };
  wendle::BootDiagnostics again = wendle::begin_boot_record(host->identity, env.port);
  auto second = wendle::start_web_server_and_wait(*host, again);
  ASSERT_TRUE(second) << second.error();
  auto failed = wsupport::events_named(env, "desktop-shell-stale-port-cleanup-failed");
  // One record in total for both launches, so the first one, whose lookup worked, wrote none.
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["message"], "Failed to inspect localhost:" + std::to_string(env.port) + ": no proc");
  wendle::stop_and_reap(*second, clock, std::chrono::seconds(3));
}

}  // namespace
