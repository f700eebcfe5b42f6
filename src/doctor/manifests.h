// The native-messaging host manifests that tell each browser where the relay is.
//
// Only the user-level locations of the browsers we know are looked at; a manifest is read, never
// written, and the executable it names is only looked up, never started.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvora {

inline constexpr std::string_view HOST_NAME = "com.halvora.relay";

// One browser's directory of host manifests, below the home directory.
struct ManifestPlace {
  std::string_view browser;   // a name for people
  std::string_view home_dir;  // relative to the home directory
  std::string_view list_key;  // the member that lists who may start the host
};

// The places of this platform, in a fixed order.
const std::vector<ManifestPlace>& manifest_places();

// What a manifest says, as far as it matters for starting the relay.
struct ManifestContents {
  std::string problem;  // why the text is not a usable manifest; empty when it is
  std::optional<std::string> name;
  std::optional<std::string> type;
  std::optional<std::string> path;   // the executable
  std::string list_key;              // "allowed_origins" or "allowed_extensions", as found
  std::vector<std::string> allowed;  // the string entries of that list
};

// Reads the text of a manifest. `expected_key` is tried first, then the other list member.
ManifestContents parse_manifest(std::string_view text, std::string_view expected_key);

enum class ExecutableState { NotNamed, NotAbsolute, Missing, NotRegularFile, NotExecutable, Ok };

struct ManifestReport {
  std::string browser;
  std::string file;        // the manifest's full path
  bool installed = false;  // the file exists
  std::string read_error;  // strerror text when it exists but cannot be read
  std::string expected_key;
  ManifestContents contents;
  ExecutableState executable = ExecutableState::NotNamed;
};

// Looks up the executable a manifest names (following symbolic links, as the browser does).
ExecutableState check_executable(const std::optional<std::string>& path);

// The manifest of every known place below `home`.
std::vector<ManifestReport> find_manifests(std::string_view home);

}  // namespace halvora
