// The real relay reads nothing from its environment but HOME, TMPDIR, TMP and TEMP, and
// nothing in it, whatever it holds, makes the relay write to standard error. The reads are
// seen by a small library preloaded into the relay that logs every getenv and secure_getenv
// call, and the moment main is entered; it is compiled here, with no sanitizer, from the C
// below. Before main only the runtime libraries run (and read their own tunables); from main
// on, every read is the relay's.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "support/relay_fixture.h"

namespace halvora::testing {
namespace {

using ::testing::Contains;
using ::testing::IsSubsetOf;

// Logs each name asked for, one a line, to the file named by LOG (a literal put in by the test,
// so that the logger reads no environment of its own), then answers as the C library does. The
// C library's start-up calls main through __libc_start_main, which the logger takes over to log
// the line kMainLine first.
constexpr const char* kMainLine = "-- main";
constexpr const char* kLoggerSource = R"(
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

static void log_name(const char* name) {
  int fd = open(LOG, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)!write(fd, name, strlen(name));
  (void)!write(fd, "\n", 1);
  close(fd);
}
char* getenv(const char* name) {
  static char* (*next)(const char*);
  if (!next) next = (char* (*)(const char*))dlsym(RTLD_NEXT, "getenv");
  log_name(name);
  return next(name);
}
char* secure_getenv(const char* name) {
  static char* (*next)(const char*);
  if (!next) next = (char* (*)(const char*))dlsym(RTLD_NEXT, "secure_getenv");
  log_name(name);
  return next(name);
}
typedef int (*main_fn)(int, char**, char**);
static main_fn real_main;
static int logged_main(int argc, char** argv, char** envp) {
  log_name("-- main");
  return real_main(argc, argv, envp);
}
int __libc_start_main(main_fn main, int argc, char** argv, void (*init)(void),
                      void (*fini)(void), void (*rtld_fini)(void), void* stack_end) {
  int (*next)(main_fn, int, char**, void (*)(void), void (*)(void), void (*)(void), void*) =
      (int (*)(main_fn, int, char**, void (*)(void), void (*)(void), void (*)(void), void*))
          dlsym(RTLD_NEXT, "__libc_start_main");
  real_main = main;
  return next(logged_main, argc, argv, init, fini, rtld_fini, stack_end);
}
)";

// The names a run asked for: before main (by the runtime libraries' start-up) and from main on
// (by the relay).
struct Asked {
  std::set<std::string> before_main;
  std::set<std::string> from_main;
  bool main_seen = false;
};

class RelayEnvironment : public RelayFixture {
 protected:
  // Builds the getenv logger, for the tests that preload it (skipped where that cannot be done).
  void build_logger() {
#if !defined(__linux__)
    GTEST_SKIP() << "the getenv logger is preloaded with LD_PRELOAD, which needs Linux";
#endif
    log_ = home_.path() + "/getenv.log";
    const std::string source = home_.path() + "/getenv_logger.c";
    logger_ = home_.path() + "/getenv_logger.so";
    std::ofstream(source) << kLoggerSource;
    Relay compiler(HALVORA_C_COMPILER, {"PATH=/usr/bin:/bin"}, {.build_machine_program = true},
                   {"-shared", "-fPIC", "-O1", "-DLOG=\"" + log_ + "\"", "-o", logger_, source,
                    "-ldl"});
    ASSERT_TRUE(compiler.spawned());
    ASSERT_EQ(compiler.exit_code(30000), 0) << compiler.stderr_text();
  }

  // The relay runs with the logger preloaded after anything the build's sanitizer runtime needs
  // first (a dynamically linked AddressSanitizer insists on being the first library).
  std::vector<std::string> preload_env() const {
    const std::string first = HALVORA_PRELOAD_FIRST;
    return {"LD_PRELOAD=" + (first.empty() ? logger_ : first + ":" + logger_)};
  }

  // The names logged since the last call, then cleared. A log without the main line is a
  // logger that did not see main: everything in it counts as the relay's.
  Asked names_asked() {
    Asked asked;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) {
      if (line == kMainLine) {
        asked.main_seen = true;
      } else {
        (asked.main_seen ? asked.from_main : asked.before_main).insert(line);
      }
    }
    std::remove(log_.c_str());
    if (!asked.main_seen) asked.from_main.swap(asked.before_main);
    return asked;
  }

  std::string log_;
  std::string logger_;
};

// What the relay's own code reads.
const std::set<std::string> kVariables = {"HOME", "TMPDIR", "TMP", "TEMP"};
// What the runtime libraries may read before main: their own tunables, no configuration of the
// relay. The C library reads GLIBC_TUNABLES in its loader, before any getenv can be seen;
// libstdc++ from GCC 13 on reads GLIBCXX_TUNABLES to size its emergency exception pool (the
// relay links it statically); libc++ reads nothing.
const std::set<std::string> kRuntimeTunables = {"GLIBC_TUNABLES", "GLIBCXX_TUNABLES"};

// The names one run asked for, each where it may be asked.
void expect_only_own_reads(const Asked& asked) {
  EXPECT_TRUE(asked.main_seen) << "the logger did not see main start";
  EXPECT_THAT(asked.before_main, IsSubsetOf(kRuntimeTunables));
  EXPECT_THAT(asked.from_main, IsSubsetOf(kVariables));
  EXPECT_THAT(asked.from_main, Contains("HOME"));
}

TEST_F(RelayEnvironment, AsksForTheHomeAndTemporaryDirectoriesOnly) {
  ASSERT_NO_FATAL_FAILURE(build_logger());
  if (IsSkipped()) return;
  // No hub: the relay finds nothing and ends with 1.
  extra_env_ = preload_env();
  {
    auto relay = start();
    relay->close_in();
    EXPECT_EQ(finish(*relay), 1);
    expect_only_own_reads(names_asked());
  }
  // A hub, a message each way.
  {
    auto relay = start_connected();
    ASSERT_TRUE(relay->send_frame(hello_frame_text()));
    EXPECT_EQ(read_line(hub().peer()), hello_hub_line());
    ASSERT_TRUE(write_all(hub().peer(), offer_text() + "\n"));
    EXPECT_EQ(read_frame(relay->out()), offer_text());
    relay->close_in();
    EXPECT_EQ(finish(*relay), 0);
    expect_only_own_reads(names_asked());
  }
}

// Variables that make some digest libraries report their start-up on standard error or choose
// other code: the relay stays silent, with a hub and without.
TEST_F(RelayEnvironment, DigestLibrarySwitchesChangeNothing) {
  extra_env_ = {"NETTLE_FAT_VERBOSE=1", "NETTLE_FAT_OVERRIDE=none"};
  {
    auto relay = start();
    relay->close_in();
    EXPECT_EQ(finish(*relay), 1);  // finish checks that standard error stayed empty
  }
  auto relay = start_connected();
  ASSERT_TRUE(relay->send_frame(hello_frame_text()));
  EXPECT_EQ(read_line(hub().peer()), hello_hub_line());
  relay->close_in();
  EXPECT_EQ(finish(*relay), 0);
}

}  // namespace
}  // namespace halvora::testing
