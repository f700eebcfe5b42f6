#include "doctor/ancestors.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <optional>
#include <utility>
#include <string_view>

namespace halvora {

namespace {

// "/a/b/c" gives "/", "/a", "/a/b"; "a/b" gives "a". The path itself is not included.
std::vector<std::string> prefixes_above(std::string_view path) {
  std::vector<std::string> prefixes;
  if (path.starts_with('/')) prefixes.emplace_back("/");
  for (std::size_t slash = path.find('/', 1); slash != std::string_view::npos;
       slash = path.find('/', slash + 1)) {
    prefixes.emplace_back(path.substr(0, slash));
  }
  return prefixes;
}

}  // namespace

PathFacts path_facts(const std::string& path) {
  PathFacts facts;
  facts.path = path;
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return facts;
  facts.exists = true;
  facts.type = info.st_mode & S_IFMT;
  facts.mode = info.st_mode & 07777;
  facts.owner = info.st_uid;
  if (facts.type == S_IFLNK) {
    char target[PATH_MAX];
    const ssize_t n = ::readlink(path.c_str(), target, sizeof target);
    if (n > 0) facts.link_target.assign(target, static_cast<std::size_t>(n));
  }
  return facts;
}

AncestorState judge_ancestor(const PathFacts& facts, uid_t user) {
  if (!facts.exists) return AncestorState::Missing;
  if (facts.owner != user && facts.owner != 0) return AncestorState::NotOwned;
  if (facts.type == S_IFLNK) return AncestorState::Link;
  if (facts.type == S_IFDIR && (facts.mode & 0022) != 0) {
    return (facts.mode & S_ISVTX) != 0 ? AncestorState::Sticky : AncestorState::OpenToOthers;
  }
  return AncestorState::Ok;
}

std::vector<PathFacts> ancestors_of(const std::vector<PathCheck>& checks) {
  // Each directory is named once, by the first name met: the path as written, then the names
  // that symbolic links give. Two names of one directory (on macOS /tmp/x is /private/tmp/x)
  // are told apart by what lstat says, not by their text.
  std::vector<std::string> paths;
  std::vector<std::pair<dev_t, ino_t>> seen;
  const auto identity = [](const std::string& path) -> std::optional<std::pair<dev_t, ino_t>> {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
    return std::pair{info.st_dev, info.st_ino};
  };
  for (const PathCheck& check : checks) {
    if (const auto id = identity(check.path)) seen.push_back(*id);
  }
  const auto add = [&](const std::string& path) {
    const bool checked = std::any_of(checks.begin(), checks.end(),
                                     [&](const PathCheck& c) { return c.path == path; });
    if (checked || std::find(paths.begin(), paths.end(), path) != paths.end()) return;
    if (const auto id = identity(path)) {
      if (std::find(seen.begin(), seen.end(), *id) != seen.end()) return;
      seen.push_back(*id);
    }
    paths.push_back(path);
  };
  // Lists the directories above `path`, then follows the first symbolic link among them: the
  // path once more with that link replaced by its text, which lists where the link leads and
  // follows the next link. As many links as the system follows at most (its loop limit).
  constexpr int MAX_LINKS = 40;
  for (const PathCheck& check : checks) {
    if (check.kind != CheckKind::Directory || check.path.find('\0') != std::string::npos) continue;
    std::string path = check.path;
    for (int links = 0; links <= MAX_LINKS; ++links) {
      const std::vector<std::string> prefixes = prefixes_above(path);
      for (const std::string& prefix : prefixes) add(prefix);
      std::string next;
      for (const std::string& prefix : prefixes) {
        if (path_facts(prefix).type != S_IFLNK) continue;
        char target[PATH_MAX];
        const ssize_t n = ::readlink(prefix.c_str(), target, sizeof target);
        if (n <= 0) break;
        std::string text(target, static_cast<std::size_t>(n));
        const std::string rest = path.substr(prefix.size());
        const bool climbs = text == ".." || text.starts_with("../") ||
                            text.find("/../") != std::string::npos || text.ends_with("/..");
        // A relative text is read from the link's directory; one that climbs with ".." is named
        // where it really leads (what ".." means depends on the links it climbs out of).
        if (climbs) {
          char* resolved = ::realpath(prefix.c_str(), nullptr);
          if (resolved == nullptr) break;
          text = resolved;
          std::free(resolved);
        } else if (!text.starts_with('/')) {
          text = prefix.substr(0, prefix.rfind('/') + 1) + text;
        }
        next = text + rest;
        break;
      }
      if (next.empty()) break;
      path = next;
    }
  }
  std::vector<PathFacts> facts;
  for (const std::string& path : paths) facts.push_back(path_facts(path));
  return facts;
}

}  // namespace halvora
