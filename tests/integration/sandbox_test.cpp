// The real relay confines itself once connected: every thread under a seccomp filter with no
// new privileges, no new descriptors or processes; and code run inside the relay after that (a
// small library preloaded into it, compiled here from the C below, standing in for an attacker's
// code) can open no file, make no socket, start no process, run no other program and map no
// executable memory, while the relay goes on relaying.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dirent.h>

#include <cerrno>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "sandbox/sandbox.h"
#include "support/relay_fixture.h"

namespace halvora::testing {
namespace {

using ::testing::ElementsAre;

// On the relay's first send to the hub, tries each action and logs "name result errno", one a
// line, to the log file named by LOG, opened when the library is loaded (before the relay has
// connected: a confined relay could not open it); then sends as the C library does.
constexpr const char* kProbeSource = R"(
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

static int log_fd = -1;
static ssize_t (*next_send)(int, const void*, size_t, int);
static ssize_t (*next_sendto)(int, const void*, size_t, int, const struct sockaddr*, socklen_t);

__attribute__((constructor)) static void load(void) {
  log_fd = open(LOG, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  next_send = (ssize_t (*)(int, const void*, size_t, int))dlsym(RTLD_NEXT, "send");
  next_sendto = (ssize_t (*)(int, const void*, size_t, int, const struct sockaddr*, socklen_t))
      dlsym(RTLD_NEXT, "sendto");
}

static void report(const char* name, long result, int error) {
  char line[64];
  int n = snprintf(line, sizeof line, "%s %ld %d\n", name, result, result < 0 ? error : 0);
  (void)!write(log_fd, line, (size_t)n);
}

static void probe(void) {
  static int done;
  if (done++) return;
  long r = open("/dev/null", O_RDONLY);
  report("open", r, errno);
  r = socket(AF_UNIX, SOCK_STREAM, 0);
  report("socket", r, errno);
  pid_t child = fork();
  if (child == 0) _exit(0);
  report("fork", child, errno);
  char* const argv[] = {"/bin/true", NULL};
  r = execve("/bin/true", argv, argv + 1);
  report("exec", r, errno);
  void* code = mmap(NULL, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  report("mmap-exec", code == MAP_FAILED ? -1 : 0, errno);
}

ssize_t send(int fd, const void* bytes, size_t n, int flags) {
  probe();
  return next_send(fd, bytes, n, flags);
}
ssize_t sendto(int fd, const void* bytes, size_t n, int flags, const struct sockaddr* to,
               socklen_t length) {
  probe();
  return next_sendto(fd, bytes, n, flags, to, length);
}
)";

bool confines_with_seccomp() {
  return sandbox_implementation().find("seccomp") != std::string_view::npos;
}

// The lines of a /proc file of the relay's that start with `key`.
std::vector<std::string> lines_with(const std::string& path, const std::string& key) {
  std::vector<std::string> found;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key, 0) == 0) found.push_back(line);
  }
  return found;
}

class RelaySandbox : public RelayFixture {
 protected:
  void SetUp() override {
    if (!confines_with_seccomp()) {
      GTEST_SKIP() << "this build confines the relay with: " << sandbox_implementation();
    }
    if (emulated()) {
      GTEST_SKIP() << kEmulated << "QEMU installs no seccomp filter (the relay goes on "
                      "unconfined), sets no-new-privileges on the calling thread only, and runs "
                      "threads of its own in the relay's process";
    }
  }

  // Once the hub has the first line, the relay has confined itself: it does so before it reads
  // the browser's first byte.
  std::unique_ptr<Relay> start_relaying() {
    auto relay = start_connected();
    EXPECT_TRUE(relay->send_frame(hello_frame_text()));
    EXPECT_EQ(read_line(hub().peer()), hello_hub_line());
    return relay;
  }

  // Goes on relaying both ways, then ends normally and silently.
  void relays_on_and_ends(Relay& relay) {
    ASSERT_TRUE(write_all(hub().peer(), offer_text() + "\n"));
    EXPECT_EQ(read_frame(relay.out()), offer_text());
    ASSERT_TRUE(relay.send_frame(prove_text()));
    EXPECT_EQ(read_line(hub().peer()), prove_text() + "\n");
    relay.close_in();
    EXPECT_EQ(finish(relay), 0);
  }
};

TEST_F(RelaySandbox, EveryThreadIsFilteredWithNoNewPrivilegesAndNoNewDescriptorsOrProcesses) {
  auto relay = start_relaying();
  const std::string proc = "/proc/" + std::to_string(relay->pid());
  std::vector<std::string> threads;
  if (DIR* tasks = ::opendir((proc + "/task").c_str())) {
    while (const dirent* entry = ::readdir(tasks)) {
      if (entry->d_name[0] != '.') threads.push_back(entry->d_name);
    }
    ::closedir(tasks);
  }
  // The loop thread and the two stream threads.
  EXPECT_EQ(threads.size(), 3u);
  for (const std::string& thread : threads) {
    const std::string status = proc + "/task/" + thread + "/status";
    SCOPED_TRACE(status);
    EXPECT_THAT(lines_with(status, "Seccomp:"), ElementsAre("Seccomp:\t2"));
    EXPECT_THAT(lines_with(status, "NoNewPrivs:"), ElementsAre("NoNewPrivs:\t1"));
  }
  const auto limit = [&](const std::string& name) {
    std::istringstream line(lines_with(proc + "/limits", name).at(0).substr(name.size()));
    std::string soft, hard;
    line >> soft >> hard;
    return soft + " " + hard;
  };
  EXPECT_EQ(limit("Max open files"), "1 1");
  EXPECT_EQ(limit("Max processes"), "0 0");
  relays_on_and_ends(*relay);
}

TEST_F(RelaySandbox, CodeRunInsideCanOpenConnectStartOrMapNothingWhileTheRelayGoesOn) {
  const std::string log = home_.path() + "/probe.log";
  const std::string source = home_.path() + "/probe.c";
  const std::string probe = home_.path() + "/probe.so";
  std::ofstream(source) << kProbeSource;
  Relay compiler(HALVORA_C_COMPILER, {"PATH=/usr/bin:/bin"}, {.build_machine_program = true},
                 {"-shared", "-fPIC", "-O1", "-DLOG=\"" + log + "\"", "-o", probe, source, "-ldl"});
  ASSERT_TRUE(compiler.spawned());
  ASSERT_EQ(compiler.exit_code(30000), 0) << compiler.stderr_text();
  // After anything the build's sanitizer runtime needs first (see environment_test.cpp).
  const std::string first = HALVORA_PRELOAD_FIRST;
  extra_env_ = {"LD_PRELOAD=" + (first.empty() ? probe : first + ":" + probe)};

  auto relay = start_relaying();
  relays_on_and_ends(*relay);
  std::map<std::string, std::string> outcomes;
  std::ifstream in(log);
  for (std::string name, result, error; in >> name >> result >> error;) {
    outcomes[name] = result + " " + error;
  }
  const std::string refused = "-1 " + std::to_string(EPERM);
  EXPECT_EQ(outcomes, (std::map<std::string, std::string>{{"exec", refused},
                                                          {"fork", refused},
                                                          {"mmap-exec", refused},
                                                          {"open", refused},
                                                          {"socket", refused}}));
}

}  // namespace
}  // namespace halvora::testing
