// The real relay's connection to the hub is taken only once the socket is writable and its
// pending error reads 0, whether or not the connect call itself completed it. A hub that closes
// its listening socket while the relay's connection still waits in its backlog, never accepted,
// has reset that connection: the relay ends with status 1 before it reads anything from the
// browser. The moment is made certain with a small library preloaded into the relay (compiled
// here from the C below), which holds the relay's read of the pending error until the test has
// closed the listener.
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

#include "support/relay_fixture.h"

namespace halvora::testing {
namespace {

// Connects to the socket GATE when loaded (before the relay confines itself). At a read of a
// socket's pending error, writes one byte there and waits, at most ten seconds, for one back;
// then reads the error as the C library does.
constexpr const char* kGateSource = R"(
#define _GNU_SOURCE
#include <dlfcn.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

static int gate = -1;
static int (*next_getsockopt)(int, int, int, void*, socklen_t*);

__attribute__((constructor)) static void load(void) {
  next_getsockopt = (int (*)(int, int, int, void*, socklen_t*))dlsym(RTLD_NEXT, "getsockopt");
  struct sockaddr_un address;
  memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  strncpy(address.sun_path, GATE, sizeof address.sun_path - 1);
  gate = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (gate >= 0 && connect(gate, (struct sockaddr*)&address, sizeof address) != 0) {
    close(gate);
    gate = -1;
  }
}

int getsockopt(int fd, int level, int name, void* value, socklen_t* length) {
  if (gate >= 0 && level == SOL_SOCKET && name == SO_ERROR) {
    char c = 1;
    if (write(gate, &c, 1) == 1) {
      struct pollfd p = {gate, POLLIN, 0};
      if (poll(&p, 1, 10000) > 0) (void)!read(gate, &c, 1);
    }
  }
  return next_getsockopt(fd, level, name, value, length);
}
)";

class RelayConnect : public RelayFixture {
 protected:
  // Builds the gate and listens for it; false where that cannot be done.
  void build_gate() {
#if !defined(__linux__)
    GTEST_SKIP() << "the gate is preloaded with LD_PRELOAD, which needs Linux";
#endif
    const std::string source = home_.path() + "/gate.c";
    const std::string library = home_.path() + "/gate.so";
    gate_ = std::make_unique<TestHub>(home_.path() + "/gate.sock");
    std::ofstream(source) << kGateSource;
    Relay compiler(HALVORA_C_COMPILER, {"PATH=/usr/bin:/bin"}, {.build_machine_program = true},
                   {"-shared", "-fPIC", "-O1", "-DGATE=\"" + home_.path() + "/gate.sock\"", "-o",
                    library, source, "-ldl"});
    ASSERT_TRUE(compiler.spawned());
    ASSERT_EQ(compiler.exit_code(30000), 0) << compiler.stderr_text();
    // After anything the build's sanitizer runtime needs first (see environment_test.cpp).
    const std::string first = HALVORA_PRELOAD_FIRST;
    extra_env_ = {"LD_PRELOAD=" + (first.empty() ? library : first + ":" + library)};
  }

  std::unique_ptr<TestHub> gate_;
};

TEST_F(RelayConnect, AListenerClosedWithTheConnectionInItsBacklogEndsWithOneAndNothingRead) {
  build_gate();
  if (IsSkipped() || HasFatalFailure()) return;
  // Standard input is a pipe whose reading end the test keeps too: what the relay leaves of
  // the browser's frame stays there.
  int browser[2];
  cloexec_pipe(browser);
  ASSERT_GE(browser[0], 0);
  const std::string waiting = frame(hello_frame_text());
  ASSERT_TRUE(write_all(browser[1], waiting));
  TestHub& listening = hub();
  auto relay = start({.stdin_fd = browser[0]});
  ASSERT_TRUE(gate_->accept());
  // The relay is about to read the pending error of a connection the hub has not accepted.
  ASSERT_TRUE(read_exactly(gate_->peer(), 1).has_value())
      << "the relay never read the socket's pending error";
  EXPECT_TRUE(listening.connection_pending());
  listening.stop_listening();
  ASSERT_TRUE(write_all(gate_->peer(), "1"));

  EXPECT_EQ(finish(*relay), 1);
  EXPECT_TRUE(reads_end(relay->out()));
  ::close(browser[1]);
  std::string left;
  char buffer[256];
  for (ssize_t n;
       wait_fd(browser[0], POLLIN) && (n = ::read(browser[0], buffer, sizeof buffer)) > 0;) {
    left.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(browser[0]);
  EXPECT_EQ(left, waiting);
}

// The same gate with a listener that stays: the connection is taken and relays as usual.
TEST_F(RelayConnect, AConnectionWhoseErrorReadsZeroRelays) {
  build_gate();
  if (IsSkipped() || HasFatalFailure()) return;
  TestHub& listening = hub();
  auto relay = start();
  ASSERT_TRUE(gate_->accept());
  ASSERT_TRUE(read_exactly(gate_->peer(), 1).has_value());
  ASSERT_TRUE(write_all(gate_->peer(), "1"));
  ASSERT_TRUE(listening.accept());
  ASSERT_TRUE(relay->send_frame(hello_frame_text()));
  EXPECT_EQ(read_line(listening.peer()), hello_hub_line());
  relay->close_in();
  EXPECT_EQ(finish(*relay), 0);
}

}  // namespace
}  // namespace halvora::testing
