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
#include "sandbox/sandbox.h"
#include "support/relay_harness.h"

namespace halvora::testing {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::EndsWith;
using ::testing::Not;
using ::testing::StartsWith;

// Expected texts below spell this number out as "uid 54321", so the two must change together. It
// has to differ from root and from whoever runs the tests.
constexpr uid_t OTHER_UID = 54321;

struct DoctorRun {
  int status = -1;
  std::string out;
  std::string err;
};

// The system-wide manifest directories of the tests: empty unless a test gives its own, so
// that the machine's own manifests never count.
const std::string& empty_system_root() {
  // Made on the first call and kept until the test program ends, so all runs without a root of
  // their own share one directory. Nothing may be written into it, or later tests would find
  // manifests there.
  static const TempHome root;
  return root.path();
}

// The environment is taken by value because a line may be added to it. An entry for the system
// root given by the caller is kept as it is. The doctor's input is left alone, as the tests that
// come through here hand it files and never "-".
DoctorRun run_doctor(std::vector<std::string> env, const std::vector<std::string>& args = {}) {
  if (std::none_of(env.begin(), env.end(), [](const std::string& e) {
        return e.starts_with("HALVORA_DOCTOR_SYSTEM_ROOT=");
      })) {
    env.push_back("HALVORA_DOCTOR_SYSTEM_ROOT=" + empty_system_root());
  }
  Relay doctor(HALVORA_DOCTOR_BINARY, env, {}, args);
  EXPECT_TRUE(doctor.spawned());
  DoctorRun run;
  // Output is read to its end before the exit status is asked for, so a long report cannot leave
  // the doctor waiting on a full pipe.
  run.out = doctor.stdout_text();
  run.status = doctor.exit_code();
  run.err = doctor.stderr_text();
  return run;
}

// The relay with its input at its end: 0 once it has connected, 1 when it cannot.
int run_relay(const std::vector<std::string>& env) {
  // Unlike the doctor, the relay gets the environment exactly as given. Its input is closed before
  // its status is awaited, since a connected relay would otherwise go on waiting for frames. It
  // must say nothing on its error stream whether it connects or not.
  Relay relay(HALVORA_RELAY_BINARY, env);
  EXPECT_TRUE(relay.spawned());
  relay.close_in();
  const int status = relay.exit_code();
  EXPECT_EQ(relay.stderr_text(), "");
  return status;
}

// A path as the doctor writes it into a fix: one shell word.
std::string quoted(const std::string& path) { return "'" + path + "'"; }

// The mode and owner the doctor shows after an entry's result, as lstat finds them.
std::string mode_and_owner(const std::string& path) {
  // lstat and not stat, so that for a symbolic link the mode and owner are those of the link
  // itself, which is what the check judges. A path that does not exist gives "", and the expected
  // line then has no such part.
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return "";
  // The mask drops the file type and keeps at most four octal digits, so with the NUL five of the
  // eight bytes are used. A directory of mode 0750 owned by uid 1000 gives " (mode 0750, owner uid
  // 1000)".
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
  return std::string(" (mode ") + mode + ", owner uid " + std::to_string(info.st_uid) + ")";
}

// Shared by the lines for a missing directory, a missing socket and a socket nobody listens on;
// all three have the same remedy.
const std::string START_HUB = "fix: start the hub (for development: tools/dev-hub)";

// A path as the doctor writes it into a fix: as it is when it holds no character a shell treats
// specially, else between single quotes.
std::string shell_word(const std::string& path) {
  const bool plain = std::all_of(path.begin(), path.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) ||
           std::string_view("/._-+:@%,=").find(c) != std::string_view::npos;
  });
  return plain ? path : "'" + path + "'";
}

// How a fix from the doctor of a build names the installer: the source tree's, with the relay
// that build made beside the doctor.
const std::string INSTALL_HOST =
    "scripts/install-host --binary " + shell_word(HALVORA_RELAY_BINARY);

// The verdict when the relay connects and Chromium, alone of the browsers, can start it.
const std::string CONNECTS = "verdict: the relay would connect; browsers: can start the relay: "
                             "Chromium";

// The line feeds are dropped and empty lines are kept. A last line counts whether or not a line
// feed ends it, so tests built on this do not notice when the final one is absent.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

#ifdef __APPLE__
const std::string CHROMIUM_USER_DIR = "Library/Application Support/Chromium/NativeMessagingHosts";
const std::string FIREFOX_USER_DIR = "Library/Application Support/Mozilla/NativeMessagingHosts";
const std::string CHROMIUM_SYSTEM_DIR = "Library/Application Support/Chromium/NativeMessagingHosts";
#else
const std::string CHROMIUM_USER_DIR = ".config/chromium/NativeMessagingHosts";
const std::string FIREFOX_USER_DIR = ".mozilla/native-messaging-hosts";
// No leading slash, because the path is always joined to a root of the test's own. The system-wide
// directory is spelt in lower case with hyphens here, unlike the one below the user's home.
const std::string CHROMIUM_SYSTEM_DIR = "etc/chromium/native-messaging-hosts";
#endif
// The scheme with "://" is 19 characters, followed by the 32 letters of the id, a to p twice, and
// the closing slash. A later test cuts the bare id out by these positions.
const std::string GOOD_ORIGIN = "chrome-extension://abcdefghijklmnopabcdefghijklmnop/";

// `list` is a whole member with its name, such as "allowed_origins":[...], so a caller can give
// the Chromium form, the Firefox form or a faulty one. All parts are pasted in unescaped: a path
// or name with a quote or backslash would break the JSON.
std::string manifest_text(const std::string& name, const std::string& path,
                          const std::string& list) {
  return R"({"name":")" + name + R"(","type":"stdio","path":")" + path + R"(",)" + list + "}";
}

// Creates the directory but gives back the path of the manifest file inside it, which the caller
// still has to write. Calling it again for the same place is harmless, and one test does so to
// find the file it removes.
std::string manifest_dir(const TempHome& home, const std::string& browser_dir) {
  const std::string dir = home.path() + "/" + browser_dir;
  std::filesystem::create_directories(dir);
  return dir + "/com.halvora.relay.json";
}

// A manifest with which Chromium can start the relay for GOOD_ORIGIN.
void install_sound_manifest(const TempHome& home) {
  // The stream is a temporary, so the file is flushed and closed at the end of this statement and
  // is complete before any doctor starts.
  std::ofstream(manifest_dir(home, CHROMIUM_USER_DIR))
      << manifest_text("com.halvora.relay", HALVORA_RELAY_BINARY,
                       R"("allowed_origins":[")" + GOOD_ORIGIN + R"("])");
}

// The files of one case, in a home of its own, where a browser could start the relay.
struct Scene {
  // With no manifest at all the doctor's status would be 1 even when the relay connects. The sound
  // one put in here leaves the outcome of each case to what the case itself prepares.
  explicit Scene(const std::string& below) : home(below) { install_sound_manifest(home); }
  // The homes are declared before the hubs, so they are destroyed after them: a hub is gone before
  // the directory that holds its socket.
  TempHome home;
  TempHome elsewhere;
  std::unique_ptr<TestHub> hub;
  std::unique_ptr<TestHub> other_hub;
  std::string channel() const { return home.channel_dir(); }
  std::string socket() const { return home.socket_path(); }
};

void make_channel(Scene& s) {
  // The mode that create_directories leaves depends on the umask, for example 0755 under 022, and
  // the directory check refuses any group or other bit. Hence the explicit chmod after it.
  std::filesystem::create_directories(s.channel());
  ::chmod(s.channel().c_str(), 0700);
}

