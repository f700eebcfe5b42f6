// Every text the doctor writes, as data: one table per enum, each row holding all that value
// needs (a stable code for tools, a phrase for people, and the one fix when it is a fault).
// Phrases name what they fill in as {name}; `fill` puts the values in.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "doctor/ancestors.h"
#include "doctor/manifests.h"
#include "endpoint/checks.h"
#include "endpoint/connect.h"
#include "endpoint/location.h"

namespace halvora::texts {

// The row of `value` in `table`. Every table below has a row for each value of its enum.
template <class Row, std::size_t N, class Value>
const Row& row(const Row (&table)[N], Value value) {
  return *std::find_if(table, table + N, [&](const Row& r) { return r.value == value; });
}

// Whether the rows of an enum's table follow the enum's order, one for each value: checked at
// compile time below each table, so that a value inserted into an enum fails the build here.
template <class Row, std::size_t N>
constexpr bool in_order(const Row (&table)[N]) {
  for (std::size_t i = 0; i < N; ++i) {
    if (static_cast<std::size_t>(table[i].value) != i) return false;
  }
  return true;
}

// `pattern` with each {name} replaced by its value.
std::string fill(std::string_view pattern,
                 std::initializer_list<std::pair<std::string_view, std::string>> values);

// Control bytes in a path would break the lines apart; they are shown as \xNN.
std::string printable(std::string_view text);

// `text` as one shell word, so that a fix can be pasted as it is.
std::string shell_word(std::string_view text);

// "0750": the permission bits as chmod takes them.
std::string octal(mode_t bits, int digits = 4);

// "1 byte", "2 bytes": a count and its noun, in the singular for one (`plural`, when given, for
// a noun that does not just add an "s").
std::string counted(std::size_t n, std::string_view noun, std::string_view plural = {});

// The shapes of the tables' rows: a code alone, a code and a phrase, or both and a fix.
template <class Value>
struct Named {
  Value value;
  std::string_view code;
};
template <class Value>
struct Phrased {
  Value value;
  std::string_view code;
  std::string_view text;
};
template <class Value>
struct Fixable {
  Value value;
  std::string_view code;
  std::string_view text;
  std::string_view fix;
};

// ----- How grave a line is

enum class Level { Info, Warning, Blocker };

inline constexpr Named<Level> LEVELS[] = {
    {Level::Info, "info"},
    {Level::Warning, "warning"},
    {Level::Blocker, "blocker"},
};
static_assert(in_order(LEVELS));

// ----- The home and temporary directories

enum class HomeState { FromVariable, FromAccount, NotAbsolute, None };

inline constexpr Fixable<HomeState> HOME_STATES[] = {
    {HomeState::FromVariable, "from_home", "{home} (from HOME)", ""},
    {HomeState::FromAccount, "from_account_record",
     "{home} (from the account record; HOME {variable})", ""},
    {HomeState::NotAbsolute, "not_absolute",
     "{home} ({source}): not an absolute path, so the relay looks below whatever directory the "
     "browser starts it in",
     "set HOME to the absolute path of your home directory"},
    {HomeState::None, "none", "none (HOME {variable}; account record: {status})",
     "set HOME to the absolute path of your home directory"},
};
static_assert(in_order(HOME_STATES));

enum class HomeVariable { Unset, Empty, Set };

inline constexpr Named<HomeVariable> HOME_VARIABLES[] = {
    {HomeVariable::Unset, "unset"},
    {HomeVariable::Empty, "empty"},
    {HomeVariable::Set, "set"},
};
static_assert(in_order(HOME_VARIABLES));

inline constexpr Phrased<TempSource> TEMP_SOURCES[] = {
    {TempSource::TMPDIR, "TMPDIR", "from TMPDIR"},
    {TempSource::TMP, "TMP", "from TMP"},
    {TempSource::TEMP, "TEMP", "from TEMP"},
    {TempSource::Default, "default", "default"},
};
static_assert(in_order(TEMP_SOURCES));

struct TempVarRow {
  TempVarState value;
  std::string_view code;
  bool shown;  // named on the text line as a variable that was skipped
};
inline constexpr TempVarRow TEMP_VARS_STATES[] = {
    {TempVarState::Unset, "unset", true},
    {TempVarState::Empty, "empty", true},
    {TempVarState::InvalidUtf8, "not UTF-8", true},
    {TempVarState::Used, "used", false},
    {TempVarState::NotReached, "not reached", false},
};
static_assert(in_order(TEMP_VARS_STATES));

// ----- The form of the location

inline constexpr Phrased<PerUserRule> PER_USER_RULES[] = {
    {PerUserRule::Passed, "passed", "passes"},
    {PerUserRule::NotClean, "not_clean", "fails: not in clean form"},
    {PerUserRule::PieceCount, "piece_count", "fails: not six pieces as in /var/folders/A/B/T"},
    {PerUserRule::NotRooted, "not_rooted", "fails: does not begin with /var"},
    {PerUserRule::NotVar, "not_var", "fails: second piece is not \"var\""},
    {PerUserRule::NotFolders, "not_folders", "fails: third piece is not \"folders\""},
    {PerUserRule::FourthEmpty, "fourth_empty", "fails: fourth piece is empty"},
    {PerUserRule::FifthEmpty, "fifth_empty", "fails: fifth piece is empty"},
    {PerUserRule::NotT, "not_t", "fails: last piece is not \"T\""},
};
static_assert(in_order(PER_USER_RULES));

inline constexpr Phrased<FormChoice> FORM_CHOICES[] = {
    {FormChoice::LongShortEnough, "long_short_enough",
     "long (the long socket path is below {threshold} bytes)"},
    {FormChoice::LongTempNotPerUser, "long_temp_not_per_user",
     "long (the long socket path is {threshold} bytes or more, but the temporary directory is not "
     "per-user)"},
    {FormChoice::Short, "short",
     "short (the long socket path is {threshold} bytes or more, and the temporary directory is "
     "per-user)"},
};
static_assert(in_order(FORM_CHOICES));

// ----- The check list

inline constexpr Named<CheckKind> CHECK_KINDS[] = {
    {CheckKind::Directory, "directory"},
    {CheckKind::Socket, "socket"},
};
static_assert(in_order(CHECK_KINDS));

inline constexpr Named<mode_t> FILE_TYPES[] = {
    {S_IFREG, "regular file"},  {S_IFDIR, "directory"}, {S_IFSOCK, "socket"},
    {S_IFLNK, "symbolic link"}, {S_IFIFO, "fifo"},      {S_IFCHR, "character device"},
    {S_IFBLK, "block device"},  {0, "unknown type"},
};
std::string_view file_type_name(mode_t type);

// What one entry's check found, as the doctor words it (a missing file and a symbolic link are
// told apart from the rest).
enum class EntryState {
  Ok,
  PathHasNul,
  Missing,
  Unexaminable,
  SymbolicLink,
  WrongType,
  WrongOwner,
  ModeTooOpen
};
EntryState entry_state(const CheckResult& result);

struct EntryRow {
  EntryState value;
  std::string_view code;
  std::string_view text;
  std::string_view directory_fix;
  std::string_view socket_fix;
};
// A system that opens directories for reading to check them (no O_PATH or O_SEARCH) needs read
// permission on each checked directory too.
inline constexpr std::string_view UNEXAMINABLE_DIRECTORY_FIX =
    OPENS_FOR_SEARCH_ONLY
        ? "give yourself search permission on the directories above it (chmod u+x)"
        : "give yourself search permission on the directories above it (chmod u+x), and read "
          "and search permission on it: this system opens it for reading (chmod u+rx {path})";
// {dev_hub} is how this install names the development hub: halvora-dev-hub where it is installed
// beside the doctor, tools/dev-hub in the source tree.
inline constexpr std::string_view START_HUB = "start the hub (for development: {dev_hub})";
inline constexpr EntryRow ENTRY_STATES[] = {
    {EntryState::Ok, "ok", "ok", "", ""},
    {EntryState::PathHasNul, "path_has_nul", "the path holds a NUL byte",
     "set HOME and TMPDIR without control bytes", "set HOME and TMPDIR without control bytes"},
    {EntryState::Missing, "missing", "missing", START_HUB, START_HUB},
    {EntryState::Unexaminable, "lstat_failed", "cannot be examined: {error}",
     UNEXAMINABLE_DIRECTORY_FIX,
     "give yourself search permission on the directories above it (chmod u+x)"},
    {EntryState::SymbolicLink, "symbolic_link", "symbolic link (not followed; want a {kind})",
     "remove the link, then start the hub: rm {path}",
     "remove the link, then start the hub: rm {path}"},
    {EntryState::WrongType, "wrong_type", "wrong type: {found} (want a {kind})",
     "move it away, then start the hub: mv {path} {path}.old",
     "remove it, then start the hub: rm {path}"},
    {EntryState::WrongOwner, "wrong_owner", "wrong owner: uid {owner} (yours: uid {user})",
     "make it yours: sudo chown {user} {path}",
     "remove the other user's socket, then start your hub: sudo rm {path}"},
    {EntryState::ModeTooOpen, "mode_too_open", "mode too open: group/other bits {bits} (want 000)",
     "chmod 700 {path}", ""},
};
static_assert(in_order(ENTRY_STATES));

// ----- The directories above them

inline constexpr Fixable<AncestorState> ANCESTOR_STATES[] = {
    {AncestorState::Ok, "ok", "ok", ""},
    {AncestorState::Sticky, "sticky",
     "writable by others but sticky: they cannot rename your entries", ""},
    {AncestorState::Link, "symbolic_link", "symbolic link to {target}", ""},
    {AncestorState::Missing, "missing", "missing", ""},
    {AncestorState::NotOwned, "not_owned",
     "owned by uid {owner}, neither you nor root: that user can swap what lies below it",
     "keep HOME and TMPDIR below directories owned by you or root"},
    {AncestorState::OpenToOthers, "open_to_others",
     "writable by group or others: they can swap what lies below it", "chmod go-w {path}"},
};
static_assert(in_order(ANCESTOR_STATES));

// ----- The address and the connection

struct ConnectFailureRow {
  ConnectFailure value;
  std::string_view step;          // the system call or stage, for tools
  std::string_view address_code;  // when `address_problem` gives this value
  std::string_view address_text;
  std::string_view long_form_fix;
  std::string_view short_form_fix;
};
inline constexpr std::string_view ABSOLUTE_HOME =
    "set HOME to the absolute path of your home directory";
inline constexpr ConnectFailureRow CONNECT_FAILURES[] = {
    {ConnectFailure::None, "none", "ok", "ok", "", ""},
    {ConnectFailure::PathEmpty, "path_empty", "path_empty", "empty", ABSOLUTE_HOME, ABSOLUTE_HOME},
    {ConnectFailure::PathHasNul, "path_has_nul", "path_has_nul", "holds a NUL byte", ABSOLUTE_HOME,
     ABSOLUTE_HOME},
    // The short form needs a per-user temporary directory of the shape macOS gives each user
    // (/var/folders/A/B/T), which no setting of TMPDIR makes on other systems: there, only a
    // shorter HOME helps.
    {ConnectFailure::PathTooLong, "path_too_long", "path_too_long", "too long by {over}",
#ifdef __APPLE__
     "the long path is {over} over: use a shorter HOME, or set TMPDIR to your per-user "
     "directory (/var/folders/.../T, as macOS sets it)",
#else
     "the long path is {over} over: use a HOME at least {over} shorter",
#endif
     "the path is {over} over: set TMPDIR to a shorter per-user directory"},
    {ConnectFailure::CreateSocket, "socket", "", "", "", ""},
    {ConnectFailure::NoSigpipe, "setsockopt", "", "", "", ""},
    {ConnectFailure::NonBlocking, "fcntl_nonblock", "", "", "", ""},
    {ConnectFailure::CloseOnExec, "fcntl_cloexec", "", "", "", ""},
    {ConnectFailure::WorkingDirectory, "working_directory", "", "", "", ""},
    {ConnectFailure::Connect, "connect", "", "", "", ""},
    {ConnectFailure::Register, "register", "", "", "", ""},
    {ConnectFailure::Wait, "wait", "", "", "", ""},
    {ConnectFailure::ReadSocketError, "getsockopt", "", "", "", ""},
    {ConnectFailure::SocketError, "so_error", "", "", "", ""},
};
static_assert(in_order(CONNECT_FAILURES));

// How the doctor's connection attempt ended, as the doctor words it.
enum class ConnectOutcome {
  NotAttempted,
  TimedOut,
  Connected,
  NoAddress,
  Refused,
  NoSuchFile,
  PermissionDenied,
  Failed
};

inline constexpr Fixable<ConnectOutcome> CONNECT_OUTCOMES[] = {
    {ConnectOutcome::NotAttempted, "not_attempted", "not attempted (the relay stops before it)",
     ""},
    {ConnectOutcome::TimedOut, "timed_out",
     "no outcome within {bound} s (the relay would go on waiting)",
     "restart the hub: it does not accept connections"},
    {ConnectOutcome::Connected, "connected", "connected (closed at once, nothing sent)", ""},
    {ConnectOutcome::NoAddress, "no_address", "not made: the socket path cannot be an address", ""},
    {ConnectOutcome::Refused, "refused", "refused (nobody listens on the socket)", START_HUB},
    {ConnectOutcome::NoSuchFile, "no_such_file", "no such file", START_HUB},
    {ConnectOutcome::PermissionDenied, "permission_denied", "permission denied",
     "let yourself write to the socket: chmod u+w {path}"},
    {ConnectOutcome::Failed, "failed", "failed at {step}{error}",
     "restart the hub, then run the doctor again"},
};
static_assert(in_order(CONNECT_OUTCOMES));

// Who accepted the connection.
enum class PeerState { You, Other, Untold };

inline constexpr Fixable<PeerState> PEER_STATES[] = {
    {PeerState::You, "you", "uid {uid}, pid {pid} (you)", ""},
    {PeerState::Other, "other_user", "uid {uid}, pid {pid}: not you (uid {user})",
     "stop the hub of uid {uid} (pid {pid}) and start your own"},
    {PeerState::Untold, "untold", "not told by the system ({error})", ""},
};
static_assert(in_order(PEER_STATES));

// ----- The manifests

// The text follows the browser's name.
inline constexpr Phrased<ManifestScope> MANIFEST_SCOPES[] = {
    {ManifestScope::User, "user", ""},
    {ManifestScope::System, "system", " (system-wide)"},
    {ManifestScope::Profile, "profile", ""},
};
static_assert(in_order(MANIFEST_SCOPES));

// {rewrite} is the installer's command that writes the manifest again, naming the relay: as the
// doctor finds the installer (halvora-install-host beside it, scripts/install-host with --binary
// in a build), with the manifest's own browser, scope and extensions.
inline constexpr std::string_view NAME_THE_RELAY = "write it again, naming the relay: {rewrite}";
inline constexpr Fixable<ExecutableState> EXECUTABLE_STATES[] = {
    {ExecutableState::NotNamed, "not_named", "not named", NAME_THE_RELAY},
    {ExecutableState::NotAbsolute, "not_absolute", "not an absolute path", NAME_THE_RELAY},
    {ExecutableState::Missing, "missing", "missing", NAME_THE_RELAY},
    {ExecutableState::NotRegularFile, "not_regular_file", "not a regular file", NAME_THE_RELAY},
    {ExecutableState::NotExecutable, "not_executable", "not executable", "chmod 755 {path}"},
    {ExecutableState::Ok, "ok", "exists", ""},
};
static_assert(in_order(EXECUTABLE_STATES));

// A system-wide manifest that the halvora-relay package installed: it stays when the package is
// removed (a configuration file goes only with --purge), naming the relay that went with it.
inline constexpr Fixable<PackageState> PACKAGE_STATES[] = {
    {PackageState::None, "none", "", ""},
    {PackageState::Installed, "installed", "installed by the halvora-relay package",
     "reinstall the package (sudo apt-get install --reinstall halvora-relay), or name another "
     "relay: {rewrite}"},
    {PackageState::Removed, "removed",
     "left by the halvora-relay package, which was removed: dpkg -r keeps it",
     "reinstall the package (sudo apt-get install halvora-relay), remove the manifest with it "
     "(sudo dpkg --purge halvora-relay), or name another relay: {rewrite}"},
};
static_assert(in_order(PACKAGE_STATES));

// A manifest that cannot be read: the directory that refuses a search, or the file itself.
// {sudo} is "sudo " when another user owns what has to change.
inline constexpr std::string_view SEARCHABLE_DIRECTORY =
    "let browsers search the directory that refuses it: {sudo}chmod 755 {dir}";
inline constexpr std::string_view READABLE_FILE = "make it readable: {sudo}chmod 644 {file}";

struct ManifestProblemRow {
  ManifestProblem value;
  std::string_view code;
  std::string_view member;  // what the line below the manifest's own is about
  std::string_view text;
  std::string_view fix;
};
inline constexpr std::string_view LIST_STARTERS =
    "list who may start the relay in \"{detail}\": {rewrite}";
inline constexpr ManifestProblemRow MANIFEST_PROBLEMS[] = {
    {ManifestProblem::Unreadable, "unreadable", "cannot be read", "{detail}", "{fix}"},
    {ManifestProblem::Malformed, "malformed", "malformed", "{detail}", "write it again: {rewrite}"},
    {ManifestProblem::WrongName, "wrong_name", "name", "{detail} (want com.halvora.relay)",
     "set \"name\" to \"com.halvora.relay\""},
    {ManifestProblem::WrongType, "wrong_type", "type", "{detail} (want stdio)",
     "set \"type\" to \"stdio\""},
    {ManifestProblem::Executable, "executable", "executable", "{detail} ({state})", "{fix}"},
    {ManifestProblem::NotRelay, "not_relay", "executable",
     "{detail} is not halvora-relay (the file carries no relay version mark, which every "
     "halvora-relay has)",
     NAME_THE_RELAY},
    {ManifestProblem::NoList, "no_list", "{detail}", "(none)", LIST_STARTERS},
    {ManifestProblem::BadOrigin, "bad_origin", "allowed_origins",
     "{detail} is not chrome-extension://<32 letters a-p>/",
     "write it as chrome-extension://ID/ with the extension's 32-letter id"},
    {ManifestProblem::EmptyList, "empty_list", "{detail}", "(empty)", LIST_STARTERS},
};
static_assert(in_order(MANIFEST_PROBLEMS));

// ----- The verdict: what the first blocker is about

enum class Cause {
  None,
  Home,
  Address,
  Check,
  Connection,
  Manifest,
  NoManifest,
  Browser,
  NotAllowed
};

// The text leads the verdict.
inline constexpr Phrased<Cause> CAUSES[] = {
    {Cause::None, "connects", "the relay would connect"},
    {Cause::Home, "home_failed", "the relay would not connect: "},
    {Cause::Address, "address_failed", "the relay would not connect: "},
    {Cause::Check, "check_failed", "the relay would not connect: "},
    {Cause::Connection, "connect_failed", "the relay would not connect: "},
    {Cause::Manifest, "manifest_problem",
     "the relay would connect, but a browser cannot start it: "},
    {Cause::NoManifest, "no_manifest", "the relay would connect, but no browser can start it: "},
    {Cause::Browser, "browser_cannot_start",
     "the relay would connect, but an installed browser cannot start it: "},
    {Cause::NotAllowed, "extension_not_allowed",
     "the relay would connect, but a browser would not let the extension start it: "},
};
static_assert(in_order(CAUSES));

// ----- Which browsers can start the relay, and for which extension

inline constexpr std::string_view INSTALL_HOST =
    "{install_host} --chrome-extension-id ID and/or --firefox-extension-id ID";
inline constexpr Phrased<BrowserFamily> BROWSER_FAMILIES[] = {
    {BrowserFamily::Chromium, "chromium", "Chromium-family"},
    {BrowserFamily::Firefox, "firefox", "Firefox"},
};
static_assert(in_order(BROWSER_FAMILIES));

}  // namespace halvora::texts
