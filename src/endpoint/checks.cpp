#include "endpoint/checks.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

namespace halvora {

namespace {

// The rules of one entry over what the system says of it.
CheckResult judge(const struct stat& info, CheckKind kind, uid_t user) {
  CheckResult result;
  result.file_type = info.st_mode & S_IFMT;
  result.owner = info.st_uid;
  result.open_bits = info.st_mode & 0077;

  const mode_t wanted = kind == CheckKind::Directory ? S_IFDIR : S_IFSOCK;
  if (result.file_type != wanted) {
    result.outcome = CheckOutcome::WrongType;
  } else if (result.owner != user) {
    result.outcome = CheckOutcome::WrongOwner;
  } else if (kind == CheckKind::Directory && result.open_bits != 0) {
    result.outcome = CheckOutcome::ModeTooOpen;
  }
  return result;
}

CheckResult cannot_examine(int error) {
  CheckResult result;
  result.outcome = CheckOutcome::LstatFailed;
  result.error = error;
  return result;
}

// What is at `name` in the directory `at`, without following a symbolic link there.
CheckResult examine_at(int at, const char* name, CheckKind kind, uid_t user) {
  struct stat info {};
  if (::fstatat(at, name, &info, AT_SYMLINK_NOFOLLOW) != 0) return cannot_examine(errno);
  return judge(info, kind, user);
}

// Checks the entry `name` in the directory `at`. A directory is judged on the descriptor it
// opens to, which `opened` keeps when it passes; a socket is judged where it lies.
CheckResult check_at(int at, const char* name, CheckKind kind, uid_t user, OwnedFd& opened) {
  if (kind == CheckKind::Socket) return examine_at(at, name, kind, user);

  OwnedFd directory = open_directory(at, name);
  if (!directory.valid()) {
    // Anything but a directory, a symbolic link included, cannot be opened as one; looking
    // again only tells the report what is there instead. It never lets the entry pass.
    const int error = errno;
    const CheckResult found = examine_at(at, name, kind, user);
    return found.passed() ? cannot_examine(error) : found;
  }
  struct stat info {};
  if (::fstat(directory.get(), &info) != 0) return cannot_examine(errno);
  CheckResult result = judge(info, kind, user);
  if (result.passed()) opened = std::move(directory);
  return result;
}

bool has_nul(const std::string& path) { return path.find('\0') != std::string::npos; }

CheckResult path_has_nul() {
  CheckResult result;
  result.outcome = CheckOutcome::PathHasNul;
  return result;
}

// The last component of a path: the name of its entry in the directory above.
const char* last_component(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return path.c_str() + (slash == std::string::npos ? 0 : slash + 1);
}

}  // namespace

std::vector<PathCheck> check_list(const SocketCandidate& candidate) {
  std::vector<PathCheck> list;
  if (candidate.temp_root) list.push_back({*candidate.temp_root, CheckKind::Directory});
  list.push_back({candidate.dir_path, CheckKind::Directory});
  list.push_back({candidate.socket_path, CheckKind::Socket});
  return list;
}

CheckResult check_path(const PathCheck& check, uid_t user) {
  // The system reads a path up to its first NUL, which would check a different path.
  if (has_nul(check.path)) return path_has_nul();
  OwnedFd ignored;
  return check_at(AT_FDCWD, check.path.c_str(), check.kind, user, ignored);
}

CandidateCheck check_candidate(const SocketCandidate& candidate, uid_t user) {
  CandidateCheck checked;
  checked.checks = check_list(candidate);
  // Each entry of the list lies in the directory of the one before, so each later entry is
  // opened by its name in the directory just checked, and nothing is resolved twice.
  OwnedFd directory;
  for (std::size_t i = 0; i < checked.checks.size(); ++i) {
    const PathCheck& check = checked.checks[i];
    if (has_nul(check.path)) {
      checked.results.push_back(path_has_nul());
      return checked;
    }
    const int at = i == 0 ? AT_FDCWD : directory.get();
    const char* name = i == 0 ? check.path.c_str() : last_component(check.path);
    OwnedFd opened;
    checked.results.push_back(check_at(at, name, check.kind, user, opened));
    if (!checked.results.back().passed()) return checked;
    if (opened.valid()) directory = std::move(opened);
  }
  const std::string& socket_path = checked.checks.back().path;
  checked.socket = CheckedSocket{std::move(directory), last_component(socket_path), socket_path};
  return checked;
}

Discovery discover_hub_socket(const SystemView& system) {
  Discovery discovery;
  discovery.location = locate_candidate(system);
  if (!discovery.location.candidate) return discovery;
  discovery.user = system.user_id();
  discovery.checked = check_candidate(*discovery.location.candidate, discovery.user);
  return discovery;
}

std::optional<CheckedSocket> find_hub_socket() {
  return std::move(discover_hub_socket(real_system()).checked.socket);
}

}  // namespace halvora
