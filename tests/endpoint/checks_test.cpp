#include "endpoint/checks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <map>

#include "endpoint/scratch_dir.h"

namespace halvora {
namespace {

// Must differ from the user running the tests. It needs no account, as ownership is set by number.
constexpr uid_t OTHER_UID = 54321;

TEST(CheckPath, DirectoryNeedsNoGroupOrOtherBits) {
  ScratchDir scratch;
  // Each mode stands beside the group and other bits expected back: 0750 leaves 0050. Mode 0500
  // passes, so the owner's own write bit is not required.
  const std::pair<mode_t, mode_t> cases[] = {
      {0700, 0}, {0500, 0}, {0750, 0050}, {0705, 0005}, {0701, 0001},
  };
  for (const auto& [mode, open_bits] : cases) {
    // The same directory serves all the cases, so its mode has to be set anew each time although
    // it already exists.
    make_dir(scratch / "d", mode);
    const CheckResult result = check_path({scratch / "d", CheckKind::Directory}, ::getuid());
    EXPECT_EQ(result.passed(), open_bits == 0) << std::oct << mode;
    EXPECT_EQ(result.open_bits, open_bits) << std::oct << mode;
    if (open_bits != 0) {
      EXPECT_EQ(result.outcome, CheckOutcome::ModeTooOpen);
    }
  }
}

TEST(CheckPath, WrongTypeOrMissing) {
  ScratchDir scratch;
  const int sock = bind_socket(scratch / "hub.sock", false);
  // Opened to everyone on purpose: the socket must still pass, which shows that the mode rule is
  // for directories only.
  ASSERT_EQ(::chmod((scratch / "hub.sock").c_str(), 0777), 0);
  make_dir(scratch / "dir", 0700);
  std::ofstream(scratch / "file") << "x";
  // Both links lead to targets that pass when named directly, so a failure can only come from the
  // link itself.
  ASSERT_EQ(::symlink((scratch / "hub.sock").c_str(), (scratch / "sock-link").c_str()), 0);
  ASSERT_EQ(::symlink((scratch / "dir").c_str(), (scratch / "dir-link").c_str()), 0);

  // The type is that of the object found at the path itself, S_IFLNK for a link, and 0 when
  // nothing could be examined.
  struct Case {
    std::string path;
    CheckKind kind;
    CheckOutcome outcome;
    mode_t type;
  };
  // The last path needs the explicit length 3 to keep what follows the NUL. Handed to the system
  // as a C string, it would end at the scratch directory and name an existing directory instead.
  const Case cases[] = {
      {scratch / "hub.sock", CheckKind::Socket, CheckOutcome::Passed, S_IFSOCK},  // mode 0777
      {scratch / "file", CheckKind::Socket, CheckOutcome::WrongType, S_IFREG},
      {scratch / "dir", CheckKind::Socket, CheckOutcome::WrongType, S_IFDIR},
      {scratch / "sock-link", CheckKind::Socket, CheckOutcome::WrongType, S_IFLNK},
      {scratch / "dir-link", CheckKind::Directory, CheckOutcome::WrongType, S_IFLNK},
      {scratch / "hub.sock", CheckKind::Directory, CheckOutcome::WrongType, S_IFSOCK},
      {scratch / "missing", CheckKind::Socket, CheckOutcome::LstatFailed, 0},
      {scratch / "file/below", CheckKind::Directory, CheckOutcome::LstatFailed, 0},
      {scratch.path() + std::string("\0/x", 3), CheckKind::Directory, CheckOutcome::PathHasNul, 0},
  };
  for (const Case& c : cases) {
    const CheckResult result = check_path({c.path, c.kind}, ::getuid());
    EXPECT_EQ(result.outcome, c.outcome) << c.path;
    EXPECT_EQ(result.file_type, c.type) << c.path;
  }
  // The error number is kept, so a missing name (ENOENT) can be told from a path that runs through
  // a regular file (ENOTDIR).
  EXPECT_EQ(check_path({scratch / "missing", CheckKind::Socket}, ::getuid()).error, ENOENT);
  EXPECT_EQ(check_path({scratch / "file/below", CheckKind::Socket}, ::getuid()).error, ENOTDIR);
  ::close(sock);
}

TEST(CheckPath, OwnerMustBeTheUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
  ScratchDir scratch;
  const int sock = bind_socket(scratch / "hub.sock", false);
  make_dir(scratch / "dir", 0700);
  for (const auto& [name, kind] : {std::pair{"hub.sock", CheckKind::Socket},
                                   std::pair{"dir", CheckKind::Directory}}) {
    // A group of -1 leaves the group as it is, so the owner is the only thing that changes.
    ASSERT_EQ(::lchown((scratch / name).c_str(), OTHER_UID, -1), 0);
    const CheckResult result = check_path({scratch / name, kind}, ::getuid());
    EXPECT_EQ(result.outcome, CheckOutcome::WrongOwner) << name;
    EXPECT_EQ(result.owner, OTHER_UID) << name;
    // The same object passes for its new owner: the comparison is with the user passed in, not
    // with the user of the process.
    EXPECT_TRUE(check_path({scratch / name, kind}, OTHER_UID).passed()) << name;
  }
  ::close(sock);
}

// A temporary root, its "hv-" directory and the socket, laid out as the short form has them.
struct ShortLayout {
  // Declared first and so destroyed last, after the destructor's body has closed the socket.
  ScratchDir scratch;
  SocketCandidate candidate;
  int sock = -1;

