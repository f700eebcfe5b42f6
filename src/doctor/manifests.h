// The native-messaging host manifests that tell each browser where the relay is.
//
// The doctor looks where the browsers look: each browser's user-level directory, its
// system-wide directory, and the profile directory a Chromium-family browser was given with
// --user-data-dir. A manifest is read, never written, and the executable it names is only looked
// up, never started.
#pragma once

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
  NoList,      // the list the browser reads is absent
  BadOrigin,   // an allowed_origins entry a browser would not match
  EmptyList,   // nobody may start the host
};

struct ManifestFault {
  ManifestProblem problem;
  std::string detail;  // the entry or the error text it is about
};

struct ManifestReport {
  std::string browser;
  ManifestScope scope = ManifestScope::User;
  std::string file;        // the manifest's full path
  bool installed = false;  // the file exists
  std::string read_error;  // strerror text when it exists but cannot be read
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
};

// The manifest of every place of this platform whose root is known, each read and judged: what
// it says, whether the executable it names exists (following symbolic links, as the browser
// does), and its faults in the order a reader meets them.
std::vector<ManifestReport> find_manifests(const ManifestRoots& roots);

// The two kinds of browser, told apart by the list their manifests carry.
enum class BrowserFamily { Chromium, Firefox };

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
