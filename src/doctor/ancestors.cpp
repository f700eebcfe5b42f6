#include "doctor/ancestors.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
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
  std::vector<std::string> paths;
  const auto add = [&](const std::string& path) {
    const bool checked = std::any_of(checks.begin(), checks.end(),
                                     [&](const PathCheck& c) { return c.path == path; });
    if (!checked && std::find(paths.begin(), paths.end(), path) == paths.end()) {
      paths.push_back(path);
    }
  };
  for (const PathCheck& check : checks) {
    if (check.kind != CheckKind::Directory || check.path.find('\0') != std::string::npos) continue;
    for (const std::string& prefix : prefixes_above(check.path)) add(prefix);
    // Where the written path leads once links are followed: those directories count as well.
    const std::size_t slash = check.path.rfind('/');
    if (slash == std::string::npos || slash == 0) continue;
    char* resolved = ::realpath(check.path.substr(0, slash).c_str(), nullptr);
    if (resolved == nullptr) continue;
    const std::string real = resolved;
    std::free(resolved);
    for (const std::string& prefix : prefixes_above(real)) add(prefix);
    add(real);
  }
  std::vector<PathFacts> facts;
  for (const std::string& path : paths) facts.push_back(path_facts(path));
  return facts;
}

}  // namespace halvora