// Paths in the expected lines are known only once the scene's temporary directory exists, so the
// lines are functions of the scene and not strings. A case without a blocker still has to produce
// a "would not connect" verdict, but what that verdict names is not compared.
struct Case {
  const char* name;
  std::string below;  // the home inside the temporary directory ("" for the directory itself)
  std::function<void(Scene&)> prepare;
  std::function<std::string(const Scene&)> line;  // the line that names the outcome
  bool connects;
  bool root_only = false;
  // What the verdict names first, when the relay would not connect: the deepest blocker.
  std::function<std::string(const Scene&)> blocker = nullptr;
};

TEST(Doctor, EachOutcomeHasItsLineAndTheRelayAgrees) {
  // A home of 50 bytes gives a long-form socket path of 103 bytes, the longest that connects.
  const std::string pad50(50 - 19, 'h'), pad51(51 - 19, 'h'), pad56(56 - 19, 'h');
  const Case cases[] = {
      {"listening hub", "", [](Scene& s) { s.hub = std::make_unique<TestHub>(s.home); },
       [](const Scene&) { return "connect: connected (closed at once, nothing sent)"; }, true},
      {"missing directory", "", [](Scene&) {},
       [](const Scene& s) {
         return "check 1 directory " + s.channel() + ": missing  [the relay stops here]; " +
                START_HUB;
       },
       false, false, [](const Scene& s) { return "check 1 directory " + s.channel(); }},
      {"missing socket", "", make_channel,
       [](const Scene& s) {
         return "check 2 socket " + s.socket() + ": missing  [the relay stops here]; " + START_HUB;
       },
       false},
      {"socket is a regular file", "",
       [](Scene& s) {
         make_channel(s);
         std::ofstream(s.socket()) << "x";
       },
       [](const Scene& s) {
         return "check 2 socket " + s.socket() + ": wrong type: regular file (want a socket)" +
                mode_and_owner(s.socket()) +
                "  [the relay stops here]; fix: remove it, then start the hub: rm " +
                quoted(s.socket());
       },
       false},
      {"socket is a link to a listening hub", "",
       [](Scene& s) {
         make_channel(s);
         s.other_hub = std::make_unique<TestHub>(s.elsewhere);
         ASSERT_EQ(::symlink(s.elsewhere.socket_path().c_str(), s.socket().c_str()), 0);
       },
       [](const Scene& s) {
         return "check 2 socket " + s.socket() + ": symbolic link (not followed; want a socket)" +
                mode_and_owner(s.socket()) +
                "  [the relay stops here]; fix: remove the link, then start the hub: rm " +
                quoted(s.socket());
       },
       false},
      {"directory open to its group", "",
       [](Scene& s) {
         s.hub = std::make_unique<TestHub>(s.home);
         ::chmod(s.channel().c_str(), 0750);
       },
       [](const Scene& s) {
         return "check 1 directory " + s.channel() +
                ": mode too open: group/other bits 050 (want 000)" + mode_and_owner(s.channel()) +
                "  [the relay stops here]; fix: chmod 700 " + quoted(s.channel());
       },
       false},
      {"socket of another user", "",
       [](Scene& s) {
         s.hub = std::make_unique<TestHub>(s.home);
         ASSERT_EQ(::lchown(s.socket().c_str(), OTHER_UID, -1), 0);
       },
       [](const Scene& s) {
         return "check 2 socket " + s.socket() + ": wrong owner: uid 54321 (yours: uid " +
                std::to_string(::getuid()) + ")" + mode_and_owner(s.socket()) +
                "  [the relay stops here]; fix: remove the other user's socket, then start your "
                "hub: sudo rm " +
                quoted(s.socket());
       },
       false, /*root_only=*/true},
      {"socket with no listener", "",
       [](Scene& s) { s.hub = std::make_unique<TestHub>(s.home, /*listen_now=*/false); },
       [](const Scene&) { return "connect: refused (nobody listens on the socket); " + START_HUB; },
       false, false, [](const Scene&) { return std::string("connect"); }},
      {"socket path of 103 bytes", pad50,
       [](Scene& s) { s.hub = std::make_unique<TestHub>(s.home); },
       [](const Scene&) { return "socket path: 103 bytes (at most 103, 104 with the NUL): ok"; },
       true},
      // Bindable here, where the address has room for more than the relay ever connects.
      {"socket path of 104 bytes", pad51,
       [](Scene& s) { s.hub = std::make_unique<TestHub>(s.home); },
       // Only on macOS can TMPDIR give the short form: elsewhere no TMPDIR is per-user.
       [](const Scene&) {
         return "socket path: 104 bytes (at most 103, 104 with the NUL): too long by 1 byte; "
#ifdef __APPLE__
                "fix: the long path is 1 byte over: use a shorter HOME, or set TMPDIR to your "
                "per-user directory (/var/folders/.../T, as macOS sets it)";
#else
                "fix: the long path is 1 byte over: use a HOME at least 1 byte shorter";
#endif
       },
       false, false, [](const Scene&) { return std::string("socket path: 104 bytes"); }},
      // Too long for any hub to make the socket: the socket is missing because of the length,
      // and the verdict names the length.
      {"socket path of 109 bytes and no socket", pad56, make_channel,
       [](const Scene& s) {
         return "check 2 socket " + s.socket() + ": missing  [the relay stops here]; " + START_HUB;
       },
       false, false, [](const Scene&) { return std::string("socket path: 109 bytes"); }},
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
      EXPECT_THAT(lines, Contains(CONNECTS));
    } else {
      EXPECT_THAT(lines, Contains(StartsWith("verdict: the relay would not connect: ")));
    }
    if (c.blocker) {
      EXPECT_THAT(lines,
                  Contains(StartsWith("verdict: the relay would not connect: " + c.blocker(scene))))
          << text.out;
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
  // Two faults at once: the directory is open to others, and a directory stands where the socket
  // should be. The relay gets no further than the first, and the second must still be reported.
  std::filesystem::create_directory(scene.socket());
  const DoctorRun run = run_doctor({"HOME=" + scene.home.path()}, {"--json"});
  EXPECT_EQ(run.status, 1);
  const boost::json::value report = boost::json::parse(run.out);
  const boost::json::array& checks = report.at("checks").as_array();
  ASSERT_EQ(checks.size(), 2u);
  EXPECT_EQ(checks[0].at("result").as_string(), "mode_too_open");
  // Mode 0705 has 0 for the group and 5 for others, the mirror image of the 0750 case.
  EXPECT_EQ(checks[0].at("open_bits").as_string(), "005");
  EXPECT_TRUE(checks[0].at("relay_stops_here").as_bool());
  EXPECT_EQ(checks[1].at("result").as_string(), "wrong_type");
  EXPECT_EQ(checks[1].at("found_type").as_string(), "directory");
  // The doctor looked at the socket's path, but the relay had already stopped at the directory.
  // The report keeps the two apart, so that the second result is not taken for the reason the
  // relay failed.
  EXPECT_FALSE(checks[1].at("walked_by_relay").as_bool());
  EXPECT_EQ(report.at("verdict").as_string(), "check_failed");
  // No connection is tried after a failed check, so the outcome says that and is not an error of
  // connecting.
  EXPECT_EQ(report.at("connection").at("outcome").as_string(), "not_attempted");
}

TEST(Doctor, SaysWhereTheHomeAndTemporaryDirectoryCameFrom) {
  TempHome home;
  // An empty HOME counts as none, and the account record gives the home instead. Its directory is
  // read here because it differs from machine to machine.
  const passwd* account = ::getpwuid(::getuid());
  ASSERT_NE(account, nullptr);
  // 18 bytes of temporary home, a slash and 60 letters make 79; with the 53 bytes down to the
  // socket that is 132, well past the threshold of 101. The directory is never created, as only
  // the choice of path is tested.
  const std::string long_home = home.path() + "/" + std::string(60, 'x');
  struct Case {
    std::vector<std::string> env;
    std::vector<std::string> lines;
  };
  // TMPDIR, TMP and TEMP are tried in that order, and each one passed over is listed with its
  // reason: unset, empty or not UTF-8. The value chosen is shown as it was given, with its
  // trailing slashes, while the per-user test judges it without them. The short form needs both a
  // long socket path and a per-user temporary directory, and the cases cover one of the two and
  // both.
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
        "check 1 directory /var/folders/ab/cd/T: missing  [the relay stops here]; " + START_HUB}},
      {{"HOME=" + long_home, "TMPDIR=/private/var/folders/ab/./T"},
       {"per-user temp: \"/private/var/folders/ab/./T\" fails: not in clean form"}},
  };
  // The exit status is left out on purpose: one case falls back to the real home of whoever runs
  // the tests, where anything may be installed or running.
  for (const Case& c : cases) {
    const DoctorRun run = run_doctor(c.env);
    const std::vector<std::string> lines = lines_of(run.out);
    for (const std::string& line : c.lines) EXPECT_THAT(lines, Contains(line)) << run.out;
  }
}

