// The native-messaging host manifests that tell each browser where the relay is.
//
// The doctor looks where the browsers look: each browser's user-level directory, its
// system-wide directory, and the profile directory a Chromium-family browser was given with
// --user-data-dir. A manifest is read, never written, and the executable it names is only looked
// up, never started.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvora {

inline constexpr std::string_view HOST_NAME = "com.halvora.relay";

// Where a directory of host manifests is found.
enum class ManifestScope {
  User,     // below the home directory
  System,   // below the system root ("/" except in the doctor's tests)
  Profile,  // below a --user-data-dir profile
};

// What a manifest says, as far as it matters for starting the relay.
struct ManifestContents {
  std::string problem;  // why the text is not a usable manifest; empty when it is
  std::optional<std::string> name;
  std::optional<std::string> type;
  std::optional<std::string> path;   // the executable
  std::string list_key;              // "allowed_origins" or "allowed_extensions", as found
  std::vector<std::string> allowed;  // the string entries of that list
};

enum class ExecutableState { NotNamed, NotAbsolute, Missing, NotRegularFile, NotExecutable, Ok };

// Each way a manifest can keep its browser from starting the relay.
enum class ManifestProblem {
  Unreadable,  // the file exists but cannot be read
  Malformed,   // not a JSON object
  WrongName,   // "name" is not the host's name
  WrongType,   // "type" is not "stdio"
  Executable,  // the executable is not named, not absolute, missing or not executable
  NotRelay,    // the executable carries no relay version mark: it is some other program
  NoList,      // the list the browser reads is absent
  BadOrigin,   // an allowed_origins entry a browser would not match
  EmptyList,   // nobody may start the host
};

struct ManifestFault {
  ManifestProblem problem;
  std::string detail;  // the entry or the error text it is about
};

// What the package manager knows of a manifest: nothing, or that it is a configuration file of
// the halvora-relay package, installed or left behind when the package was removed.
enum class PackageState { None, Installed, Removed };

struct ManifestReport {
  std::string browser;
  std::string_view readers;  // the browsers that read it, as halvora-install-host's --browser
                             // names them, separated by spaces (empty for a profile)
  ManifestScope scope = ManifestScope::User;
  std::string root;        // the home, system root or profile directory the place is below
  std::string file;        // the manifest's full path
  bool installed = false;  // the file exists
  std::string read_error;  // strerror text when it exists but cannot be read
  // When it cannot be read for want of permission: the highest directory above it that this
  // user cannot search, or empty when the file itself is what refuses.
  std::string blocking_dir;
  bool others_own_it = false;  // the file, or the blocking directory, belongs to another user
  PackageState package = PackageState::None;
  std::string expected_key;
  ManifestContents contents;
  ExecutableState executable = ExecutableState::NotNamed;
  std::vector<ManifestFault> faults;  // in the order a reader meets them
  std::optional<std::string> relay_version;  // read from the executable, when it has a mark
};

// Where to look: the home directory (nothing without one), the system root, and the profile
// directory given with --user-data-dir.
struct ManifestRoots {
  std::optional<std::string> home;
  std::string system = "/";
  std::optional<std::string> profile;
  uid_t user = 0;  // who reads them: whose files and directories they are
};

// The manifest of every place of this platform whose root is known, each read and judged: what
// it says, whether the executable it names exists (following symbolic links, as the browser
// does), and its faults in the order a reader meets them.
std::vector<ManifestReport> find_manifests(const ManifestRoots& roots);

// The two kinds of browser, told apart by the list their manifests carry.
enum class BrowserFamily { Chromium, Firefox };

// A browser as halvora-install-host knows it, and whether this user has it: its user data
// directory exists below the home, or its program is installed (on PATH; on macOS its
// application bundle in /Applications or ~/Applications).
struct BrowserPresence {
  std::string_view key;   // halvora-install-host's --browser name
  std::string_view name;  // for people
  BrowserFamily family;
  bool present = false;
};
std::vector<BrowserPresence> find_browsers(const std::optional<std::string>& home,
                                           const std::optional<std::string>& path_variable);

// Whether the manifest is read by the browser named `key` (halvora-install-host's name).
bool read_by(const ManifestReport& report, std::string_view key);

BrowserFamily family_of(const ManifestReport& report);

// An extension as the user names it: a Chromium-family extension's origin
// ("chrome-extension://<32 letters a-p>/") or bare id, or a Firefox add-on's id (name@domain or
// {GUID}).
struct ExtensionId {
  BrowserFamily family;
  std::string entry;  // as a manifest lists it: the origin, or the add-on id
  std::string id;     // the id alone, as halvora-install-host takes it
};
std::optional<ExtensionId> parse_extension_id(std::string_view text);

// Whether the manifest's own list names the extension (a manifest of the other family never does).
bool allows_extension(const ManifestReport& report, const ExtensionId& extension);

// The version of halvora-relay that the executable at `path` was built as, read from the mark
// the relay carries in its file (see version_mark.h); the file is read, never started.
std::optional<std::string> relay_version_of(const std::string& path);

}  // namespace halvora
