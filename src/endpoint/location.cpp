/*
 * Works out, from environment variables and the account record alone, the directory and socket
 * path at which the hub is expected. Home and temporary directory are read through the given
 * SystemView, the latter is put to the per-user test, and the length of the long path under the
 * home decides whether a short path under the temporary directory is considered. Paths are handled
 * purely as text, so nothing need exist and symbolic links are not resolved. No state is kept
 * between calls: each finding travels in the returned structs, and without a home the temporary
 * directory's findings are still filled in.
 */
#include "endpoint/location.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "endpoint/sha256.h"
#include "text/hex_digits.h"
#include "text/utf8.h"

namespace halvora {

namespace {

std::optional<std::string> real_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// One lookup with the buffer size the system suggests; a record too big for it counts as none.
AccountHome real_account_home() {
  const long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf answers -1 when it has no suggestion; cast to size_t, that would request an enormous
  // buffer.
  std::vector<char> buffer(suggested < 0 ? 512 : static_cast<std::size_t>(suggested));
  passwd record{};
  passwd* found = nullptr;
  AccountHome result;
  result.status = ::getpwuid_r(::getuid(), &record, buffer.data(), buffer.size(), &found);
  // A user without a record gives status 0 and a null `found`, so both are tested. The record's
  // strings point into `buffer` and must be copied before it goes.
  if (result.status == 0 && found != nullptr) {
    result.pw_dir = std::string(found->pw_dir != nullptr ? found->pw_dir : "");
  }
  return result;
}

uid_t real_user_id() { return ::getuid(); }

constexpr std::string_view SUPPORT_SUFFIX = "/Library/Application Support";
constexpr std::string_view PRIVATE_PREFIX = "/private";
constexpr std::string_view DEFAULT_TEMP_DIR = "/tmp";

}  // namespace

SystemView real_system() { return SystemView{real_env, real_account_home, real_user_id}; }

namespace {

HomeLocation locate_home(const SystemView& system) {
  HomeLocation result;
  std::optional<std::string> bytes = system.env("HOME");
  if (bytes && !bytes->empty()) {
    result.source = HomeSource::Environment;
  } else {
    result.source = HomeSource::AccountRecord;
    result.account = system.account_home();
    if (result.account.status != 0) return result;
    bytes = result.account.pw_dir;  // an empty home field still counts as a home
  }
  // A lookup that succeeds without finding a record leaves the home unset, while an empty home
  // field yields an empty home, and so the support text "/Library/Application Support".
  if (bytes) result.home = decode_utf8(*bytes);
  return result;
}

TempLocation locate_temp_dir(const SystemView& system) {
  TempLocation result;
  for (int i = 0; i < 3; ++i) {
    const std::optional<std::string> value = system.env(TEMP_VARS[i]);
    if (!value) {
      result.vars[i] = TempVarState::Unset;
    } else if (value->empty()) {
      result.vars[i] = TempVarState::Empty;
    } else if (!is_valid_utf8(*value)) {
      result.vars[i] = TempVarState::InvalidUtf8;
    } else {
      result.vars[i] = TempVarState::Used;
      // The cast relies on TempSource listing its first three values in the order of TEMP_VARS.
      result.source = static_cast<TempSource>(i);
      result.dir = *value;
      return result;
    }
  }
  result.source = TempSource::Default;
  result.dir = DEFAULT_TEMP_DIR;
  return result;
}

}  // namespace

std::string clean_path(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  const bool trailing = path.back() == '/';

  std::vector<std::string_view> kept;
  std::size_t start = 0;
  // "<=" admits one last, empty piece after a trailing slash, which is then skipped. For example,
  // "/a/./b/../c/" keeps "a" and "c" and becomes "/a/c/".
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view piece = path.substr(start, end - start);
    start = end + 1;
    if (piece.empty() || piece == ".") continue;
    if (piece == "..") {
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!rooted) {
        kept.push_back(piece);
      }
      continue;
    }
    kept.push_back(piece);
  }

  std::string result;
  if (rooted) result += '/';
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) result += '/';
    result += kept[i];
  }
  // Must come before the trailing slash is added, or "/" would turn into "//".
  if (kept.empty()) return rooted ? "/" : ".";
  if (trailing) result += '/';
  return result;
}