TEST(Doctor, ReadsTheManifestOfEachBrowser) {
  // Brave shares Chrome's directory on macOS, so the not-executable manifest goes to Edge's
  // there, and no directory is left empty.
#ifdef __APPLE__
  const std::string chrome = "Library/Application Support/Google/Chrome/NativeMessagingHosts";
  const std::string chromium = "Library/Application Support/Chromium/NativeMessagingHosts";
  const std::string firefox = "Library/Application Support/Mozilla/NativeMessagingHosts";
  const std::string plain = "Library/Application Support/Microsoft Edge/NativeMessagingHosts";
  const std::string chrome_label = "Google Chrome and Brave", plain_label = "Microsoft Edge";
#else
  const std::string chrome = ".config/google-chrome/NativeMessagingHosts";
  const std::string chromium = ".config/chromium/NativeMessagingHosts";
  const std::string firefox = ".mozilla/native-messaging-hosts";
  const std::string plain = ".config/BraveSoftware/Brave-Browser/NativeMessagingHosts";
  const std::string chrome_label = "Google Chrome", plain_label = "Brave";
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
  std::ofstream(manifest_dir(home, plain))
      << R"({"name":"com.halvora.relay","path":")" << not_executable << R"("})";

  const DoctorRun run = run_doctor({"HOME=" + home.path()});
  const std::vector<std::string> lines = lines_of(run.out);
  const std::string expected[] = {
      "manifest " + chrome_label + ": " + home.path() + "/" + chrome + "/com.halvora.relay.json",
      "  name: com.halvora.relay",
      "  executable: " + relay + " (exists)",
      "  allowed_origins: chrome-extension://abcdefghijklmnopabcdefghijklmnop/",
      "  name: other (want com.halvora.relay); fix: set \"name\" to \"com.halvora.relay\"",
      "  executable: /nonexistent/relay (missing); fix: write it again, naming the relay: " +
          INSTALL_HOST + " --browser firefox --firefox-extension-id a@b.example",
      "  allowed_extensions: a@b.example",
      "  executable: " + not_executable + " (not executable); fix: chmod 755 " + not_executable,
      "  allowed_origins: (none); fix: list who may start the relay in \"allowed_origins\": " +
          INSTALL_HOST + " --browser " + (plain_label == "Brave" ? "brave" : "edge") +
          " --chrome-extension-id ID",
      "  malformed: not JSON: incomplete JSON; fix: write it again: " + INSTALL_HOST +
          " --browser chromium --chrome-extension-id ID",
  };
  for (const std::string& line : expected) EXPECT_THAT(lines, Contains(line)) << run.out;
#ifndef __APPLE__
  EXPECT_THAT(lines, Contains("manifest Microsoft Edge: " + home.path() + "/" + edge +
                              "/com.halvora.relay.json: not installed"))
      << run.out;
#endif
  EXPECT_THAT(lines, Contains(StartsWith("  malformed: not JSON: "))) << run.out;
  // The relay would not connect (no hub), and that comes first; the manifests count as well.
  EXPECT_EQ(run.status, 1);

  const boost::json::value report =
      boost::json::parse(run_doctor({"HOME=" + home.path()}, {"--json"}).out);
  std::map<std::string, std::string> states;
  for (const boost::json::value& m : report.at("manifests").as_array()) {
    const boost::json::object& o = m.as_object();
    if (o.at("scope").as_string() != "user") continue;
    const boost::json::value* state = o.if_contains("executable_state");
    states[std::string(o.at("browser").as_string())] =
        state ? std::string(state->as_string())
              : (o.at("installed").as_bool() ? "error" : "not installed");
  }
  std::map<std::string, std::string> expected_states{{chrome_label, "ok"},
                                                     {"Firefox", "missing"},
                                                     {"Chromium", "error"},
                                                     {plain_label, "not_executable"}};
#ifndef __APPLE__
  expected_states["Microsoft Edge"] = "not installed";
#endif
  EXPECT_EQ(states, expected_states);
}

