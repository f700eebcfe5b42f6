#include "doctor/manifests.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <cerrno>
#include <cstring>

#include "endpoint/location.h"

namespace halvora {

namespace {

constexpr std::string_view MANIFEST_FILE = "com.halvora.relay.json";

// A manifest is a few hundred bytes; anything far bigger is not one, and is not read whole.
constexpr std::size_t MAX_MANIFEST_BYTES = 64 * 1024;

std::optional<std::string> string_at(const boost::json::object& object, std::string_view key) {
  const boost::json::value* value = object.if_contains(key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return std::string(value->get_string());
}

struct FileText {
  bool exists = false;
  std::string error;  // strerror text
  std::string text;
};

FileText read_small_file(const std::string& path) {
  FileText result;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    result.exists = errno != ENOENT && errno != ENOTDIR;
    if (result.exists) result.error = std::strerror(errno);
    return result;
  }
  result.exists = true;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    result.error = "not a regular file";
  } else {
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        result.error = std::strerror(errno);
        break;
      }
      if (n == 0) break;
      if (result.text.size() + static_cast<std::size_t>(n) > MAX_MANIFEST_BYTES) {
        result.error = "larger than 64 KiB";
        break;
      }
      result.text.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return result;
}

// One browser's directory of host manifests.
struct ManifestPlace {
  std::string_view browser;  // a name for people
  ManifestScope scope;
  std::string_view dir;        // relative to the home, the system root or the profile
  std::string_view list_key;   // the member that lists who may start the host
  std::string_view only_if{};  // shown only where this directory exists (relative as `dir`)
};

// The places of this platform, in a fixed order.
const std::vector<ManifestPlace>& manifest_places() {
  constexpr ManifestScope User = ManifestScope::User, System = ManifestScope::System,
                          Profile = ManifestScope::Profile;
  // Brave reads Chrome's system-wide directories, and on macOS Chrome's user-level one too, so
  // those rows name both.
  static const std::vector<ManifestPlace> places = {
#ifdef __APPLE__
      {"Chromium", User, "Library/Application Support/Chromium/NativeMessagingHosts",
       "allowed_origins"},
      {"Google Chrome and Brave", User,
       "Library/Application Support/Google/Chrome/NativeMessagingHosts", "allowed_origins"},
      {"Microsoft Edge", User, "Library/Application Support/Microsoft Edge/NativeMessagingHosts",
       "allowed_origins"},
      {"Firefox", User, "Library/Application Support/Mozilla/NativeMessagingHosts",
       "allowed_extensions"},
      {"Chromium", System, "Library/Application Support/Chromium/NativeMessagingHosts",
       "allowed_origins"},
      {"Google Chrome and Brave", System, "Library/Google/Chrome/NativeMessagingHosts",
       "allowed_origins"},
      {"Microsoft Edge", System, "Library/Microsoft/Edge/NativeMessagingHosts", "allowed_origins"},
      {"Firefox", System, "Library/Application Support/Mozilla/NativeMessagingHosts",
       "allowed_extensions"},
#else
      {"Chromium", User, ".config/chromium/NativeMessagingHosts", "allowed_origins"},
      {"Google Chrome", User, ".config/google-chrome/NativeMessagingHosts", "allowed_origins"},
      {"Microsoft Edge", User, ".config/microsoft-edge/NativeMessagingHosts", "allowed_origins"},
      {"Brave", User, ".config/BraveSoftware/Brave-Browser/NativeMessagingHosts",
       "allowed_origins"},
      {"Firefox", User, ".mozilla/native-messaging-hosts", "allowed_extensions"},
      {"Chromium", System, "etc/chromium/native-messaging-hosts", "allowed_origins"},
      {"Google Chrome and Brave", System, "etc/opt/chrome/native-messaging-hosts",
       "allowed_origins"},
      {"Microsoft Edge", System, "etc/opt/edge/native-messaging-hosts", "allowed_origins"},
      {"Firefox", System, "usr/lib/mozilla/native-messaging-hosts", "allowed_extensions"},
      // Read by 64-bit builds of distributions that keep them in /usr/lib64.
      {"Firefox", System, "usr/lib64/mozilla/native-messaging-hosts", "allowed_extensions",
       "usr/lib64/mozilla"},
#endif
      // A Chromium-family browser started with --user-data-dir DIR reads DIR/NativeMessagingHosts
      // in place of its user-level directory.
      {"Chromium-family profile", Profile, "NativeMessagingHosts", "allowed_origins"},
  };
  return places;
}

// Reads the text of a manifest. `expected_key` is tried first, then the other list member.
ManifestContents parse_manifest(std::string_view text, std::string_view expected_key) {
  ManifestContents contents;
  boost::system::error_code error;
  const boost::json::value value = boost::json::parse(text, error);
  if (error) {
    contents.problem = "not JSON: " + error.message();
    return contents;
  }
  if (!value.is_object()) {
    contents.problem = "not a JSON object";
    return contents;
  }
  const boost::json::object& object = value.get_object();
  contents.name = string_at(object, "name");
  contents.type = string_at(object, "type");
  contents.path = string_at(object, "path");

  const std::string_view other =
      expected_key == "allowed_origins" ? "allowed_extensions" : "allowed_origins";
  for (std::string_view key : {expected_key, other}) {
    const boost::json::value* list = object.if_contains(key);
    if (list == nullptr || !list->is_array()) continue;
    contents.list_key = key;
    for (const boost::json::value& entry : list->get_array()) {
      if (entry.is_string()) contents.allowed.emplace_back(entry.get_string());
    }
    break;
  }
  return contents;
}

// Looks up the executable a manifest names (following symbolic links, as the browser does).
ExecutableState check_executable(const std::optional<std::string>& path) {
  if (!path || path->empty()) return ExecutableState::NotNamed;
  if (path->front() != '/') return ExecutableState::NotAbsolute;
  struct stat info {};
  if (::stat(path->c_str(), &info) != 0) return ExecutableState::Missing;
  if (!S_ISREG(info.st_mode)) return ExecutableState::NotRegularFile;
  if (::access(path->c_str(), X_OK) != 0) return ExecutableState::NotExecutable;
  return ExecutableState::Ok;
}

// Whether `origin` is how a Chromium-family browser writes an extension's origin:
// "chrome-extension://", 32 letters a to p, "/".
bool is_extension_origin(std::string_view origin) {
  constexpr std::string_view scheme = "chrome-extension://";
  constexpr std::size_t id_length = 32;
  if (origin.size() != scheme.size() + id_length + 1 || !origin.starts_with(scheme) ||
      origin.back() != '/') {
    return false;
  }
  const std::string_view id = origin.substr(scheme.size(), id_length);
  return std::all_of(id.begin(), id.end(), [](char c) { return c >= 'a' && c <= 'p'; });
}

// The faults of a manifest that was read, from what it says (no file is looked at).
std::vector<ManifestFault> manifest_faults(const ManifestReport& report) {
  if (!report.installed) return {};
  if (!report.read_error.empty()) return {{ManifestProblem::Unreadable, report.read_error}};
  const ManifestContents& c = report.contents;
  if (!c.problem.empty()) return {{ManifestProblem::Malformed, c.problem}};
  std::vector<ManifestFault> faults;
  if (c.name != HOST_NAME) faults.push_back({ManifestProblem::WrongName, c.name.value_or("")});
  if (c.type != "stdio") faults.push_back({ManifestProblem::WrongType, c.type.value_or("")});
  if (report.executable != ExecutableState::Ok) {
    faults.push_back({ManifestProblem::Executable, c.path.value_or("")});
  }
  if (c.list_key != report.expected_key) {
    faults.push_back({ManifestProblem::NoList, report.expected_key});
    return faults;
  }
  if (c.allowed.empty()) faults.push_back({ManifestProblem::EmptyList, c.list_key});
  if (c.list_key == "allowed_origins") {
    for (const std::string& origin : c.allowed) {
      if (!is_extension_origin(origin)) faults.push_back({ManifestProblem::BadOrigin, origin});
    }
  }
  return faults;
}

std::optional<std::string> root_of(const ManifestRoots& roots, ManifestScope scope) {
  switch (scope) {
    case ManifestScope::User:
      return roots.home;
    case ManifestScope::System:
      return roots.system;
    case ManifestScope::Profile:
      return roots.profile;
  }
  return std::nullopt;
}

bool is_directory(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

std::vector<ManifestReport> find_manifests(const ManifestRoots& roots) {
  std::vector<ManifestReport> reports;
  for (const ManifestPlace& place : manifest_places()) {
    const std::optional<std::string> root = root_of(roots, place.scope);
    if (!root) continue;
    if (!place.only_if.empty() && !is_directory(join_clean({*root, place.only_if}))) continue;
    ManifestReport report;
    report.browser = place.browser;
    report.scope = place.scope;
    report.expected_key = place.list_key;
    report.file = join_clean({*root, place.dir, MANIFEST_FILE});
    const FileText file = read_small_file(report.file);
    report.installed = file.exists;
    report.read_error = file.error;
    if (file.exists && file.error.empty()) {
      report.contents = parse_manifest(file.text, place.list_key);
      report.executable = check_executable(report.contents.path);
    }
    report.faults = manifest_faults(report);
    reports.push_back(std::move(report));
  }
  return reports;
}

}  // namespace halvora
