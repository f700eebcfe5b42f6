// The real relay reads nothing from its environment but HOME, TMPDIR, TMP and TEMP, and
// nothing in it, whatever it holds, makes the relay write to standard error. The reads are
// seen by a small library preloaded into the relay that logs every getenv and secure_getenv
// call; it is compiled here, with no sanitizer, from the C below.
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
// so that the logger reads no environment of its own), then answers as the C library does.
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
)";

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

  // The names logged since the last call, then cleared.
  std::vector<std::string> names_asked() {
    std::vector<std::string> names;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) names.push_back(line);
    std::remove(log_.c_str());
    return names;
  }

  std::string log_;
  std::string logger_;
};

const std::vector<std::string> kVariables = {"HOME", "TMPDIR", "TMP", "TEMP"};

std::set<std::string> distinct(const std::vector<std::string>& names) {
  return std::set<std::string>(names.begin(), names.end());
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
    const std::set<std::string> names = distinct(names_asked());
    EXPECT_THAT(names, IsSubsetOf(std::set<std::string>(kVariables.begin(), kVariables.end())));
    EXPECT_THAT(names, Contains("HOME"));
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
    const std::set<std::string> names = distinct(names_asked());
    EXPECT_THAT(names, IsSubsetOf(std::set<std::string>(kVariables.begin(), kVariables.end())));
    EXPECT_THAT(names, Contains("HOME"));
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