// Each manifest fault has its line and fix, and fails the doctor while the relay itself
// connects: a browser could not start it.
TEST(Doctor, EachManifestFaultCountsInTheVerdict) {
  const std::string relay = HALVORA_RELAY_BINARY;
  const std::string origins = R"("allowed_origins":[")" + GOOD_ORIGIN + R"("])";
  struct ManifestCase {
    const char* name;
    std::string dir;  // below the home
    std::string text;
    std::string line;  // "" when the manifest is sound
  };
  const ManifestCase cases[] = {
      {"sound", CHROMIUM_USER_DIR, manifest_text("com.halvora.relay", relay, origins), ""},
      {"executable missing", CHROMIUM_USER_DIR,
       manifest_text("com.halvora.relay", "/nonexistent/halvora-relay", origins),
       "  executable: /nonexistent/halvora-relay (missing); fix: write it again, naming the "
       "relay: " + INSTALL_HOST + " --browser chromium --chrome-extension-id " +
           GOOD_ORIGIN.substr(19, 32)},
      {"executable not absolute", CHROMIUM_USER_DIR,
       manifest_text("com.halvora.relay", "bin/halvora-relay", origins),
       "  executable: bin/halvora-relay (not an absolute path); fix: write it again, naming the "
       "relay: " + INSTALL_HOST + " --browser chromium --chrome-extension-id " +
           GOOD_ORIGIN.substr(19, 32)},
      {"executable another program", CHROMIUM_USER_DIR,
       manifest_text("com.halvora.relay", "/bin/sh", origins),
       "  executable: /bin/sh is not halvora-relay (the file carries no relay version mark, "
       "which every halvora-relay has); fix: write it again, naming the relay: " + INSTALL_HOST +
           " --browser chromium --chrome-extension-id " + GOOD_ORIGIN.substr(19, 32)},
      {"malformed JSON", CHROMIUM_USER_DIR, R"({"name":"com.halvora.relay",)",
       "  malformed: not JSON: "},
      {"wrong name", CHROMIUM_USER_DIR, manifest_text("com.halvora.relay2", relay, origins),
       "  name: com.halvora.relay2 (want com.halvora.relay); fix: set \"name\" to "
       "\"com.halvora.relay\""},
      {"origin with an id of the wrong letters", CHROMIUM_USER_DIR,
       manifest_text(
           "com.halvora.relay", relay,
           R"("allowed_origins":["chrome-extension://abcdefghijklmnopabcdefghijklmnoz/"])"),
       "  allowed_origins: chrome-extension://abcdefghijklmnopabcdefghijklmnoz/ is not "
       "chrome-extension://<32 letters a-p>/; fix: write it as chrome-extension://ID/ with the "
       "extension's 32-letter id"},
      {"origin without its slash", CHROMIUM_USER_DIR,
       manifest_text(
           "com.halvora.relay", relay,
           R"("allowed_origins":["chrome-extension://abcdefghijklmnopabcdefghijklmnop"])"),
       "  allowed_origins: chrome-extension://abcdefghijklmnopabcdefghijklmnop is not "
       "chrome-extension://<32 letters a-p>/; fix: write it as chrome-extension://ID/ with the "
       "extension's 32-letter id"},
      {"empty allowed_extensions", FIREFOX_USER_DIR,
       manifest_text("com.halvora.relay", relay, R"("allowed_extensions":[])"),
       "  allowed_extensions: (empty); fix: list who may start the relay in "
       "\"allowed_extensions\": " + INSTALL_HOST + " --browser firefox --firefox-extension-id ID"},
  };
  for (const ManifestCase& c : cases) {
    SCOPED_TRACE(c.name);
    Scene scene("");
    scene.hub = std::make_unique<TestHub>(scene.home);
    const std::string file = manifest_dir(scene.home, c.dir);
    std::ofstream(file) << c.text;
    const std::vector<std::string> env{"HOME=" + scene.home.path()};

    const DoctorRun run = run_doctor(env);
    const std::vector<std::string> lines = lines_of(run.out);
    EXPECT_EQ(run.err, "");
    if (c.line.empty()) {
      EXPECT_EQ(run.status, 0) << run.out;
      EXPECT_THAT(lines, Contains(CONNECTS));
    } else {
      EXPECT_EQ(run.status, 1) << run.out;
      EXPECT_THAT(lines, Contains(StartsWith(c.line))) << run.out;
      EXPECT_THAT(lines, Contains(StartsWith(
                             "verdict: the relay would connect, but a browser cannot start it: "
                             "manifest ")))
          << run.out;
      const boost::json::value report = boost::json::parse(run_doctor(env, {"--json"}).out);
      EXPECT_EQ(report.at("verdict").as_string(), "manifest_problem");
      EXPECT_TRUE(report.at("would_connect").as_bool());
    }
    EXPECT_EQ(run_relay(env), 0);
  }
}

// The system-wide directories, below a root of the test's own, and a --user-data-dir profile.
TEST(Doctor, LooksWhereBrowsersLookBesidesTheHome) {
  TempHome home, root, profile;
  const std::string relay = HALVORA_RELAY_BINARY;
  const std::string system_file =
      root.path() + "/" + CHROMIUM_SYSTEM_DIR + "/com.halvora.relay.json";
  std::filesystem::create_directories(root.path() + "/" + CHROMIUM_SYSTEM_DIR);
  std::ofstream(system_file) << manifest_text("com.halvora.relay", "/nonexistent/relay",
                                              R"("allowed_origins":[")" + GOOD_ORIGIN + R"("])");
  const std::string profile_file = profile.path() + "/NativeMessagingHosts/com.halvora.relay.json";
  std::filesystem::create_directories(profile.path() + "/NativeMessagingHosts");
  std::ofstream(profile_file) << manifest_text("com.halvora.relay", relay,
                                               R"("allowed_origins":["https://example.com"])");

  const std::vector<std::string> env{"HOME=" + home.path(),
                                     "HALVORA_DOCTOR_SYSTEM_ROOT=" + root.path()};
  const DoctorRun run = run_doctor(env, {"--user-data-dir", profile.path()});
  const std::vector<std::string> lines = lines_of(run.out);
  const std::string expected[] = {
      "manifest Chromium (system-wide): " + system_file,
      "  executable: /nonexistent/relay (missing); fix: write it again, naming the relay: sudo " +
          INSTALL_HOST + " --system --browser chromium --chrome-extension-id " +
          GOOD_ORIGIN.substr(19, 32),
      "manifest Chromium-family profile: " + profile_file,
      "  allowed_origins: https://example.com is not chrome-extension://<32 letters a-p>/; fix: "
      "write it as chrome-extension://ID/ with the extension's 32-letter id",
  };
  for (const std::string& line : expected) EXPECT_THAT(lines, Contains(line)) << run.out;
  EXPECT_EQ(run.status, 1);

  // Without the option no profile is read.
  EXPECT_THAT(lines_of(run_doctor(env).out),
              Not(Contains(StartsWith("manifest Chromium-family profile"))));
#ifndef __APPLE__
  // /usr/lib64/mozilla/native-messaging-hosts is looked at only where /usr/lib64/mozilla exists.
  const auto lib64_shown = [&] {
    return ::testing::Matches(Contains(StartsWith("manifest Firefox (system-wide): " + root.path() +
                                                  "/usr/lib64/")))(lines_of(run_doctor(env).out));
  };
  EXPECT_FALSE(lib64_shown());
  std::filesystem::create_directories(root.path() + "/usr/lib64");
  EXPECT_FALSE(lib64_shown());
  std::filesystem::create_directories(root.path() + "/usr/lib64/mozilla");
  EXPECT_TRUE(lib64_shown());
#endif
}

// A directory above the checked ones that someone else can change is a warning with its fix;
// the relay still connects, and so the doctor's status stays 0.
TEST(Doctor, WarnsAboutAncestorsOthersCanChange) {
  struct AncestorCase {
    const char* name;
    mode_t mode;          // of the directory above the home
    bool linked;          // HOME reaches the home through a symbolic link beside that directory
    uid_t owner;          // of that directory (another user's only with root)
    std::string warning;  // "" when there is none
  };
  const uid_t me = ::getuid();
  const AncestorCase cases[] = {
      {"closed", 0755, false, me, ""},
      {"sticky and open", 01777, false, me, ""},
      {"open to the group", 0775, false, me,
       "writable by group or others: they can swap what lies below it (mode 0775"},
      {"open, reached through a link", 0757, true, me,
       "writable by group or others: they can swap what lies below it (mode 0757"},
      {"another user's", 0755, false, OTHER_UID,
       "owned by uid 54321, neither you nor root: that user can swap what lies below it"},
  };
  for (const AncestorCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.owner != me && ::geteuid() != 0) continue;
    TempHome top("above/home");
    install_sound_manifest(top);
    const std::string above = top.path().substr(0, top.path().size() - 5);
    TestHub hub(top);
    ::chmod(above.c_str(), c.mode);
    if (c.owner != me) {
      ASSERT_EQ(::chown(above.c_str(), c.owner, -1), 0);
    }
    std::string home = top.path();
    if (c.linked) {
      home = above + "-link";
      ASSERT_EQ(::symlink((above + "/home").c_str(), home.c_str()), 0);
    }
    const std::vector<std::string> env{"HOME=" + home};
    const DoctorRun run = run_doctor(env);
    const std::vector<std::string> lines = lines_of(run.out);
    EXPECT_EQ(run.status, 0) << run.out;
    if (c.warning.empty()) {
      EXPECT_THAT(lines, Contains(StartsWith("ancestors: "))) << run.out;
      EXPECT_THAT(lines, Contains(CONNECTS)) << run.out;
    } else {
      EXPECT_THAT(
          lines,
          Contains(AllOf(
              StartsWith("ancestor " + above + ": " + c.warning),
              EndsWith("; fix: " + std::string(c.owner != me ? "keep HOME and TMPDIR below "
                                                               "directories owned by you or root"
                                                             : "chmod go-w " + above)))))
          << run.out;
      EXPECT_THAT(lines, Contains("verdict: the relay would connect (1 warning above); browsers: "
                                  "can start the relay: Chromium"))
          << run.out;
    }
    ::unlink((above + "-link").c_str());
  }
}

// Once connected, the doctor says who accepted: here the test itself holds the hub.
TEST(Doctor, SaysWhoListens) {
  Scene scene("");
  // The hub's socket is opened by this very process, so the doctor must find the test's own pid
  // and uid at the other end.
  scene.hub = std::make_unique<TestHub>(scene.home);
  const std::vector<std::string> env{"HOME=" + scene.home.path()};
  const std::string uid = std::to_string(::getuid());
  EXPECT_THAT(lines_of(run_doctor(env).out),
              Contains("hub: uid " + uid + ", pid " + std::to_string(::getpid()) + " (you)"));
  const boost::json::value report = boost::json::parse(run_doctor(env, {"--json"}).out);
  EXPECT_EQ(report.at("hub").at("pid").as_int64(), ::getpid());
}

// A socket of the user's, in the user's directory, listened on by another user: every check
// passes and the relay connects, and the doctor warns about who listens.
TEST(Doctor, WarnsWhenAnotherUserListens) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  Scene scene("");
  make_channel(scene);
  int release[2], ready[2];
  ASSERT_EQ(::pipe(release), 0);
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Bound as root, so the file is the user's; listening after setuid gives the other uid to
    // whoever connects.
    ::close(release[1]);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, scene.socket().c_str(), sizeof address.sun_path - 1);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(1);
    if (::setuid(OTHER_UID) != 0 || ::listen(fd, 4) != 0) ::_exit(1);
    (void)!::write(ready[1], "x", 1);
    char byte;
    (void)!::read(release[0], &byte, 1);  // until the test closes its end
    ::_exit(0);
  }
  ::close(release[0]);
  ::close(ready[1]);
  // However the test ends, the child is let go and reaped.
  struct Release {
    int fd;
    pid_t child;
    ~Release() {
      ::close(fd);
      ::waitpid(child, nullptr, 0);
    }
  } let_go{release[1], child};
  ASSERT_TRUE(read_exactly(ready[0], 1)) << "the other user's hub did not start listening";
  ::close(ready[0]);
  const std::vector<std::string> env{"HOME=" + scene.home.path()};
  const DoctorRun run = run_doctor(env);
  const std::string pid = std::to_string(child);
  EXPECT_THAT(lines_of(run.out), Contains("hub: uid 54321, pid " + pid +
                                          ": not you (uid 0); fix: stop the hub of uid "
                                          "54321 (pid " +
                                          pid + ") and start your own"))
      << run.out;
  EXPECT_THAT(lines_of(run.out), Contains("verdict: the relay would connect (1 warning above); "
                                          "browsers: can start the relay: Chromium"));
  EXPECT_EQ(run.status, 0);
}

