// Checking the one candidate location of the hub socket before anything connects to it.
//
// The checks are plain data in and out, so that a diagnostics tool can show exactly what the
// relay decided: `discover_hub_socket` is the whole decision, and `find_hub_socket` is it over
// the real process with the details dropped.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "endpoint/location.h"

namespace halvora {

enum class CheckKind {
  Directory,  // owned by the user, a directory, no permission bit for group or others
  Socket,     // owned by the user, a socket; permission bits not examined
};

struct PathCheck {
  std::string path;
  CheckKind kind;
};

// The temporary root (short form only), the socket's directory, then the socket itself.
std::vector<PathCheck> check_list(const SocketCandidate& candidate);

enum class CheckOutcome {
  Passed,
  PathHasNul,   // the path cannot be handed to lstat
  LstatFailed,  // `error` holds errno (ENOENT for a missing file)
  WrongType,    // `file_type` holds the type found (S_IFLNK for a symbolic link)
  WrongOwner,   // `owner` holds the owner found
  ModeTooOpen,  // `open_bits` holds the group and other bits found
};

struct CheckResult {
  CheckOutcome outcome = CheckOutcome::Passed;
  int error = 0;         // LstatFailed
  mode_t file_type = 0;  // st_mode & S_IFMT, once lstat succeeded
  uid_t owner = 0;       // st_uid, once lstat succeeded
  mode_t open_bits = 0;  // st_mode & 0077, once lstat succeeded
  bool passed() const { return outcome == CheckOutcome::Passed; }
};

// One entry, with `lstat` (a symbolic link in the last component is not followed).
CheckResult check_path(const PathCheck& check, uid_t user);

struct CandidateCheck {
  std::vector<PathCheck> checks;
  std::vector<CheckResult> results;  // one per entry walked; the walk stops at the first failure
  std::optional<std::string> socket_path;  // present only when every entry passed
};

// Walks the check list of `candidate` for the user `user`.
CandidateCheck check_candidate(const SocketCandidate& candidate, uid_t user);

struct Discovery {
  CandidateLocation location;
  uid_t user = 0;         // read once the candidate is built
  CandidateCheck checked; // empty without a candidate
};

Discovery discover_hub_socket(const SystemView& system);

// Builds the socket candidate for this user and environment, checks each listed path, and
// yields the socket path when every check passes.
std::optional<std::string> find_hub_socket();

}  // namespace halvora
