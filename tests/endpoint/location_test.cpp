/*
 * Checks how a channel directory and socket path are chosen from environment variables and an
 * account record. The location tests fill a FakeSystem, hand its view() to locate_candidate and
 * look at part of the result. A home gives the long path; when that is too long, a temp directory
 * of the per-user shape gives a shorter one, named by a digest. The text helpers are also called
 * directly, since path lengths and digests depend on their exact output.
 */
#include "endpoint/location.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <string>

namespace halvora {
namespace {

// An environment and account record of the test's own making.
struct FakeSystem {
  std::map<std::string, std::string> env;
  AccountHome account{0, std::string("/Users/fromrecord")};
  int account_lookups = 0;

  // The callbacks hold a pointer to this object and read its fields when called, so a view must
  // not outlive its FakeSystem, and a change to env or account shows in the next call.
  SystemView view() {
    return SystemView{
        [this](const char* name) -> std::optional<std::string> {
          // A variable set to an empty text is returned as such and a missing one as nullopt, so
          // tests can tell the two apart.
          auto it = env.find(name);
          if (it == env.end()) return std::nullopt;
          return it->second;
        },
        [this] {
          ++account_lookups;
          return account;
        },
        [] { return uid_t{501}; }};
  }
};

const std::string R = "\xEF\xBF\xBD";
// 41 + 7 = 48 bytes: its long-form socket path is 101 bytes.
const std::string HOME_48 = "/Users/" + std::string(41, 'u');
const std::string HOME_47 = "/Users/" + std::string(40, 'u');

// A name cancels with the .. after it; a .. with nothing to cancel stays in a relative path and
// vanishes at the root. In a/../.. the first .. removes a and the second remains. A trailing slash
// survives after a name, as in a/c/, but not after a lone dot.
TEST(CleanPath, LexicalRules) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "."},
      {"/", "/"},
      {"a/./b/../c/", "a/c/"},
      {"../x", "../x"},
      {"/../x", "/x"},
      {"./", "."},
      {"..", ".."},
      {"a/../..", ".."},
      {"../../a/..", "../.."},
      {"//a//b//", "/a/b/"},
      {"/a/b/../../..", "/"},
      {"a/..", "."},
      {"a/../", "."},
      {"/Users/x//Library/Application Support/Halvora/channel",
       "/Users/x/Library/Application Support/Halvora/channel"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(clean_path(in), out) << in;
}

TEST(JoinClean, JoinsWithOneSlashThenCleans) {
  EXPECT_EQ(join_clean({"/a/", "b", "c"}), "/a/b/c");
  EXPECT_EQ(join_clean({"rel", "..", "x"}), "x");
  // An empty first piece still gets its slash, so the result is rooted although neither piece
  // began with one.
  EXPECT_EQ(join_clean({"", "x"}), "/x");
  EXPECT_EQ(join_clean({"/t/", "hv-1"}), "/t/hv-1");
}

// The per-user test, through the location: TMPDIR is the only variable set, and its trailing
// slashes are removed before the test.
TEST(PerUserTemp, AcceptsOnlyTheCleanPerUserShape) {
  // The expected rules show the order of the checks. /privatevar/folders/ab/cd/T loses the text
  // /private and is left with five pieces, so the count fails before the names are compared. The
  // prefix goes only once: /private/private/var/folders/a/T keeps six pieces, counting the empty
  // one before the first slash, and its first name is then private, not var. The extra u in
  // var/folders/ab/cd/T/u makes up six pieces, so that the missing leading slash is what fails.
  const std::pair<std::string, PerUserRule> cases[] = {
      {"/var/folders/ab/cd/T", PerUserRule::Passed},
      {"/private/var/folders/ab/cd/T", PerUserRule::Passed},
      {"/var/folders/ab/cd/T///", PerUserRule::Passed},
      {"/var/folders/ab/cd/T/x", PerUserRule::PieceCount},
      {"/var/folders/ab/T", PerUserRule::PieceCount},
      {"/var/folders//cd/T", PerUserRule::NotClean},
      {"/var/folders/ab/./T", PerUserRule::NotClean},
      {"/var/folders/ab/cd/../T", PerUserRule::NotClean},
      {"///", PerUserRule::NotClean},  // the empty text once the slashes are gone
      {"/privatevar/folders/ab/cd/T", PerUserRule::PieceCount},
      {"var/folders/ab/cd/T/u", PerUserRule::NotRooted},
      {"/usr/folders/ab/cd/T", PerUserRule::NotVar},
      {"/var/folder/ab/cd/T", PerUserRule::NotFolders},
      {"/var/folders/ab/cd/t", PerUserRule::NotT},
      {"/private/private/var/folders/a/T", PerUserRule::NotVar},
      {"/tmp", PerUserRule::PieceCount},
  };
  for (const auto& [t, rule] : cases) {
    FakeSystem sys;
    sys.env = {{"HOME", HOME_48}, {"TMPDIR", t}};
    const PerUserTest test = locate_candidate(sys.view()).per_user;
    EXPECT_EQ(test.rule, rule) << t;
    EXPECT_EQ(test.passed(), rule == PerUserRule::Passed) << t;
    EXPECT_EQ(test.private_prefix, rule != PerUserRule::NotClean && t.starts_with("/private")) << t;
  }
  EXPECT_EQ(strip_trailing_slashes("/var/folders/ab/cd/T///"), "/var/folders/ab/cd/T");
  EXPECT_EQ(strip_trailing_slashes("///"), "");
}

// Digests computed with coreutils' sha256sum over the exact support bytes.
TEST(ShortDirName, FirstEightDigestBytesInLowercaseHex) {
  EXPECT_EQ(short_dir_name("/Users/user1/Library/Application Support"), "hv-edad560711a46ec8");
  EXPECT_EQ(short_dir_name("/Users/user1//Library/Application Support"), "hv-133b39495df1db3c");
  EXPECT_EQ(short_dir_name(""), "hv-e3b0c44298fc1c14");
}

// Takes the system by reference so that account_lookups is counted in the caller's object.
HomeLocation locate_home(FakeSystem& sys) { return locate_candidate(sys.view()).home; }
TempLocation locate_temp_dir(FakeSystem& sys) { return locate_candidate(sys.view()).temp; }

TEST(UserHome, EnvironmentFirstThenAccountRecord) {
  FakeSystem sys;
  sys.env["HOME"] = "/Users/user1/";
  HomeLocation home = locate_home(sys);
  EXPECT_EQ(home.source, HomeSource::Environment);
  EXPECT_EQ(home.home, "/Users/user1/");  // kept as given
  EXPECT_EQ(sys.account_lookups, 0);

  sys.env["HOME"] = "/Users/\xFFx";
  // A bad byte in HOME is replaced by U+FFFD and the variable still used, whereas a temp variable
  // with one is passed over.
  EXPECT_EQ(locate_home(sys).home, "/Users/" + R + "x");

  sys.env["HOME"] = "";  // empty counts as unset
  home = locate_home(sys);
  EXPECT_EQ(home.source, HomeSource::AccountRecord);
  EXPECT_EQ(home.home, "/Users/fromrecord");
  EXPECT_EQ(sys.account_lookups, 1);

  sys.env.erase("HOME");
  sys.account = {0, std::string("")};  // an empty home field is still a home
  EXPECT_EQ(locate_home(sys).home, "");
  sys.account = {0, std::nullopt};  // no record
  EXPECT_EQ(locate_home(sys).home, std::nullopt);
  // A nonzero status outweighs the home text beside it and is passed on in the result.
  sys.account = {ERANGE, std::string("/ignored")};
  home = locate_home(sys);
  EXPECT_EQ(home.home, std::nullopt);
  EXPECT_EQ(home.account.status, ERANGE);

  EXPECT_FALSE(locate_candidate(sys.view()).candidate);
}

TEST(UserTempDir, FirstUsableVariableElseTmp) {
  // With HOME unset the home is /Users/fromrecord and the long path 17 + 53 = 70 bytes; the temp
  // directory is reported even though the long form does not need it.
  FakeSystem sys;
  TempLocation temp = locate_temp_dir(sys);
  EXPECT_EQ(temp.dir, "/tmp");
  EXPECT_EQ(temp.source, TempSource::Default);

  // The byte C3 opens a two-byte UTF-8 sequence that a parenthesis cannot continue, so TMP is
  // invalid. The variables are tried as TMPDIR, TMP, TEMP, and vars holds their states in that
  // order.
  sys.env = {{"TMPDIR", ""}, {"TMP", "\xC3("}, {"TEMP", "/var/folders/a/b/T/"}};
  temp = locate_temp_dir(sys);
  EXPECT_EQ(temp.dir, "/var/folders/a/b/T/");  // not cleaned
  EXPECT_EQ(temp.source, TempSource::TEMP);
  EXPECT_EQ(temp.vars[0], TempVarState::Empty);
  EXPECT_EQ(temp.vars[1], TempVarState::InvalidUtf8);
  EXPECT_EQ(temp.vars[2], TempVarState::Used);

  sys.env = {{"TMPDIR", "\xFF"}, {"TMP", "/x"}, {"TEMP", "/y"}};
  temp = locate_temp_dir(sys);
  EXPECT_EQ(temp.dir, "/x");
  EXPECT_EQ(temp.vars[2], TempVarState::NotReached);
}

TEST(SocketCandidate, LongFormBelowThreshold) {
  FakeSystem sys;
  // 12 bytes of home and 53 of fixed text give 65, so the long form wins although TMPDIR has the
  // per-user shape.
  sys.env = {{"HOME", "/Users/user1"}, {"TMPDIR", "/var/folders/ab/cd0123/T/"}};
  const CandidateLocation loc = locate_candidate(sys.view());
  ASSERT_TRUE(loc.candidate);
  EXPECT_EQ(loc.choice, FormChoice::LongShortEnough);
  EXPECT_EQ(loc.candidate->dir_path, "/Users/user1/Library/Application Support/Halvora/channel");
  EXPECT_EQ(loc.candidate->socket_path,
            "/Users/user1/Library/Application Support/Halvora/channel/hub.sock");
  EXPECT_EQ(loc.candidate->socket_path.size(), 65u);
  EXPECT_FALSE(loc.candidate->temp_root);
}

// The threshold is measured on the cleaned long path: 100 bytes stays long, 101 tries short.
TEST(SocketCandidate, ThresholdAndTempChoice) {
  struct Case {
    std::string home;
    std::string tmpdir;  // empty: unset
    std::size_t long_len;
    FormChoice choice;
  };
  // HOME_47 with a slash added joins to 101 bytes and cleans to 100, so a length taken before
  // cleaning would choose differently. In the last three cases the temp directory does not pass,
  // and the long form is kept even at 111 bytes.
  const Case cases[] = {
      {HOME_47, "/var/folders/ab/cd/T", 100, FormChoice::LongShortEnough},
      {HOME_47 + "/", "/var/folders/ab/cd/T", 100, FormChoice::LongShortEnough},
      {HOME_48, "/var/folders/ab/cd/T", 101, FormChoice::Short},
      {HOME_48, "/var/folders/ab/cd/T///", 101, FormChoice::Short},
      {HOME_48, "", 101, FormChoice::LongTempNotPerUser},  // "/tmp"
      {HOME_48, "/var/folders/ab/cd/T/x", 101, FormChoice::LongTempNotPerUser},
      {HOME_48 + std::string(10, 'v'), "/tmp", 111, FormChoice::LongTempNotPerUser},
  };
  for (const Case& c : cases) {
    FakeSystem sys;
    sys.env["HOME"] = c.home;
    if (!c.tmpdir.empty()) sys.env["TMPDIR"] = c.tmpdir;
    const CandidateLocation loc = locate_candidate(sys.view());
    ASSERT_TRUE(loc.candidate) << c.home;
    EXPECT_EQ(loc.long_socket_path.size(), c.long_len) << c.home;
    EXPECT_EQ(loc.choice, c.choice) << c.home << " " << c.tmpdir;
    EXPECT_EQ(loc.candidate->temp_root.has_value(), c.choice == FormChoice::Short);
    if (c.choice != FormChoice::Short) {
      EXPECT_EQ(loc.candidate->socket_path, loc.long_socket_path);
    }
  }
}

TEST(SocketCandidate, ShortFormUnderPerUserTemp) {
  FakeSystem sys;
  sys.env = {{"HOME", HOME_48}, {"TMPDIR", "/private/var/folders/ab/cd/T/"}};
  const CandidateLocation loc = locate_candidate(sys.view());
  ASSERT_TRUE(loc.candidate);
  EXPECT_EQ(loc.candidate->temp_root, "/private/var/folders/ab/cd/T");
  EXPECT_EQ(loc.candidate->dir_path, "/private/var/folders/ab/cd/T/hv-502669cdea608239");
  EXPECT_EQ(loc.candidate->socket_path,
            "/private/var/folders/ab/cd/T/hv-502669cdea608239/hub.sock");
}

// A trailing slash on the home changes the digested support text but not the cleaned paths.
TEST(SocketCandidate, TrailingSlashHomeChangesOnlyTheShortName) {
  FakeSystem plain, slashed;
  plain.env = {{"HOME", HOME_48}, {"TMPDIR", "/var/folders/ab/cd/T"}};
  slashed.env = {{"HOME", HOME_48 + "/"}, {"TMPDIR", "/var/folders/ab/cd/T"}};
  const CandidateLocation a = locate_candidate(plain.view());
  const CandidateLocation b = locate_candidate(slashed.view());
  EXPECT_EQ(a.long_socket_path, b.long_socket_path);
  EXPECT_EQ(b.support, HOME_48 + "//Library/Application Support");
  // The same digest as under /private/var/folders in the test before: the name depends on the
  // support text, not on the temp directory.
  EXPECT_EQ(a.candidate->socket_path, "/var/folders/ab/cd/T/hv-502669cdea608239/hub.sock");
  EXPECT_EQ(b.candidate->socket_path, "/var/folders/ab/cd/T/hv-06a6671dd7400c4a/hub.sock");
}

}  // namespace
}  // namespace halvora