// A relative HOME is named as the cause, before the missing directories it leads to.
TEST(Doctor, PointsOutARelativeHome) {
  const DoctorRun run = run_doctor({"HOME=relative/home"});
  const std::vector<std::string> lines = lines_of(run.out);
  EXPECT_EQ(run.status, 1);
  // The same sentence serves twice: with its fix as a line of the report, and as the start of the
  // verdict. The missing directory would otherwise come first, though it only follows from the
  // relative path.
  const std::string home_line =
      "home: relative/home (from HOME): not an absolute path, so the relay looks below whatever "
      "directory the browser starts it in";
  EXPECT_THAT(lines, Contains(home_line + "; fix: set HOME to the absolute path of your home "
                                          "directory"))
      << run.out;
  EXPECT_THAT(lines, Contains(StartsWith("verdict: the relay would not connect: " + home_line)))
      << run.out;
}

TEST(Doctor, VersionAndHelp) {
  const std::string version = std::string("halvora-relay-doctor ") + HALVORA_VERSION;
  const DoctorRun run = run_doctor({"HOME=/nonexistent"}, {"--version"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, version + "\n");
  // An ordinary report opens with the version line as well, so output passed on by a user tells
  // which build made it. HOME does not exist, and the line must be there all the same.
  EXPECT_THAT(run_doctor({"HOME=/nonexistent"}).out, StartsWith(version + "\n"));
  const boost::json::value report =
      boost::json::parse(run_doctor({"HOME=/nonexistent"}, {"--json"}).out);
  EXPECT_EQ(report.at("version").as_string(), HALVORA_VERSION);

  const DoctorRun help = run_doctor({"HOME=/nonexistent"}, {"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_THAT(help.out, StartsWith("usage: halvora-relay-doctor"));
  EXPECT_EQ(help.err, "");
}

// Both forms name the SHA-256 implementation the relay is linked with, which is the doctor's own.
TEST(Doctor, NamesTheDigestImplementation) {
  TempHome home;
  // Asked of the library linked into the test program, so the expected name follows the build and
  // is not written down here.
  const std::string name(digest_implementation());
  EXPECT_THAT(lines_of(run_doctor({"HOME=" + home.path()}).out),
              Contains("digest: SHA-256 from " + name));
  const DoctorRun json = run_doctor({"HOME=" + home.path()}, {"--json"});
  EXPECT_EQ(boost::json::parse(json.out).at("digest").as_string(), name);
}

// Both forms say how the relay of this build confines itself once connected.
TEST(Doctor, SaysHowTheRelayIsConfined) {
  TempHome home;
  const std::string how(sandbox_implementation());
  // A build without confinement gets a sentence of its own, because "confines itself: off" would
  // read as the opposite.
  EXPECT_THAT(lines_of(run_doctor({"HOME=" + home.path()}).out),
              Contains(how == "off" ? "sandbox: off: this build does not confine the relay"
                                    : "sandbox: once connected, the relay confines itself: " + how));
  const DoctorRun json = run_doctor({"HOME=" + home.path()}, {"--json"});
  EXPECT_EQ(boost::json::parse(json.out).at("sandbox").as_string(), how);
}

TEST(Doctor, UnknownArgumentIsAUsageError) {
  const DoctorRun run = run_doctor({"HOME=/nonexistent"}, {"--verbose"});
  // Status 2 sets a wrong call apart from a failed check, which gives 1. Nothing goes to standard
  // output, so a caller that reads reports never gets half of one.
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "halvora-relay-doctor: unknown argument \"--verbose\" (see --help)\n");
  const DoctorRun missing = run_doctor({"HOME=/nonexistent"}, {"--user-data-dir"});
  EXPECT_EQ(missing.status, 2);
  EXPECT_EQ(missing.err, "halvora-relay-doctor: --user-data-dir takes a DIR (see --help)\n");
}

// A machine where the hub listens but no browser has a manifest cannot be used from a browser:
// the verdict says so and how to install one, and the status is 1 although the relay connects.
TEST(Doctor, NoManifestAnywhereFailsTheVerdict) {
  TempHome home;
  TestHub hub(home);
  const std::vector<std::string> env{"HOME=" + home.path()};
  const DoctorRun run = run_doctor(env);
  EXPECT_EQ(run.status, 1) << run.out;
  EXPECT_THAT(lines_of(run.out),
              Contains("verdict: the relay would connect, but no browser can start it: "
                       "manifests: none installed, so no browser can start the relay (it reports "
                       "that the native messaging host is not found); fix: install one: " +
                           INSTALL_HOST +
                           " --chrome-extension-id ID and/or --firefox-extension-id ID (see its "
                           "--help)"))
      << run.out;
  const DoctorRun json = run_doctor(env, {"--json"});
  EXPECT_EQ(json.status, 1);
  const boost::json::value report = boost::json::parse(json.out);
  EXPECT_EQ(report.at("verdict").as_string(), "no_manifest");
  EXPECT_TRUE(report.at("would_connect").as_bool());
  // With --extension the fix names that extension.
  EXPECT_THAT(run_doctor(env, {"--extension", "relay@halvora.example"}).out,
              ::testing::HasSubstr("fix: install one: " + INSTALL_HOST +
                                   " --firefox-extension-id relay@halvora.example (see its "
                                   "--help)"));
  // The browsers this user has are named, here by a program on PATH, and named in the verdict
  // whatever comes first.
  TempHome bin;
  std::ofstream(bin.path() + "/firefox") << "#!/bin/sh\n";
  ::chmod((bin.path() + "/firefox").c_str(), 0755);
  const std::string installed = "; installed, cannot: Firefox; fix: install one: ";
  EXPECT_THAT(run_doctor({"HOME=" + home.path(), "PATH=" + bin.path()}).out,
              ::testing::HasSubstr(installed));
  const TempHome no_hub;
  EXPECT_THAT(lines_of(run_doctor({"HOME=" + no_hub.path(), "PATH=" + bin.path()}).out),
              Contains(AllOf(StartsWith("verdict: the relay would not connect: "),
                             ::testing::HasSubstr("; manifests: none installed, so no browser "
                                                  "can start the relay"),
                             ::testing::HasSubstr("installed, cannot: Firefox; fix: start the "
                                                  "hub"))));
  // One manifest anywhere, a system-wide one too, is enough.
  TempHome root;
  std::filesystem::create_directories(root.path() + "/" + CHROMIUM_SYSTEM_DIR);
  std::ofstream(root.path() + "/" + CHROMIUM_SYSTEM_DIR + "/com.halvora.relay.json")
      << manifest_text("com.halvora.relay", HALVORA_RELAY_BINARY,
                       R"("allowed_origins":[")" + GOOD_ORIGIN + R"("])");
  EXPECT_EQ(run_doctor({"HOME=" + home.path(), "HALVORA_DOCTOR_SYSTEM_ROOT=" + root.path()}).status,
            0);
}

// Without --extension, every browser this user has must be able to start the relay: the
// verdict names those that can and those that cannot, each with its fix. A browser counts when
// its user data directory exists or its program is on PATH, as for the installer.
TEST(Doctor, NamesTheBrowsersThatCanAndCannotStartTheRelay) {
  TempHome bin;
  const std::string firefox = bin.path() + "/firefox";
  std::ofstream(firefox) << "#!/bin/sh\n";
  ::chmod(firefox.c_str(), 0755);
  const std::string cannot =
      "installed, cannot: Firefox (no manifest); fix: for Firefox: " + INSTALL_HOST +
      " --browser firefox --firefox-extension-id ID";
  struct PresenceCase {
    const char* name;
    std::string path;  // PATH, or "" for none
    bool data_dir;     // Firefox's user data directory exists
    bool firefox_present;
  };
  const PresenceCase cases[] = {
      {"no sign of Firefox", "/nonexistent", false, false},
      {"its program on PATH", "/nonexistent:" + bin.path(), false, true},
      {"its user data directory", "", true, true},
  };
  for (const PresenceCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A hub for each run: the test's hub accepts none of the connections.
    const auto run_in_scene = [&](const std::vector<std::string>& args) {
      Scene scene("");  // Chromium's manifest is sound
      scene.hub = std::make_unique<TestHub>(scene.home);
      if (c.data_dir) {
        std::filesystem::create_directories(
            scene.home.path() + "/" + FIREFOX_USER_DIR.substr(0, FIREFOX_USER_DIR.rfind('/')));
      }
      std::vector<std::string> env{"HOME=" + scene.home.path()};
      if (!c.path.empty()) env.push_back("PATH=" + c.path);
      return run_doctor(env, args);
    };
    const DoctorRun run = run_in_scene({});
    const std::vector<std::string> lines = lines_of(run.out);
    if (!c.firefox_present) {
      EXPECT_EQ(run.status, 0) << run.out;
      EXPECT_THAT(lines, Contains(CONNECTS)) << run.out;
      continue;
    }
    EXPECT_EQ(run.status, 1) << run.out;
    EXPECT_THAT(lines, Contains("browsers: can start the relay: Chromium; " + cannot)) << run.out;
    EXPECT_THAT(lines, Contains("verdict: the relay would connect, but an installed browser "
                                "cannot start it: browsers: can start the relay: Chromium; " +
                                cannot))
        << run.out;
    const boost::json::value report = boost::json::parse(run_in_scene({"--json"}).out);
    EXPECT_EQ(report.at("verdict").as_string(), "browser_cannot_start");
    const boost::json::object& browsers = report.at("browsers").as_object();
    EXPECT_EQ(browsers.at("can_start"), boost::json::array({"chromium"}));
    EXPECT_EQ(browsers.at("cannot_start").at(0).at("browser"), "firefox");
    EXPECT_EQ(browsers.at("cannot_start").at(0).at("reason"), "no_manifest");
    // With a Chromium extension, Firefox is not asked about.
    const DoctorRun chromium = run_in_scene({"--extension", GOOD_ORIGIN});
    EXPECT_EQ(chromium.status, 0) << chromium.out;
  }
}

// A system-wide manifest the package left behind when it was removed names a relay that went
// with it: the fix is the package's, not the installer the package took along.
TEST(Doctor, ManifestLeftByARemovedPackage) {
  TempHome home, root;
  std::filesystem::create_directories(root.path() + "/" + CHROMIUM_SYSTEM_DIR);
  std::ofstream(root.path() + "/" + CHROMIUM_SYSTEM_DIR + "/com.halvora.relay.json")
      << manifest_text("com.halvora.relay", "/nonexistent/usr/bin/halvora-relay",
                       R"("allowed_origins":[")" + GOOD_ORIGIN + R"("])");
  std::filesystem::create_directories(root.path() + "/var/lib/dpkg");
  const auto status = [&](const std::string& state) {
    std::ofstream(root.path() + "/var/lib/dpkg/status")
        << "Package: other\nStatus: install ok installed\n\nPackage: halvora-relay\nStatus: " +
               state + "\nConffiles:\n /" + CHROMIUM_SYSTEM_DIR +
               "/com.halvora.relay.json 0123456789abcdef\n\n";
  };
  const std::vector<std::string> env{"HOME=" + home.path(),
                                     "HALVORA_DOCTOR_SYSTEM_ROOT=" + root.path()};
  const std::string rewrite = "sudo " + INSTALL_HOST + " --system --browser chromium "
                              "--chrome-extension-id " + GOOD_ORIGIN.substr(19, 32);
  status("deinstall ok config-files");
  std::vector<std::string> lines = lines_of(run_doctor(env).out);
  EXPECT_THAT(lines, Contains(EndsWith("/com.halvora.relay.json (left by the halvora-relay "
                                       "package, which was removed: dpkg -r keeps it)")));
  EXPECT_THAT(lines, Contains("  executable: /nonexistent/usr/bin/halvora-relay (missing); fix: "
                              "reinstall the package (sudo apt-get install halvora-relay), "
                              "remove the manifest with it (sudo dpkg --purge halvora-relay), or "
                              "name another relay: " + rewrite));
  status("install ok installed");
  lines = lines_of(run_doctor(env).out);
  EXPECT_THAT(lines, Contains("  executable: /nonexistent/usr/bin/halvora-relay (missing); fix: "
                              "reinstall the package (sudo apt-get install --reinstall "
                              "halvora-relay), or name another relay: " + rewrite));
}

// A manifest this user cannot read: the fix names what refuses, the directory above it when
// that cannot be searched. Run as another user when the test runs as root, who reads anything.
TEST(Doctor, UnreadableManifestNamesWhatRefuses) {
  const bool root_user = ::geteuid() == 0;
  if (root_user && !std::filesystem::exists("/usr/bin/setpriv")) GTEST_SKIP() << "no setpriv";
  TempHome root;
  ::chmod(root.path().c_str(), 0755);
  const std::string dir = root.path() + "/" + CHROMIUM_SYSTEM_DIR;
  std::filesystem::create_directories(dir);
  for (std::string d = dir; d.size() > root.path().size(); d = d.substr(0, d.rfind('/'))) {
    ::chmod(d.c_str(), 0755);
  }
  const std::string file = dir + "/com.halvora.relay.json";
  std::ofstream(file) << manifest_text("com.halvora.relay", HALVORA_RELAY_BINARY,
                                       R"("allowed_origins":[")" + GOOD_ORIGIN + R"("])");
  // The other user runs a copy that it can reach: the build tree may lie below a directory only
  // its owner may enter (root's home).
  const std::string copy = root.path() + "/halvora-relay-doctor";
  std::error_code copied;
  std::filesystem::copy_file(HALVORA_DOCTOR_BINARY, copy, copied);
  ASSERT_FALSE(copied) << copied.message();
  ASSERT_EQ(::chmod(copy.c_str(), 0755), 0);
  const auto run_as_other = [&] {
    RelayOptions options;
    if (root_user) {
      options.launcher = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    }
    Relay doctor(copy,
                 {"HOME=/nonexistent", "HALVORA_DOCTOR_SYSTEM_ROOT=" + root.path()}, options);
    EXPECT_TRUE(doctor.spawned());
    std::string out = doctor.stdout_text();
    EXPECT_EQ(doctor.exit_code(), 1);
    return lines_of(out);
  };
  // Root owns what refuses another user; this user owns what refuses itself.
  const std::string sudo = root_user ? "sudo " : "";
  ::chmod(file.c_str(), root_user ? 0600 : 0200);
  EXPECT_THAT(run_as_other(), Contains("  cannot be read: Permission denied; fix: make it "
                                       "readable: " + sudo + "chmod 644 " + shell_word(file)));
  ::chmod(file.c_str(), 0644);
  ::chmod(dir.c_str(), root_user ? 0700 : 0600);
  EXPECT_THAT(run_as_other(), Contains("  cannot be read: Permission denied; fix: let browsers "
                                       "search the directory that refuses it: " + sudo +
                                       "chmod 755 " + shell_word(dir)));
  ::chmod(dir.c_str(), 0755);
}

// --extension ID: every installed manifest of the extension's browsers must list it; the
// verdict names those that do not.
TEST(Doctor, ExtensionMustBeAllowedByEveryManifestOfItsBrowsers) {
#ifdef __APPLE__
  const std::string other_chromium_dir =
      "Library/Application Support/Microsoft Edge/NativeMessagingHosts";
  const std::string other_chromium = "Microsoft Edge";
#else
  const std::string other_chromium_dir = ".config/BraveSoftware/Brave-Browser/NativeMessagingHosts";
  const std::string other_chromium = "Brave";
#endif
  const std::string other_origin = "chrome-extension://ponmlkjihgfedcbaponmlkjihgfedcba/";
  // Chromium's manifest allows GOOD_ORIGIN, the other one that and other_origin, Firefox's one
  // add-on. A hub of its own for each case: the test's hub accepts none of the connections.
  const auto scene_with_manifests = [&] {
    auto scene = std::make_unique<Scene>("");
    scene->hub = std::make_unique<TestHub>(scene->home);
    std::ofstream(manifest_dir(scene->home, FIREFOX_USER_DIR))
        << manifest_text("com.halvora.relay", HALVORA_RELAY_BINARY,
                         R"("allowed_extensions":["relay@halvora.example"])");
    std::ofstream(manifest_dir(scene->home, other_chromium_dir))
        << manifest_text("com.halvora.relay", HALVORA_RELAY_BINARY,
                         R"("allowed_origins":[")" + GOOD_ORIGIN + R"(",")" + other_origin +
                             R"("])");
    return scene;
  };
  const std::string good_id = GOOD_ORIGIN.substr(19, 32);
  struct ExtensionCase {
    std::string id;
    int status;
    std::string line;  // the extension's own line
  };
  const ExtensionCase cases[] = {
      {GOOD_ORIGIN, 0,
       "extension " + GOOD_ORIGIN + ": allowed by the manifest of Chromium, " + other_chromium},
      {good_id, 0,
       "extension " + GOOD_ORIGIN + ": allowed by the manifest of Chromium, " + other_chromium},
      {other_origin, 1,
       "extension " + other_origin +
           ": not allowed by the manifest of Chromium; fix: list it in each: " + INSTALL_HOST +
           " --chrome-extension-id ponmlkjihgfedcbaponmlkjihgfedcba (with "
           "--chrome-extension-id for every other one to keep; --system for a system-wide "
           "manifest)"},
      {"relay@halvora.example", 0,
       "extension relay@halvora.example: allowed by the manifest of Firefox"},
      {"{01234567-89ab-cdef-0123-456789ABCDEF}", 1,
       "extension {01234567-89ab-cdef-0123-456789ABCDEF}: not allowed by the manifest of "
       "Firefox; fix: list it in each: " + INSTALL_HOST + " --firefox-extension-id "
       "'{01234567-89ab-cdef-0123-456789ABCDEF}' (with --firefox-extension-id for every other "
       "one to keep; --system for a system-wide manifest)"},
  };
  for (const ExtensionCase& c : cases) {
    SCOPED_TRACE(c.id);
    const std::unique_ptr<Scene> scene = scene_with_manifests();
    const std::vector<std::string> env{"HOME=" + scene->home.path()};
    const DoctorRun run = run_doctor(env, {"--extension", c.id});
    EXPECT_EQ(run.status, c.status) << run.out;
    const std::vector<std::string> lines = lines_of(run.out);
    EXPECT_THAT(lines, Contains(c.line)) << run.out;
    if (c.status == 0) {
      EXPECT_THAT(lines, Contains(StartsWith("verdict: the relay would connect; browsers: can "
                                             "start the relay: ")))
          << run.out;
    } else {
      EXPECT_THAT(lines, Contains(StartsWith("verdict: the relay would connect, but a browser "
                                             "would not let the extension start it: " +
                                             c.line.substr(0, c.line.find(';')))))
          << run.out;
    }
    const boost::json::value report =
        boost::json::parse(run_doctor(env, {"--json", "--extension", c.id}).out);
    EXPECT_EQ(report.at("extension").at("passed").as_bool(), c.status == 0);
    EXPECT_EQ(report.at("verdict").as_string(),
              c.status == 0 ? "connects" : "extension_not_allowed");
  }
  // A Firefox add-on with only Chromium-family manifests installed: no browser of its own.
  const std::unique_ptr<Scene> scene = scene_with_manifests();
  const std::vector<std::string> env{"HOME=" + scene->home.path()};
  std::filesystem::remove(manifest_dir(scene->home, FIREFOX_USER_DIR));
  const DoctorRun firefox = run_doctor(env, {"--extension", "relay@halvora.example"});
  EXPECT_EQ(firefox.status, 1);
  EXPECT_THAT(lines_of(firefox.out),
              Contains("extension relay@halvora.example: no Firefox browser has a manifest, so "
                       "none can start the relay; fix: install one: " + INSTALL_HOST +
                           " --firefox-extension-id relay@halvora.example (see its --help)"))
      << firefox.out;

  for (const char* bad : {"chrome-extension://abc/", "abcdefghijklmnopabcdefghijklmnoz", "x"}) {
    const DoctorRun run = run_doctor(env, {"--extension", bad});
    EXPECT_EQ(run.status, 2) << bad;
    EXPECT_THAT(run.err, StartsWith("halvora-relay-doctor: --extension takes a Chromium "
                                    "extension's origin"));
  }
}

