// The seccomp filter, call by call: a child process of the test confines itself as the relay
// does, makes each call of the table with raw system calls, and reports the outcomes through a
// pipe made before. Calls a connected relay makes pass (with the arguments it uses); the others,
// and the same calls with other arguments, fail with EPERM (clone3 with ENOSYS), never a signal.
#include <gtest/gtest.h>

#if defined(__linux__)
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>
#endif

#include "sandbox/sandbox.h"
#include "support/relay_harness.h"

namespace halvora::testing {
namespace {

#if defined(__linux__)

struct Outcome {
  long result;
  int error;
};

struct Call {
  const char* name;
  std::function<long(int fd)> make;  // `fd`: a descriptor the process has (a pipe's end)
  int expected_error;                // 0: the call passes
};

long anonymous_map(int prot) {
  void* p = ::mmap(nullptr, 4096, prot, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? -1 : 0;
}

const std::vector<Call>& calls() {
  static const std::vector<Call> table = {
      // What the relay does.
      {"write nothing", [](int fd) { return ::syscall(SYS_write, fd, nullptr, 0); }, 0},
      {"futex wake", [](int) { static int word; return ::syscall(SYS_futex, &word, 1, 1, 0, 0, 0); }, 0},
      {"mmap read-write", [](int) { return anonymous_map(PROT_READ | PROT_WRITE); }, 0},
      {"ioctl FIONBIO", [](int fd) { int on = 1; return ::syscall(SYS_ioctl, fd, FIONBIO, &on); }, 0},
      {"fcntl F_GETFL", [](int fd) { return ::syscall(SYS_fcntl, fd, F_GETFL); }, 0},
      {"getpid", [](int) { return ::syscall(SYS_getpid); }, 0},
      // What it never does.
      {"openat", [](int) { return ::syscall(SYS_openat, AT_FDCWD, "/dev/null", O_RDONLY); }, EPERM},
      {"socket", [](int) { return ::syscall(SYS_socket, AF_UNIX, SOCK_STREAM, 0); }, EPERM},
      {"mmap executable", [](int) { return anonymous_map(PROT_READ | PROT_EXEC); }, EPERM},
      {"mprotect executable",
       [](int) {
         void* p = ::mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
         return ::syscall(SYS_mprotect, p, 4096, PROT_READ | PROT_EXEC);
       },
       EPERM},
      {"ioctl FIONREAD", [](int fd) { int n; return ::syscall(SYS_ioctl, fd, FIONREAD, &n); }, EPERM},
      {"fcntl F_DUPFD", [](int fd) { return ::syscall(SYS_fcntl, fd, F_DUPFD, 0); }, EPERM},
      {"kill the parent", [](int) { return ::syscall(SYS_kill, ::getppid(), 0); }, EPERM},
      {"tgkill, not SIGABRT",
       [](int) { return ::syscall(SYS_tgkill, ::getpid(), ::gettid(), SIGUSR1); }, EPERM},
      {"tgkill, another process",
       [](int) { return ::syscall(SYS_tgkill, ::getppid(), ::getppid(), SIGABRT); }, EPERM},
      {"prlimit64 raising",
       [](int) {
         const rlimit more{64, 64};
         return ::syscall(SYS_prlimit64, 0, RLIMIT_NOFILE, &more, nullptr);
       },
       EPERM},
      {"execve", [](int) { return ::syscall(SYS_execve, "/bin/true", nullptr, nullptr); }, EPERM},
      {"clone (fork)", [](int) { return ::syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0); }, EPERM},
#ifdef SYS_clone3
      {"clone3", [](int) { return ::syscall(SYS_clone3, nullptr, 0); }, ENOSYS},
#endif
#if defined(__x86_64__)
      {"x32 getpid", [](int) { return ::syscall(SYS_getpid | 0x40000000); }, EPERM},
#endif
  };
  return table;
}

TEST(Sandbox, LetsThroughOnlyWhatTheRelayCalls) {
  if (sandbox_implementation().find("seccomp") == std::string_view::npos) {
    GTEST_SKIP() << "this build confines the relay with: " << sandbox_implementation();
  }
  if (emulated()) {
    GTEST_SKIP() << kEmulated << "QEMU installs no seccomp filter (the call fails with ENOSYS, "
                    "and the process goes on unconfined), so no call would be refused";
  }
  const std::vector<Call>& table = calls();  // built here: the child only makes the calls
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(report[0]);
    enter_sandbox();
    for (const Call& call : table) {
      errno = 0;
      const long result = call.make(report[1]);
      const Outcome outcome{result, result < 0 ? errno : 0};
      if (::write(report[1], &outcome, sizeof outcome) != sizeof outcome) ::_exit(2);
    }
    ::_exit(0);
  }
  ::close(report[1]);
  bool complete = true;
  for (const Call& call : table) {
    SCOPED_TRACE(call.name);
    const std::optional<std::string> bytes = read_exactly(report[0], sizeof(Outcome));
    complete = complete && bytes.has_value();
    if (!complete) break;
    Outcome outcome;
    std::memcpy(&outcome, bytes->data(), sizeof outcome);
    if (call.expected_error == 0) {
      EXPECT_GE(outcome.result, 0);
    } else {
      EXPECT_EQ(outcome.result, -1);
      EXPECT_EQ(outcome.error, call.expected_error);
    }
  }
  ::close(report[0]);
  EXPECT_TRUE(complete) << "the child reported not every call";
  if (!complete) ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
}

// An abort in the confined process ends it by SIGABRT even where the parent left SIGABRT
// ignored: the C library's abort could not reset it under the filter, and would crash instead.
TEST(Sandbox, AnAbortEndsBySigabrtWhenTheParentLeftItIgnored) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    ::signal(SIGABRT, SIG_IGN);
    set_signal_dispositions();
    enter_sandbox();
    std::abort();
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "wait status " << status;
  EXPECT_EQ(WTERMSIG(status), SIGABRT);
}

#endif  // __linux__

}  // namespace
}  // namespace halvora::testing