  ShortLayout() {
    make_dir(scratch / "T", 0700);
    make_dir(scratch / "T/hv-0123456789abcdef", 0700);
    candidate.temp_root = scratch / "T";
    // The name is a fixed example, not derived from a home: check_candidate takes the paths as the
    // candidate gives them.
    candidate.dir_path = scratch / "T/hv-0123456789abcdef";
    candidate.socket_path = candidate.dir_path + "/hub.sock";
    sock = bind_socket(candidate.socket_path, false);
  }
  ~ShortLayout() { ::close(sock); }
};

TEST(CheckCandidate, ShortFormWalksTempRootThenDirThenSocket) {
  ShortLayout layout;
  const CandidateCheck ok = check_candidate(layout.candidate, ::getuid());
  ASSERT_EQ(ok.checks.size(), 3u);
  EXPECT_EQ(ok.checks[0].path, *layout.candidate.temp_root);
  EXPECT_EQ(ok.checks[2].kind, CheckKind::Socket);
  EXPECT_EQ(ok.results.size(), 3u);
  ASSERT_TRUE(ok.socket);
  EXPECT_EQ(ok.socket->path, layout.candidate.socket_path);

  // The directory and the socket below stay as they were, so the root's mode alone must withhold
  // the socket.
  ASSERT_EQ(::chmod(layout.candidate.temp_root->c_str(), 0755), 0);
  const CandidateCheck open_root = check_candidate(layout.candidate, ::getuid());
  EXPECT_FALSE(open_root.socket);
  ASSERT_EQ(open_root.results.size(), 1u);  // stops at the first failure
  EXPECT_EQ(open_root.results[0].outcome, CheckOutcome::ModeTooOpen);
}

TEST(CheckCandidate, SymbolicLinkInPlaceOfTempRootFails) {
  ShortLayout layout;
  const std::string link = layout.scratch / "T-link";
  ASSERT_EQ(::symlink(layout.candidate.temp_root->c_str(), link.c_str()), 0);
  // Only the candidate changes; the real root keeps its place and its good mode behind the link.
  layout.candidate.temp_root = link;
  const CandidateCheck checked = check_candidate(layout.candidate, ::getuid());
  EXPECT_FALSE(checked.socket);
  EXPECT_EQ(checked.results.at(0).file_type, S_IFLNK);
}

// The socket that passes comes with the directory examined, which stays the same directory
// when its path is given to another meanwhile.
TEST(CheckCandidate, HandsOnTheDirectoryItExamined) {
  ShortLayout layout;
  const CandidateCheck checked = check_candidate(layout.candidate, ::getuid());
  ASSERT_TRUE(checked.socket);
  EXPECT_EQ(checked.socket->name, "hub.sock");
  struct stat examined {};
  ASSERT_EQ(::stat(layout.candidate.dir_path.c_str(), &examined), 0);

  ASSERT_EQ(::rename(layout.candidate.dir_path.c_str(), (layout.scratch / "elsewhere").c_str()), 0);
  // A new directory takes over the old path with another mode. If the path were looked up again,
  // both the inode and the mode 0755 would give it away.
  make_dir(layout.candidate.dir_path, 0755);
  struct stat held {};
  ASSERT_EQ(::fstat(checked.socket->directory.get(), &held), 0);
  // An inode number is unique only within its device, so both must match to prove it is the same
  // directory.
  EXPECT_EQ(held.st_ino, examined.st_ino);
  EXPECT_EQ(held.st_dev, examined.st_dev);
  EXPECT_EQ(held.st_mode & 0777, 0700u);
}

// Only the group and other bits count: a directory the user may search but not list passes
// where the system can open a directory without reading it.
TEST(CheckPath, DirectoryTheUserMaySearchButNotList) {
  if (!OPENS_FOR_SEARCH_ONLY) GTEST_SKIP() << "directories are opened for reading on this system";
  ScratchDir scratch;
  // 0100 allows search alone and 0300 search and write; neither lets the owner read the list of
  // names.
  for (mode_t mode : {0100, 0300}) {
    make_dir(scratch / "d", mode);
    EXPECT_TRUE(check_path({scratch / "d", CheckKind::Directory}, ::getuid()).passed())
        << std::oct << mode;
  }
}

// The whole discovery on a long-form layout under a home of the test's choosing.
TEST(DiscoverHubSocket, LongFormUnderHome) {
  ScratchDir scratch;
  const std::string channel = scratch / "home/Library/Application Support/Halvora/channel";
  make_dir(channel, 0700);
  ASSERT_EQ(::chmod((scratch / "home").c_str(), 0777), 0);  // directories above are not looked at
  const int sock = bind_socket(channel + "/hub.sock", false);

  // The trailing slash is deliberate: the path expected below has a single slash after "home".
  std::map<std::string, std::string> env = {{"HOME", scratch / "home/"}};
  // The lookup holds env by reference, so a later change to the map is seen by the next discovery.
  // The account lookup yields no home, which leaves HOME as the only source.
  const SystemView system{
      [&env](const char* name) -> std::optional<std::string> {
        auto it = env.find(name);
        return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
      },
      [] { return AccountHome{ENOENT, std::nullopt}; }, [] { return ::getuid(); }};

  Discovery found = discover_hub_socket(system);
  ASSERT_TRUE(found.checked.socket);
  EXPECT_EQ(found.checked.socket->path, channel + "/hub.sock");
  // Two results, for the channel directory and the socket: the long form has no temporary root to
  // check.
  EXPECT_EQ(found.checked.results.size(), 2u);

  // The same directory reached through a link no longer passes.
  ASSERT_EQ(::rename(channel.c_str(), (scratch / "real-channel").c_str()), 0);
  ASSERT_EQ(::symlink((scratch / "real-channel").c_str(), channel.c_str()), 0);
  found = discover_hub_socket(system);
  EXPECT_FALSE(found.checked.socket);
  // The link fails as the first check, so the socket behind it is not examined.
  EXPECT_EQ(found.checked.results.size(), 1u);

  env.clear();  // no home at all: no candidate, nothing checked
  found = discover_hub_socket(system);
  EXPECT_FALSE(found.location.candidate);
  EXPECT_TRUE(found.checked.checks.empty());
  ::close(sock);
}

}  // namespace
}  // namespace halvora
