// Where the hub's socket is expected: derived from the home and temporary directories only,
// without looking at the file system.
//
// The whole location is one call, `locate_candidate`, which reads the process through a
// `SystemView` and returns every step's finding and why: the home, the temporary directory, its
// per-user test, the form chosen and the candidate. The doctor shows those findings; the relay
// uses only the candidate, through the whole discovery (`find_hub_socket`, in checks.h). The
// steps themselves are the location's own. Of the pure path rules, the ones other code uses are
// here.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace halvora {

// A long-form socket path this many bytes long or longer tries the short form.
inline constexpr std::size_t SHORT_FORM_THRESHOLD = 101;

// The result of looking up the real user's account record.
struct AccountHome {
  int status = 0;                     // getpwuid_r's return value (0, or an errno value)
  std::optional<std::string> pw_dir;  // the record's home field as bytes; nothing without a record
};

// What the location reads from the process. `real_system` reads the real one; tests give their
// own environment and account record.
struct SystemView {
  // The raw bytes of an environment variable, or nothing when it is unset.
  std::function<std::optional<std::string>(const char* name)> env;
  // The account record of the real user ID.
  std::function<AccountHome()> account_home;
  // The real user ID.
  std::function<uid_t()> user_id;
};

SystemView real_system();

// ----- Home directory

enum class HomeSource {
  Environment,    // "HOME", set and not empty
  AccountRecord,  // "HOME" unset or empty: the account record was asked
};

struct HomeLocation {
  HomeSource source = HomeSource::Environment;
  AccountHome account;              // filled only when the account record was asked
  std::optional<std::string> home;  // UTF-8 text (repaired); nothing when there is no home
};

// ----- Temporary directory

enum class TempSource { TMPDIR, TMP, TEMP, Default };

// Why a temporary-directory variable was or was not used.
enum class TempVarState { Unset, Empty, InvalidUtf8, Used, NotReached };

struct TempLocation {
  TempSource source = TempSource::Default;
  TempVarState vars[3] = {TempVarState::NotReached, TempVarState::NotReached,
                          TempVarState::NotReached};  // "TMPDIR", "TMP", "TEMP"
  std::string dir;  // the value as given (not cleaned), or "/tmp"
};

// The variable names in the order they are tried; `vars` above follows it.
inline constexpr const char* TEMP_VARS[3] = {"TMPDIR", "TMP", "TEMP"};

// ----- Pure path rules

// Lexical cleaning: empty and "." pieces dropped, ".." resolved against earlier pieces (kept
// at the front of a relative path, dropped at the root), one trailing slash kept.
std::string clean_path(std::string_view path);

// The parts joined with "/" between neighbours, then cleaned.
std::string join_clean(std::initializer_list<std::string_view> parts);

// The path with every trailing "/" removed ("///" becomes the empty text).
std::string_view strip_trailing_slashes(std::string_view path);

// Which rule of the per-user temporary directory test decided it.
enum class PerUserRule {
  Passed,
  NotClean,         // the text is not its own clean form (this includes the empty text)
  PieceCount,       // not exactly six pieces after the optional "/private"
  NotRooted,        // first piece not empty
  NotVar,           // second piece not "var"
  NotFolders,       // third piece not "folders"
  FourthEmpty,
  FifthEmpty,
  NotT,             // sixth piece not "T"
};

// The per-user test of a temporary directory whose trailing slashes were removed: it passes
// for /var/folders/A/B/T (A, B not empty), optionally behind "/private", in clean form.
struct PerUserTest {
  PerUserRule rule = PerUserRule::Passed;
  bool private_prefix = false;  // "/private" was removed before the pieces were looked at
  bool passed() const { return rule == PerUserRule::Passed; }
};

// "hv-" and the first 16 lowercase hex digits of the SHA-256 digest of `support`, the home
// text followed by "/Library/Application Support" (not cleaned).
std::string short_dir_name(std::string_view support);

// ----- The candidate

struct SocketCandidate {
  std::string dir_path;
  std::string socket_path;
  std::optional<std::string> temp_root;  // short form only
};

// Why the candidate has the form it has.
enum class FormChoice {
  LongShortEnough,    // long-form socket path below SHORT_FORM_THRESHOLD
  LongTempNotPerUser, // long path too long, but the temporary directory failed the test
  Short,
};

struct CandidateLocation {
  HomeLocation home;
  TempLocation temp;
  PerUserTest per_user;          // of `temp.dir`, trailing slashes removed; decides only when
                                 // the long form is too long
  std::string support;           // empty when there is no home
  std::string long_socket_path;  // empty when there is no home
  FormChoice choice = FormChoice::LongShortEnough;
  std::optional<SocketCandidate> candidate;  // nothing when there is no home
};

// Reads the home and temporary directories once each and builds the one candidate.
CandidateLocation locate_candidate(const SystemView& system);

}  // namespace halvora
