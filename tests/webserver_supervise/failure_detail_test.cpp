// What a failed handshake tells beyond its error: the web port and the
// server's own last output of this launch, in the boot record's issue.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/webserver_supervise/support.h"
#include "webserver_supervise/failure_detail.h"
#include "webserver_supervise/launch.h"
#include "webserver_supervise/slots.h"

namespace {

using namespace wendle;
using wsupport::WebEnv;

// output_tail takes the log and the byte offset at which this launch began to write, and returns
// the end of what follows that offset. The result is an optional: nullopt stands for a launch that
// wrote nothing, or nothing but line breaks, so a caller never has to print an empty tail.
TEST(FailureDetail, TailKeepsOnlyThisLaunchsLastLines) {
  testing_support::TempDir dir;
  const fs::path log = dir.path() / "webserver-stdio.log";
  const std::string earlier = "earlier launch\n";
  std::string many = earlier;
  for (int i = 1; i <= 15; ++i) many += "line " + std::to_string(i) + "\n";
  std::string twelve;
  for (int i = 4; i <= 15; ++i) twelve += (i > 4 ? "\n" : "") + ("line " + std::to_string(i));
  struct Case {
    const char* name;
    std::string content;
    std::uint64_t from;
    std::optional<std::string> tail;
  };
  // The offset is the 15 bytes of the earlier launch's line in each case but one. There it is 100
  // against a log of 2 bytes: an offset past the end means the log became shorter meanwhile, so
  // the tail is taken from the log's start.
  const Case cases[] = {
      {"earlier output left out", earlier + "standin: listen failed\n", earlier.size(), "standin: listen failed"},
      {"nothing written by this launch", earlier, earlier.size(), std::nullopt},
      {"only line breaks written", earlier + "\n\n", earlier.size(), std::nullopt},
      {"last twelve lines of many", many, earlier.size(), twelve},
      {"CRLF and no final break", earlier + "a\r\nb", earlier.size(), "a\nb"},
      {"log cut since the launch: what is there", "x\n", 100, "x"},
      {"invalid UTF-8 replaced", earlier + "bad \xff byte\n", earlier.size(), "bad \xEF\xBF\xBD byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::write_file(log, c.content);
    EXPECT_EQ(output_tail(log, c.from), c.tail);
  }
  // A log that does not exist is no error here, just no tail.
  EXPECT_EQ(output_tail(dir.path() / "missing.log", 0), std::nullopt);
}

TEST(FailureDetail, KeepsTheErrorAsFirstLineAndNamesPortAndLog) {
  testing_support::TempDir dir;
  const fs::path log = dir.path() / "webserver-stdio.log";
  // The first line with its break is 4 bytes and the whole log is 20. So offset 4 below leaves the
  // second line, and offset 20, the log's end, leaves nothing to quote.
  testing_support::write_file(log, "old\nEADDRINUSE 8180\n");
  const std::string error = "Web server exited before healthcheck completed: exit status: 3";
  EXPECT_EQ(with_handshake_failure_detail(error, 8180, log, 4),
            error + "\n\nWeb port: 8180\nLast lines of " + log.string() + ":\nEADDRINUSE 8180");
  EXPECT_EQ(with_handshake_failure_detail(error, 8180, log, 20), error + "\n\nWeb port: 8180");
  // Without a log path the port is still named, and the offset plays no part.
  EXPECT_EQ(with_handshake_failure_detail(error, 8180, std::nullopt, 0), error + "\n\nWeb port: 8180");
}

// A listening socket of this process that never answers: a program on the
// port that is not a web server. The stand-in cannot listen and exits with 3.
class SilentListener {
 public:
  // A failed bind or listen does not throw; the test has to ask ok() before it relies on the port
  // being held.
  explicit SilentListener(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Nothing calls accept. The kernel completes connections into the backlog by itself, so a
    // client gets connected and then waits for an answer that does not come.
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 16) == 0;
  }
  ~SilentListener() { ::close(fd_); }
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

TEST(FailureDetail, PortClashNamesThePortAndTheServersOwnWordsInTheBootIssue) {
  WebEnv env;
  SilentListener holder(env.port);
  ASSERT_TRUE(holder.ok());
  auto host = wsupport::make_host(env, std::make_shared<wsupport::FastClock>());
  auto log_dir = host->shell_log_dir();
  ASSERT_TRUE(log_dir);
  fs::create_directories(*log_dir);
  // This line is in the log before the launch, so the launch's own output begins behind it. The
  // last check of this test relies on that.
  testing_support::write_file(*log_dir / "webserver-stdio.log", "from an earlier launch\n");

  BootDiagnostics boot = begin_boot_record(host->identity, env.port);
  auto child = start_web_server_and_wait(*host, boot);
  ASSERT_FALSE(child);
  const std::string error = "Web server exited before healthcheck completed: exit status: 3";
  // The port and the log lines go into the boot record's issue only; the caller still gets the
  // bare one-line error.
  EXPECT_EQ(child.error().text(), error) << "the error itself is unchanged";

  auto file = wsupport::boot_file(env);
  ASSERT_EQ(file["issues"].size(), 1u);
  EXPECT_EQ(file["issues"][0]["code"], "desktop-shell-healthcheck-failed");
  const std::string message = file["issues"][0]["message"];
  const std::string head = error + "\n\nWeb port: " + std::to_string(env.port) + "\nLast lines of " +
                           (*log_dir / "webserver-stdio.log").string() + ":\n";
  // Only the head is compared exactly. What follows is the child's own output, which is searched
  // for the parts that matter.
  EXPECT_TRUE(message.starts_with(head)) << message;
  EXPECT_NE(message.find("standin: listen failed"), std::string::npos) << message;
  EXPECT_NE(message.find("EADDRINUSE"), std::string::npos) << message;
  EXPECT_EQ(message.find("from an earlier launch"), std::string::npos) << message;
}

}  // namespace
