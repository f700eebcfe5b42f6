// Checking the one candidate location of the hub socket before anything connects to it.
//
// The checks bind what is connected to: each directory is opened (never through a symbolic
// link in its place) and examined on its descriptor, each later entry is looked up by its name
// in the directory before it, and the socket that passes is handed on with the descriptor of
// its directory, in which the connection is made. No path is resolved twice, so renaming an
// ancestor meanwhile changes nothing; only the socket's name is looked up again, inside a
// checked directory that nobody but its owner (and root) may change.
//
// The results are plain data, so that the doctor can show exactly what the relay decided:
// `discover_hub_socket` is the whole decision, and `find_hub_socket` is it over the real
// process with the details dropped.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "endpoint/descriptor.h"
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
  PathHasNul,   // the path cannot be handed to the system
  LstatFailed,  // the entry cannot be examined (or, a directory, opened): `error` holds errno
                // (ENOENT for a missing file)
  WrongType,    // `file_type` holds the type found (S_IFLNK for a symbolic link)
  WrongOwner,   // `owner` holds the owner found
  ModeTooOpen,  // `open_bits` holds the group and other bits found
};

struct CheckResult {
  CheckOutcome outcome = CheckOutcome::Passed;
  int error = 0;         // LstatFailed
  mode_t file_type = 0;  // st_mode & S_IFMT, once the entry could be examined
  uid_t owner = 0;       // st_uid, the same
  mode_t open_bits = 0;  // st_mode & 0077, the same
  bool passed() const { return outcome == CheckOutcome::Passed; }
};

// One entry on its own, by its whole path (a symbolic link in the last component is not
// followed), for the entries past the first failure, which the relay never reaches.
CheckResult check_path(const PathCheck& check, uid_t user);

// A socket that passed its checks: the directory that holds it, open as it was examined, and
// its name there. `path` is its whole path, whose length decides whether it can be connected.
struct CheckedSocket {
  OwnedFd directory;
  std::string name;
  std::string path;
};

struct CandidateCheck {
  std::vector<PathCheck> checks;
  std::vector<CheckResult> results;     // one per entry walked; the walk stops at the first failure
  std::optional<CheckedSocket> socket;  // present only when every entry passed
};

// Walks the check list of `candidate` for the user `user`: the first entry by its path, each
// later one by its last component, in the directory of the entry before.
CandidateCheck check_candidate(const SocketCandidate& candidate, uid_t user);

struct Discovery {
  CandidateLocation location;
  uid_t user = 0;         // read once the candidate is built
  CandidateCheck checked; // empty without a candidate
};

Discovery discover_hub_socket(const SystemView& system);

// Builds the socket candidate for this user and environment, checks each listed path, and
// yields the checked socket when every check passes.
std::optional<CheckedSocket> find_hub_socket();

}  // namespace halvora
