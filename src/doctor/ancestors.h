// The directories above the checked ones. The relay follows them without a check; whoever may
// rename an entry in one of them can put another directory in the place of the checked one, so
// the doctor warns about each that someone other than the user or root controls.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "endpoint/checks.h"

namespace halvora {

struct PathFacts {
  std::string path;
  bool exists = false;
  mode_t type = 0;  // st_mode & S_IFMT, from lstat
  mode_t mode = 0;  // st_mode & 07777
  uid_t owner = 0;
  std::string link_target;  // a symbolic link's text
};

enum class AncestorState {
  Ok,        // owned by the user or root, closed to writing by others
  Sticky,    // writable by others, but the sticky bit keeps them from renaming the user's entries
  Link,      // a symbolic link owned by the user or root: its target's chain is listed too
  Missing,   // the checks below it fail too, and say so
  NotOwned,  // owned by someone other than the user and root
  OpenToOthers,  // a directory group or others may write, without the sticky bit
};

// What lstat says about `path` (nothing is followed).
PathFacts path_facts(const std::string& path);

AncestorState judge_ancestor(const PathFacts& facts, uid_t user);

inline bool is_warning(AncestorState state) {
  return state == AncestorState::NotOwned || state == AncestorState::OpenToOthers;
}

// Every directory above the checked directories, outermost first: the path as written, then
// where symbolic links lead, each once: a directory reached by two names (on macOS /tmp/x is
// /private/tmp/x) is named by the first. The checked paths themselves are left out.
std::vector<PathFacts> ancestors_of(const std::vector<PathCheck>& checks);

}  // namespace halvora
