#include "endpoint/checks.h"

#include <sys/stat.h>

#include <cerrno>

namespace halvora {

std::vector<PathCheck> check_list(const SocketCandidate& candidate) {
  std::vector<PathCheck> list;
  if (candidate.temp_root) list.push_back({*candidate.temp_root, CheckKind::Directory});
  list.push_back({candidate.dir_path, CheckKind::Directory});
  list.push_back({candidate.socket_path, CheckKind::Socket});
  return list;
}

CheckResult check_path(const PathCheck& check, uid_t user) {
  CheckResult result;
  // lstat reads up to the first NUL, which would check a different path.
  if (check.path.find('\0') != std::string::npos) {
    result.outcome = CheckOutcome::PathHasNul;
    return result;
  }
  struct stat info {};
  if (::lstat(check.path.c_str(), &info) != 0) {
    result.outcome = CheckOutcome::LstatFailed;
    result.error = errno;
    return result;
  }
  result.file_type = info.st_mode & S_IFMT;
  result.owner = info.st_uid;
  result.open_bits = info.st_mode & 0077;

  const mode_t wanted = check.kind == CheckKind::Directory ? S_IFDIR : S_IFSOCK;
  if (result.file_type != wanted) {
    result.outcome = CheckOutcome::WrongType;
  } else if (result.owner != user) {
    result.outcome = CheckOutcome::WrongOwner;
  } else if (check.kind == CheckKind::Directory && result.open_bits != 0) {
    result.outcome = CheckOutcome::ModeTooOpen;
  }
  return result;
}

CandidateCheck check_candidate(const SocketCandidate& candidate, uid_t user) {
  CandidateCheck checked;
  checked.checks = check_list(candidate);
  for (const PathCheck& check : checked.checks) {
    checked.results.push_back(check_path(check, user));
    if (!checked.results.back().passed()) return checked;
  }
  checked.socket_path = candidate.socket_path;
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

std::optional<std::string> find_hub_socket() {
  return discover_hub_socket(real_system()).checked.socket_path;
}

}  // namespace halvora