// The version of the relay a manifest names, read from its file without starting it: another
// program is a fault, a relay of another version a warning, each with its fix.
TEST(Doctor, ShowsTheVersionOfTheRelayEachManifestNames) {
  Scene scene("");
  scene.hub = std::make_unique<TestHub>(scene.home);
  const std::string script = scene.home.path() + "/not-the-relay";
  std::ofstream(script) << "#!/bin/sh\ntouch \"$0.ran\"\n";
  ::chmod(script.c_str(), 0755);
  std::ofstream(manifest_dir(scene.home, FIREFOX_USER_DIR))
      << manifest_text("com.halvora.relay", script, R"("allowed_extensions":["a@b.example"])");
  const std::vector<std::string> env{"HOME=" + scene.home.path()};
  const DoctorRun run = run_doctor(env);
  const std::vector<std::string> lines = lines_of(run.out);
  EXPECT_THAT(lines, Contains(std::string("  relay version: ") + HALVORA_VERSION));
  EXPECT_THAT(lines, Contains("  executable: " + script +
                              " is not halvora-relay (the file carries no relay version mark, "
                              "which every halvora-relay has); fix: write it again, naming the "
                              "relay: " + INSTALL_HOST +
                              " --browser firefox --firefox-extension-id a@b.example"))
      << run.out;
  EXPECT_EQ(run.status, 1);
  EXPECT_FALSE(std::filesystem::exists(script + ".ran")) << "the doctor ran the executable";
  const boost::json::value report = boost::json::parse(run_doctor(env, {"--json"}).out);
  std::map<std::string, boost::json::value> versions;
  for (const boost::json::value& m : report.at("manifests").as_array()) {
    if (const boost::json::value* v = m.as_object().if_contains("relay_version")) {
      versions[std::string(m.at("browser").as_string())] = *v;
    }
  }
  EXPECT_EQ(versions["Chromium"], boost::json::value(HALVORA_VERSION));
  EXPECT_TRUE(versions["Firefox"].is_null());

  // A relay of another version: its mark as a relay's file holds it.
  std::ofstream(script) << std::string("#!/bin/sh\n# halvora-relay-version-mark:0.0.9\0\n", 46);
  const DoctorRun older = run_doctor(env);
  EXPECT_THAT(lines_of(older.out),
              Contains(std::string("  relay version: 0.0.9 (this doctor is ") + HALVORA_VERSION +
                       "); fix: check with the doctor of relay 0.0.9, or point the manifest at "
                       "the relay of this one: " + INSTALL_HOST +
                       " --browser firefox --firefox-extension-id a@b.example"))
      << older.out;
  EXPECT_THAT(lines_of(older.out), Contains(CONNECTS.substr(0, 32) + " (1 warning above); "
                                            "browsers: can start the relay: Chromium, Firefox"))
      << older.out;
  EXPECT_EQ(older.status, 0);
}