// An empty first part makes the result absolute: "" and "a" join to "/a".
std::string join_clean(std::initializer_list<std::string_view> parts) {
  std::string joined;
  bool first = true;
  for (std::string_view part : parts) {
    if (!first) joined += '/';
    joined += part;
    first = false;
  }
  return clean_path(joined);
}

std::string_view strip_trailing_slashes(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return path;
}

namespace {

PerUserTest test_per_user_temp(std::string_view t) {
  PerUserTest result;
  // The empty text fails here too, because its clean form is ".".
  if (clean_path(t) != t) {
    result.rule = PerUserRule::NotClean;
    return result;
  }
  std::string_view s = t;
  // This matches bytes, not a whole component: "/privatex/var/folders/A/B/T" leaves
  // "x/var/folders/A/B/T", which the first-piece check then refuses.
  if (s.substr(0, PRIVATE_PREFIX.size()) == PRIVATE_PREFIX) {
    s.remove_prefix(PRIVATE_PREFIX.size());
    result.private_prefix = true;
  }

  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = s.find('/', start);
    pieces.push_back(s.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }

  // The count is tested first so that the indexes below stay in range. The empty text before the
  // leading slash counts as a piece.
  if (pieces.size() != 6) {
    result.rule = PerUserRule::PieceCount;
  } else if (!pieces[0].empty()) {
    result.rule = PerUserRule::NotRooted;
  } else if (pieces[1] != "var") {
    result.rule = PerUserRule::NotVar;
  } else if (pieces[2] != "folders") {
    result.rule = PerUserRule::NotFolders;
  } else if (pieces[3].empty()) {
    result.rule = PerUserRule::FourthEmpty;
  } else if (pieces[4].empty()) {
    result.rule = PerUserRule::FifthEmpty;
  } else if (pieces[5] != "T") {
    result.rule = PerUserRule::NotT;
  }
  return result;
}

// Joined without cleaning, so homes "/a" and "/a/" give different texts and therefore different
// short directory names.
std::string support_text(std::string_view home) {
  std::string support(home);
  support += SUPPORT_SUFFIX;
  return support;
}

}  // namespace

std::string short_dir_name(std::string_view support) {
  const Sha256Digest digest = sha256(support);

  std::string name = "hv-";
  for (int i = 0; i < 8; ++i) {
    name += HEX_DIGITS[digest[i] >> 4];
    name += HEX_DIGITS[digest[i] & 0x0F];
  }
  return name;
}

CandidateLocation locate_candidate(const SystemView& system) {
  CandidateLocation result;
  result.home = locate_home(system);
  result.temp = locate_temp_dir(system);
  const std::string_view temp_root = strip_trailing_slashes(result.temp.dir);
  result.per_user = test_per_user_temp(temp_root);
  if (!result.home.home) return result;

  result.support = support_text(*result.home.home);
  const std::string long_dir = join_clean({result.support, "Halvora", "channel"});
  result.long_socket_path = join_clean({long_dir, "hub.sock"});

  // The fixed tail takes 53 bytes, so a clean absolute home of 47 bytes gives 100 and stays long,
  // while 48 gives 101 and tries the short form.
  if (result.long_socket_path.size() < SHORT_FORM_THRESHOLD) {
    result.choice = FormChoice::LongShortEnough;
  } else if (!result.per_user.passed()) {
    result.choice = FormChoice::LongTempNotPerUser;
  } else {
    result.choice = FormChoice::Short;
    std::string dir = join_clean({temp_root, short_dir_name(result.support)});
    std::string socket = join_clean({dir, "hub.sock"});
    result.candidate = SocketCandidate{std::move(dir), std::move(socket), std::string(temp_root)};
    return result;
  }
  result.candidate = SocketCandidate{long_dir, result.long_socket_path, std::nullopt};
  return result;
}

}  // namespace halvora
