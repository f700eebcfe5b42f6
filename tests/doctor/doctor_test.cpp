// The real doctor and the real relay against real files in a temporary home: every way the check
// list can fail gives its line and status, and the doctor's verdict is the relay's outcome.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <memory>
#include <sstream>

// The test program compiles its own Boost.JSON: it is linked before the core library, whose
// third_party/boost_json_parts.cpp compiles a few of the same pieces, so that object is never
// pulled in beside it.
#include <boost/json/src.hpp>

#include "endpoint/sha256.h"
#include "support/relay_harness.h"

namespace halvora::testing {
namespace {

using ::testing::Contains;
using ::testing::StartsWith;

constexpr uid_t OTHER_UID = 54321;

struct DoctorRun {
  int status = -1;
  std::string out;
  std::string err;
};

DoctorRun run_doctor(const std::vector<std::string>& env,
                     const std::vector<std::string>& args = {}) {
  Relay doctor(HALVORA_DOCTOR_BINARY, env, {}, args);
  EXPECT_TRUE(doctor.spawned());
  DoctorRun run;
  run.out = doctor.stdout_text();
  run.status = doctor.exit_code();
  run.err = doctor.stderr_text();
  return run;
}

// The relay with its input at its end: 0 once it has connected, 1 when it cannot.
int run_relay(const std::vector<std::string>& env) {
  Relay relay(HALVORA_RELAY_BINARY, env);
  EXPECT_TRUE(relay.spawned());
  relay.close_in();
  const int status = relay.exit_code();
  EXPECT_EQ(relay.stderr_text(), "");
  return status;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The files of one case, in a home of its own.
struct Scene {
  explicit Scene(const std::string& below) : home(below) {}
  TempHome home;
  TempHome elsewhere;
  std::unique_ptr<TestHub> hub;
  std::unique_ptr<TestHub> other_hub;
  std::string channel() const { return home.channel_dir(); }
  std::string socket() const { return home.socket_path(); }
};

void make_channel(Scene& s) {
  std::filesystem::create_directories(s.channel());
  ::chmod(s.channel().c_str(), 0700);
}

struct Case {
  const char* name;
  std::string below;  // the home inside the temporary directory ("" for the directory itself)
  std::function<void(Scene&)> prepare;
  std::function<std::string(const Scene&)> line;  // the line that names the outcome
  bool connects;
  bool root_only = false;
};

TEST(Doctor, EachOutcomeHasItsLineAndTheRelayAgrees) {
  // A home of 50 bytes gives a long-form socket path of 103 bytes, the longest that connects.
  const std::string pad50(50 - 19, 'h'), pad51(51 - 19, 'h');
  const Case cases[] = {
      {"listening hub", "", [](Scene& s) { s.hub = std::make_unique<TestHub>(s.home); },
       [](const Scene&) { return "connect: connected (closed at once, nothing sent)"; }, true},
      {"missing directory", "", [](Scene&) {},
       [](const Scene& s) {
         return "check 1 directory " + s.channel() + ": missing  [the relay stops here]";
       },
       false},
      {"missing socket", "", make_channel,
       [](const Scene& s) {
         return "check 2 socket " + s.socket() + ": missing  [the relay stops here]";
       },
       false},
      {"socket is a regular file", "",
       [](Scene& s) {
         make_channel(s);
         std::ofstream(s.socket()) << "x";
       },
       [](const Scene& s) {
         return "check 2 socket " + s.socket() +
                ": wrong type: regular file (want a socket)  [the relay stops here]";
       },
       false},
      {"socket is a link to a listening hub", "",
       [](Scene& s) {
         make_channel(s);
         s.other_hub = std::make_unique<TestHub>(s.elsewhere);
         ::symlink(s.elsewhere.socket_path().c_str(), s.socket().c_str());
       },
       [](const Scene& s) {
         return "check 2 socket " + s.socket() +
                ": symbolic link (not followed; want a socket)  [the relay stops here]";
       },
       false},
      {"directory open to its group", "",
       [](Scene& s) {
         s.hub = std::make_unique<TestHub>(s.home);
         ::chmod(s.channel().c_str(), 0750);
       },
       [](const Scene& s) {
         return "check 1 directory " + s.channel() +
                ": mode too open: group/other bits 050 (want 000)  [the relay stops here]";
       },
       false},
      {"socket of another user", "",
       [](Scene& s) {
         s.hub = std::make_unique<TestHub>(s.home);
         ::lchown(s.socket().c_str(), OTHER_UID, -1);
       },
       [](const Scene& s) {
         return "check 2 socket " + s.socket() + ": wrong owner: uid 54321 (yours: uid " +
                std::to_string(::getuid()) + ")  [the relay stops here]";
       },
       false, /*root_only=*/true},
      {"socket with no listener", "",
       [](Scene& s) { s.hub = std::make_unique<TestHub>(s.home, /*listen_now=*/false); },
       [](const Scene&) { return "connect: refused (nobody listens on the socket)"; }, false},
      {"socket path of 103 bytes", pad50,
       [](Scene& s) { s.hub = std::make_unique<TestHub>(s.home); },
       [](const Scene&) { return "socket path: 103 bytes (at most 103, 104 with the NUL): ok"; },
       true},
      // Bindable here, where the address has room for more than the relay ever connects.
      {"socket path of 104 bytes", pad51,
       [](Scene& s) { s.hub = std::make_unique<TestHub>(s.home); },
       [](const Scene&) {
         return "socket path: 104 bytes (at most 103, 104 with the NUL): too long by 1 bytes";
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.root_only && ::geteuid() != 0) {
      std::cout << "skipped without root: " << c.name << "\n";
      continue;
    }
    Scene scene(c.below);
    c.prepare(scene);
    const std::vector<std::string> env{"HOME=" + scene.home.path()};

    const DoctorRun text = run_doctor(env);
    EXPECT_EQ(text.status, c.connects ? 0 : 1);
    EXPECT_EQ(text.err, "");
    const std::vector<std::string> lines = lines_of(text.out);
    EXPECT_THAT(lines, Contains(c.line(scene))) << text.out;
    if (c.connects) {
      EXPECT_THAT(lines, Contains("verdict: the relay would connect"));
    } else {
      EXPECT_THAT(lines, Contains(StartsWith("verdict: the relay would not connect: ")));
    }

    const DoctorRun json = run_doctor(env, {"--json"});
    EXPECT_EQ(json.status, text.status);
    boost::system::error_code error;
    const boost::json::value report = boost::json::parse(json.out, error);
    ASSERT_FALSE(error) << json.out;
    EXPECT_EQ(report.at("would_connect").as_bool(), c.connects);

    EXPECT_EQ(run_relay(env), c.connects ? 0 : 1);
  }
}

// The doctor goes on past the relay's stop with the same check, and says where the relay stopped.
TEST(Doctor, ShowsEveryEntryAndWhereTheRelayStops) {
  Scene scene("");
  make_channel(scene);
  ::chmod(scene.channel().c_str(), 0705);
  std::filesystem::create_directory(scene.socket());
  const DoctorRun run = run_doctor({"HOME=" + scene.home.path()}, {"--json"});
  EXPECT_EQ(run.status, 1);
  const boost::json::value report = boost::json::parse(run.out);
  const boost::json::array& checks = report.at("checks").as_array();
  ASSERT_EQ(checks.size(), 2u);
  EXPECT_EQ(checks[0].at("result").as_string(), "mode_too_open");
  EXPECT_EQ(checks[0].at("open_bits").as_string(), "005");
  EXPECT_TRUE(checks[0].at("relay_stops_here").as_bool());
  EXPECT_EQ(checks[1].at("result").as_string(), "wrong_type");
  EXPECT_EQ(checks[1].at("found_type").as_string(), "directory");
  EXPECT_FALSE(checks[1].at("walked_by_relay").as_bool());
  EXPECT_EQ(report.at("verdict").as_string(), "check_failed");
  EXPECT_EQ(report.at("connection").at("outcome").as_string(), "not_attempted");
}

TEST(Doctor, SaysWhereTheHomeAndTemporaryDirectoryCameFrom) {
  TempHome home;
  const passwd* account = ::getpwuid(::getuid());
  ASSERT_NE(account, nullptr);
  const std::string long_home = home.path() + "/" + std::string(60, 'x');
  struct Case {
    std::vector<std::string> env;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {{"HOME=" + home.path(), "TMPDIR=", "TMP=\xff", "TEMP=/var/tmp"},
       {"home: " + home.path() + " (from HOME)",
        "temp: /var/tmp (from TEMP; TMPDIR empty, TMP not UTF-8)",
        "form: long (the long socket path is below 101 bytes)"}},
      {{"HOME=", "TMP=/tmp/x//"},
       {"home: " + std::string(account->pw_dir) + " (from the account record; HOME empty)",
        "temp: /tmp/x// (from TMP; TMPDIR unset)"}},
      {{"HOME=" + long_home},
       {"temp: /tmp (default; TMPDIR unset, TMP unset, TEMP unset)",
        "long socket path: 132 bytes (not below the 101-byte threshold)",
        "per-user temp: \"/tmp\" fails: not six pieces as in /var/folders/A/B/T",
        "form: long (the long socket path is 101 bytes or more, but the temporary directory is "
        "not per-user)"}},
      {{"HOME=" + long_home, "TMPDIR=/var/folders/ab/cd/T///"},
       {"per-user temp: \"/var/folders/ab/cd/T\" passes",
        "form: short (the long socket path is 101 bytes or more, and the temporary directory is "
        "per-user)",
        "check 1 directory /var/folders/ab/cd/T: missing  [the relay stops here]"}},
      {{"HOME=" + long_home, "TMPDIR=/private/var/folders/ab/./T"},
       {"per-user temp: \"/private/var/folders/ab/./T\" fails: not in clean form"}},
  };
  for (const Case& c : cases) {
    const DoctorRun run = run_doctor(c.env);
    const std::vector<std::string> lines = lines_of(run.out);
    for (const std::string& line : c.lines) EXPECT_THAT(lines, Contains(line)) << run.out;
  }
}

std::string manifest_dir(const TempHome& home, const std::string& browser_dir) {
  const std::string dir = home.path() + "/" + browser_dir;
  std::filesystem::create_directories(dir);
  return dir + "/com.halvora.relay.json";
}

TEST(Doctor, ReadsTheManifestOfEachBrowser) {
#ifdef __APPLE__
  const std::string chrome = "Library/Application Support/Google/Chrome/NativeMessagingHosts";
  const std::string chromium = "Library/Application Support/Chromium/NativeMessagingHosts";
  const std::string brave =
      "Library/Application Support/BraveSoftware/Brave-Browser/NativeMessagingHosts";
  const std::string firefox = "Library/Application Support/Mozilla/NativeMessagingHosts";
  const std::string edge = "Library/Application Support/Microsoft Edge/NativeMessagingHosts";
#else
  const std::string chrome = ".config/google-chrome/NativeMessagingHosts";
  const std::string chromium = ".config/chromium/NativeMessagingHosts";
  const std::string brave = ".config/BraveSoftware/Brave-Browser/NativeMessagingHosts";
  const std::string firefox = ".mozilla/native-messaging-hosts";
  const std::string edge = ".config/microsoft-edge/NativeMessagingHosts";
#endif
  TempHome home;
  const std::string relay = HALVORA_RELAY_BINARY;
  const std::string not_executable = home.path() + "/plain";
  std::ofstream(not_executable) << "x";
  ::chmod(not_executable.c_str(), 0644);

  std::ofstream(manifest_dir(home, chrome))
      << R"({"name":"com.halvora.relay","type":"stdio","path":")" << relay
      << R"(","allowed_origins":["chrome-extension://abcdefghijklmnopabcdefghijklmnop/"]})";
  std::ofstream(manifest_dir(home, firefox))
      << R"({"name":"other","path":"/nonexistent/relay","allowed_extensions":["a@b.example"]})";
  std::ofstream(manifest_dir(home, chromium)) << R"({"name":"com.halvora.relay",)";
  std::ofstream(manifest_dir(home, brave))
      << R"({"name":"com.halvora.relay","path":")" << not_executable << R"("})";
  const std::string edge_file = home.path() + "/" + edge + "/com.halvora.relay.json";

  const DoctorRun run = run_doctor({"HOME=" + home.path()});
  const std::vector<std::string> lines = lines_of(run.out);
  const std::string expected[] = {
      "manifest Google Chrome: " + home.path() + "/" + chrome + "/com.halvora.relay.json",
      "  executable: " + relay + " (exists)",
      "  allowed_origins: chrome-extension://abcdefghijklmnopabcdefghijklmnop/",
      "  name: other (want com.halvora.relay)",
      "  executable: /nonexistent/relay (missing)",
      "  allowed_extensions: a@b.example",
      "  executable: " + not_executable + " (not executable)",
      "  allowed_origins: (none)",
      "manifest Microsoft Edge: " + edge_file + ": not installed",
  };
  for (const std::string& line : expected) EXPECT_THAT(lines, Contains(line)) << run.out;
  EXPECT_THAT(lines, Contains(StartsWith("  not JSON: "))) << run.out;

  const boost::json::value report =
      boost::json::parse(run_doctor({"HOME=" + home.path()}, {"--json"}).out);
  std::map<std::string, std::string> states;
  for (const boost::json::value& m : report.at("manifests").as_array()) {
    const boost::json::object& o = m.as_object();
    const boost::json::value* state = o.if_contains("executable_state");
    states[std::string(o.at("browser").as_string())] =
        state ? std::string(state->as_string())
              : (o.at("installed").as_bool() ? "error" : "not installed");
  }
  EXPECT_EQ(states, (std::map<std::string, std::string>{{"Google Chrome", "ok"},
                                                        {"Firefox", "missing"},
                                                        {"Chromium", "error"},
                                                        {"Brave", "not_executable"},
                                                        {"Microsoft Edge", "not installed"}}));
}

// Both forms name the SHA-256 implementation the relay is linked with, which is the doctor's own.
TEST(Doctor, NamesTheDigestImplementation) {
  TempHome home;
  const std::string name(digest_implementation());
  EXPECT_THAT(lines_of(run_doctor({"HOME=" + home.path()}).out),
              Contains("digest: SHA-256 from " + name));
  const DoctorRun json = run_doctor({"HOME=" + home.path()}, {"--json"});
  EXPECT_EQ(boost::json::parse(json.out).at("digest").as_string(), name);
}

TEST(Doctor, UnknownArgumentIsAUsageError) {
  const DoctorRun run = run_doctor({"HOME=/nonexistent"}, {"--verbose"});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_THAT(run.err, StartsWith("halvora-relay-doctor: unknown argument \"--verbose\""));
}

}  // namespace
}  // namespace halvora::testing