// The checker's options in any order: an option is never taken for the FILE, and the FILE may
// come before or after the options that go with it.
TEST(Doctor, CheckOptionsComeInAnyOrder) {
  TempHome dir;
  const std::string frames = dir.path() + "/frames.bin";
  const std::string hello = R"({"t":"hello","v":3})";
  {
    // The inner block closes the stream, so the whole frame is on disk before the first doctor
    // opens the file.
    std::ofstream out(frames, std::ios::binary);
    // The length goes lowest byte first. The message is 19 bytes, so one byte holds it and the
    // other three are zero; a text of 256 bytes or more would need them.
    const char length[4] = {static_cast<char>(hello.size()), 0, 0, 0};
    out.write(length, 4);
    out << hello;
  }
  const std::vector<std::string> env{"HOME=" + dir.path()};
  // The usual order gives the answer that the other orders are compared with. What that answer
  // says does not matter here, only that there is one and that it is the same each time.
  const DoctorRun reference = run_doctor(env, {"--check-request", frames, "--frames"});
  EXPECT_EQ(reference.err, "");
  ASSERT_FALSE(reference.out.empty());
  // In the first order an option stands where the FILE could be, and in the third the FILE comes
  // before the option that wants it. After "--" the next argument is a FILE in any case.
  const std::vector<std::vector<std::string>> orders = {
      {"--check-request", "--frames", frames},
      {"--frames", "--check-request", frames},
      {"--frames", frames, "--check-request"},
      {"--check-request", "--frames", "--", frames},
  };
  for (const auto& args : orders) {
    const DoctorRun run = run_doctor(env, args);
    EXPECT_EQ(run.status, reference.status) << args[0] << " " << args[1];
    EXPECT_EQ(run.out, reference.out);
    EXPECT_EQ(run.err, "");
  }
  const DoctorRun json = run_doctor(env, {"--check-request", "--json", "--frames", frames});
  // --json placed between the check option and its FILE must take effect and not be read as the
  // name of a file.
  EXPECT_THAT(json.out, StartsWith("{\"frame\":1,"));

  struct Usage {
    std::vector<std::string> args;
    std::string error;
  };
  // Among these, --user-data-dir followed by --json shows that an option is not taken as another
  // one's value. A FILE with no check option is an unknown argument, and a second FILE is refused
  // even when it is the same one.
  const Usage errors[] = {
      {{"--check-request", "--frames"},
       "--check-request and --check-reply take a FILE, or - for standard input"},
      {{"--check-reply", frames, frames},
       "one FILE to check, not also \"" + frames + "\" (see --help)"},
      {{"--check-reply", frames, "--check-request", frames},
       "give one of --check-request and --check-reply, once"},
      {{"--user-data-dir", "--json"}, "--user-data-dir takes a DIR (see --help)"},
      {{"--extension"}, "--extension takes an ID (see --help)"},
      {{frames}, "unknown argument \"" + frames + "\" (see --help)"},
      {{"--json", "--frames"}, "--frames goes with --check-request or --check-reply"},
  };
  for (const Usage& u : errors) {
    const DoctorRun run = run_doctor(env, u.args);
    EXPECT_EQ(run.status, 2) << u.error;
    EXPECT_EQ(run.err, "halvora-relay-doctor: " + u.error + "\n");
    EXPECT_EQ(run.out, "");
  }
}

// Input that holds no message is no pass: nothing was checked.
TEST(Doctor, EmptyCheckerInputChecksNothing) {
  TempHome dir;
  const std::string empty = dir.path() + "/empty";
  // Creates an empty file. The braces matter: with parentheses the statement would declare a
  // stream variable called `empty` and not open the file of that name.
  std::ofstream{empty};
  const std::vector<std::string> env{"HOME=" + dir.path()};
  // Lines and frames are cut in different ways, so both are tried on the empty file, and the
  // message names the unit that was looked for.
  for (const bool frames : {false, true}) {
    std::vector<std::string> args{"--check-reply", empty};
    if (frames) args.push_back("--frames");
    const DoctorRun run = run_doctor(env, args);
    // Neither 0 nor 1: a script that passes the wrong file must not take "nothing was refused" for
    // a pass.
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "halvora-relay-doctor: nothing checked: \"" + empty + "\" holds no " +
                           (frames ? "frame" : "line") + "\n");
  }
}

}  // namespace
}  // namespace halvora::testing
