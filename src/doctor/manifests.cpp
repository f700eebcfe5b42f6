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
#include "version_mark.h"

namespace halvora {

namespace {

constexpr std::string_view MANIFEST_FILE = "com.halvora.relay.json";

// A manifest is a few hundred bytes; anything far bigger is not one, and is not read whole.
constexpr std::size_t MAX_MANIFEST_BYTES = 64 * 1024;

// An absent member and one of the wrong type both give nullopt, so a manifest with "path": 5 is
// judged like one that names no path.
std::optional<std::string> string_at(const boost::json::object& object, std::string_view key) {
  const boost::json::value* value = object.if_contains(key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return std::string(value->get_string());
}

struct FileText {
  bool exists = false;
  bool denied = false;  // it exists, and opening it was refused for want of permission
  std::string error;    // strerror text
  std::string text;
};

FileText read_small_file(const std::string& path, std::size_t limit = MAX_MANIFEST_BYTES) {
  FileText result;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    result.exists = errno != ENOENT && errno != ENOTDIR;
    result.denied = errno == EACCES;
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
      if (result.text.size() + static_cast<std::size_t>(n) > limit) {
        result.error = "larger than " + std::to_string(limit / 1024) + " KiB";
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
  std::string_view readers;  // the browsers that read it, by halvora-install-host's names
  ManifestScope scope;
  std::string_view dir;        // relative to the home, the system root or the profile
  std::string_view list_key;   // the member that lists who may start the host
  std::string_view only_if{};  // shown only where this directory exists (relative as `dir`)
};

constexpr std::string_view ORIGINS = "allowed_origins", EXTENSIONS = "allowed_extensions";

// The places of this platform, in a fixed order.
const std::vector<ManifestPlace>& manifest_places() {
  constexpr ManifestScope User = ManifestScope::User, System = ManifestScope::System,
                          Profile = ManifestScope::Profile;
  // Brave reads Chrome's system-wide directories, and on macOS Chrome's user-level one too, so
  // those rows name both.
  static const std::vector<ManifestPlace> places = {
#ifdef __APPLE__
      {"Chromium", "chromium", User, "Library/Application Support/Chromium/NativeMessagingHosts",
       ORIGINS},
      {"Google Chrome and Brave", "chrome brave", User,
       "Library/Application Support/Google/Chrome/NativeMessagingHosts", ORIGINS},
      {"Microsoft Edge", "edge", User,
       "Library/Application Support/Microsoft Edge/NativeMessagingHosts", ORIGINS},
      {"Firefox", "firefox", User, "Library/Application Support/Mozilla/NativeMessagingHosts",
       EXTENSIONS},
      {"Chromium", "chromium", System,
       "Library/Application Support/Chromium/NativeMessagingHosts", ORIGINS},
      {"Google Chrome and Brave", "chrome brave", System,
       "Library/Google/Chrome/NativeMessagingHosts", ORIGINS},
      {"Microsoft Edge", "edge", System, "Library/Microsoft/Edge/NativeMessagingHosts", ORIGINS},
      {"Firefox", "firefox", System, "Library/Application Support/Mozilla/NativeMessagingHosts",
       EXTENSIONS},
#else
      {"Chromium", "chromium", User, ".config/chromium/NativeMessagingHosts", ORIGINS},
      {"Google Chrome", "chrome", User, ".config/google-chrome/NativeMessagingHosts", ORIGINS},
      {"Microsoft Edge", "edge", User, ".config/microsoft-edge/NativeMessagingHosts", ORIGINS},
      {"Brave", "brave", User, ".config/BraveSoftware/Brave-Browser/NativeMessagingHosts",
       ORIGINS},
      {"Firefox", "firefox", User, ".mozilla/native-messaging-hosts", EXTENSIONS},
      {"Chromium", "chromium", System, "etc/chromium/native-messaging-hosts", ORIGINS},
      {"Google Chrome and Brave", "chrome brave", System, "etc/opt/chrome/native-messaging-hosts",
       ORIGINS},
      {"Microsoft Edge", "edge", System, "etc/opt/edge/native-messaging-hosts", ORIGINS},
      {"Firefox", "firefox", System, "usr/lib/mozilla/native-messaging-hosts", EXTENSIONS},
      // Read by 64-bit builds of distributions that keep them in /usr/lib64.
      {"Firefox", "firefox", System, "usr/lib64/mozilla/native-messaging-hosts", EXTENSIONS,
       "usr/lib64/mozilla"},
#endif
      // A Chromium-family browser started with --user-data-dir DIR reads DIR/NativeMessagingHosts
      // in place of its user-level directory.
      {"Chromium-family profile", "", Profile, "NativeMessagingHosts", ORIGINS},
  };
  return places;
}

// The browsers halvora-install-host writes manifests for, and how it tells that a user has one:
// the same directories and programs, so that the doctor counts the browsers the installer would
// write for.
struct BrowserSigns {
  std::string_view key;
  std::string_view name;
  BrowserFamily family;
  std::string_view data_dir;  // relative to the home
  std::string_view programs[2];  // on PATH; on macOS, application bundles
};

const std::vector<BrowserSigns>& browser_signs() {
  constexpr BrowserFamily Chromium = BrowserFamily::Chromium, Firefox = BrowserFamily::Firefox;
  static const std::vector<BrowserSigns> signs = {
#ifdef __APPLE__
      {"chromium", "Chromium", Chromium, "Library/Application Support/Chromium",
       {"Chromium.app", ""}},
      {"chrome", "Google Chrome", Chromium, "Library/Application Support/Google/Chrome",
       {"Google Chrome.app", ""}},
      {"edge", "Microsoft Edge", Chromium, "Library/Application Support/Microsoft Edge",
       {"Microsoft Edge.app", ""}},
      {"brave", "Brave", Chromium, "Library/Application Support/BraveSoftware/Brave-Browser",
       {"Brave Browser.app", ""}},
      {"firefox", "Firefox", Firefox, "Library/Application Support/Firefox", {"Firefox.app", ""}},
#else
      {"chromium", "Chromium", Chromium, ".config/chromium", {"chromium", "chromium-browser"}},
      {"chrome", "Google Chrome", Chromium, ".config/google-chrome",
       {"google-chrome", "google-chrome-stable"}},
      {"edge", "Microsoft Edge", Chromium, ".config/microsoft-edge",
       {"microsoft-edge", "microsoft-edge-stable"}},
      {"brave", "Brave", Chromium, ".config/BraveSoftware/Brave-Browser",
       {"brave-browser", "brave"}},
      {"firefox", "Firefox", Firefox, ".mozilla", {"firefox", "firefox-esr"}},
#endif
  };
  return signs;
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

  const std::string_view other = expected_key == ORIGINS ? EXTENSIONS : ORIGINS;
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
  // A relative path such as "bin/relay" would be resolved against the doctor's own working
  // directory, so it is turned down before the file system is asked.
  if (path->front() != '/') return ExecutableState::NotAbsolute;
  struct stat info {};
  if (::stat(path->c_str(), &info) != 0) return ExecutableState::Missing;
  // This has to come before the access test, because a directory with search permission passes
  // X_OK as well.
  if (!S_ISREG(info.st_mode)) return ExecutableState::NotRegularFile;
  if (::access(path->c_str(), X_OK) != 0) return ExecutableState::NotExecutable;
  return ExecutableState::Ok;
}

// Whether `origin` is how a Chromium-family browser writes an extension's origin:
// "chrome-extension://", 32 letters a to p, "/".
bool is_extension_origin(std::string_view origin) {
  constexpr std::string_view scheme = "chrome-extension://";
  constexpr std::size_t id_length = 32;
  // The length is compared first: 19 for the scheme, 32 for the id and 1 for the slash, so 52 in
  // all. After that the substr below is certain to yield exactly 32 characters.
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
  } else if (!report.relay_version) {
    // Every halvora-relay carries its version mark: a file without one is another program.
    faults.push_back({ManifestProblem::NotRelay, *c.path});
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

// nullopt means that the root is not known, and find_manifests then leaves out the places of that
// scope.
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

// The highest directory above `file` that this user cannot search, when that is why the file
// cannot be opened; empty when every directory lets them through.
std::string unsearchable_dir(const std::string& file) {
  for (std::size_t slash = file.find('/', 1); slash != std::string::npos;
       slash = file.find('/', slash + 1)) {
    const std::string dir = file.substr(0, slash);
    if (::access(dir.c_str(), X_OK) != 0 && errno == EACCES) return dir;
  }
  return "";
}

uid_t owner_of(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_uid : 0;
}

// What dpkg's status file (its text `status`) says of the halvora-relay package's configuration
// file `conffile` (an absolute path as installed).
PackageState package_state(const std::string& status, std::string_view conffile) {
  constexpr std::string_view head = "Package: halvora-relay\n";
  std::size_t at = status.starts_with(head) ? 0 : status.find("\n" + std::string(head));
  if (at == std::string::npos) return PackageState::None;
  const std::size_t end = std::min(status.find("\n\n", at + 1), status.size());
  const std::string_view paragraph = std::string_view(status).substr(at, end - at);
  if (paragraph.find("\n " + std::string(conffile) + " ") == std::string_view::npos) {
    return PackageState::None;
  }
  return paragraph.find("\nStatus: install ok installed") != std::string_view::npos
             ? PackageState::Installed
             : PackageState::Removed;
}

}  // namespace

std::vector<ManifestReport> find_manifests(const ManifestRoots& roots) {
  std::vector<ManifestReport> reports;
  // What the package manager knows of the system-wide manifests: read once, when one is there.
  std::optional<std::string> dpkg_status;
  for (const ManifestPlace& place : manifest_places()) {
    const std::optional<std::string> root = root_of(roots, place.scope);
    if (!root) continue;
    if (!place.only_if.empty() && !is_directory(join_clean({*root, place.only_if}))) continue;
    ManifestReport report;
    report.browser = place.browser;
    report.readers = place.readers;
    report.scope = place.scope;
    report.root = *root;
    report.expected_key = place.list_key;
    report.file = join_clean({*root, place.dir, MANIFEST_FILE});
    const FileText file = read_small_file(report.file);
    report.installed = file.exists;
    report.read_error = file.error;
    if (file.denied) {
      report.blocking_dir = unsearchable_dir(report.file);
      const std::string& refusing = report.blocking_dir.empty() ? report.file : report.blocking_dir;
      report.others_own_it = owner_of(refusing) != roots.user;
    }
    if (place.scope == ManifestScope::System && report.installed) {
      if (!dpkg_status) {
        dpkg_status = read_small_file(join_clean({roots.system, "var/lib/dpkg/status"}),
                                      64 * 1024 * 1024)
                          .text;
      }
      report.package = package_state(*dpkg_status, join_clean({"/", place.dir, MANIFEST_FILE}));
    }
    if (file.exists && file.error.empty()) {
      report.contents = parse_manifest(file.text, place.list_key);
      report.executable = check_executable(report.contents.path);
      if (report.executable == ExecutableState::Ok) {
        report.relay_version = relay_version_of(*report.contents.path);
      }
    }
    report.faults = manifest_faults(report);
    reports.push_back(std::move(report));
  }
  return reports;
}

std::vector<BrowserPresence> find_browsers(
    const std::optional<std::string>& home,
    [[maybe_unused]] const std::optional<std::string>& path_variable) {
  const auto installed = [&](std::string_view program) {
    if (program.empty()) return false;
#ifdef __APPLE__
    for (const std::string& dir : {std::string("/Applications"),
                                   home ? join_clean({*home, "Applications"}) : std::string()}) {
      if (!dir.empty() && is_directory(join_clean({dir, program}))) return true;
    }
    return false;
#else
    // Each directory of PATH, as a shell looks for a command; none without PATH.
    std::string_view dirs = path_variable ? std::string_view(*path_variable) : std::string_view();
    while (!dirs.empty()) {
      const std::size_t colon = std::min(dirs.find(':'), dirs.size());
      const std::string_view dir = dirs.substr(0, colon);
      dirs.remove_prefix(std::min(colon + 1, dirs.size()));
      if (dir.empty()) continue;
      const std::string candidate = join_clean({dir, program});
      struct stat info {};
      if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
          ::access(candidate.c_str(), X_OK) == 0) {
        return true;
      }
    }
    return false;
#endif
  };
  std::vector<BrowserPresence> browsers;
  for (const BrowserSigns& signs : browser_signs()) {
    const bool data = home && is_directory(join_clean({*home, signs.data_dir}));
    browsers.push_back({signs.key, signs.name, signs.family,
                        data || installed(signs.programs[0]) || installed(signs.programs[1])});
  }
  return browsers;
}

bool read_by(const ManifestReport& report, std::string_view key) {
  std::string_view readers = report.readers;
  while (!readers.empty()) {
    const std::size_t space = std::min(readers.find(' '), readers.size());
    if (readers.substr(0, space) == key) return true;
    readers.remove_prefix(std::min(space + 1, readers.size()));
  }
  return false;
}

// Goes by the list the place calls for, not the one found in the file, so a Firefox manifest with
// the wrong list still belongs to Firefox.
BrowserFamily family_of(const ManifestReport& report) {
  return report.expected_key == "allowed_extensions" ? BrowserFamily::Firefox
                                                     : BrowserFamily::Chromium;
}

namespace {

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// {xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}, in either case.
bool is_guid_id(std::string_view id) {
  constexpr std::string_view shape = "{........-....-....-....-............}";
  if (id.size() != shape.size()) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    // Only A to F are folded, so 'C' is compared as 'c' while 'G' stays as it is and fails. Braces
    // and hyphens must match the shape exactly.
    const char c = id[i] >= 'A' && id[i] <= 'F' ? static_cast<char>(id[i] - 'A' + 'a') : id[i];
    if (shape[i] == '.' ? !is_lower_hex(c) : c != shape[i]) return false;
  }
  return true;
}

// name@domain: letters, digits, ".", "_" and "-", the name possibly empty.
bool is_email_id(std::string_view id) {
  const std::size_t at = id.find('@');
  // An empty domain is refused, but "@addon" passes, because all_of is true for an empty name. A
  // second '@' falls into the domain and fails there, as it is not an allowed character.
  if (at == std::string_view::npos || at + 1 == id.size()) return false;
  const auto allowed = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '.' || c == '_' || c == '-';
  };
  const std::string_view name = id.substr(0, at), domain = id.substr(at + 1);
  return std::all_of(name.begin(), name.end(), allowed) &&
         std::all_of(domain.begin(), domain.end(), allowed);
}

}  // namespace

std::optional<ExtensionId> parse_extension_id(std::string_view text) {
  constexpr std::string_view scheme = "chrome-extension://";
  if (is_extension_origin(text)) {
    const std::string id(text.substr(scheme.size(), text.size() - scheme.size() - 1));
    return ExtensionId{BrowserFamily::Chromium, std::string(text), id};
  }
  const std::string origin = std::string(scheme) + std::string(text) + "/";
  if (is_extension_origin(origin)) {
    return ExtensionId{BrowserFamily::Chromium, origin, std::string(text)};
  }
  if (is_guid_id(text) || is_email_id(text)) {
    return ExtensionId{BrowserFamily::Firefox, std::string(text), std::string(text)};
  }
  return std::nullopt;
}

// The entry is compared byte for byte, so case counts. Other faults, such as a missing executable,
// do not matter here: the answer is about the list alone.
bool allows_extension(const ManifestReport& report, const ExtensionId& extension) {
  if (family_of(report) != extension.family) return false;
  const ManifestContents& c = report.contents;
  if (!report.installed || !report.read_error.empty() || !c.problem.empty() ||
      c.list_key != report.expected_key) {
    return false;
  }
  return std::find(c.allowed.begin(), c.allowed.end(), extension.entry) != c.allowed.end();
}

std::optional<std::string> relay_version_of(const std::string& path) {
  // A relay is a megabyte or two; the bound keeps a wrong path from being read for long.
  constexpr std::size_t MAX_EXECUTABLE_BYTES = 256 * 1024 * 1024;
  constexpr std::string_view prefix = HALVORA_VERSION_MARK_PREFIX;
  constexpr std::size_t MAX_VERSION_LEN = 64;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // The file is read in blocks; each keeps the end of the one before it, so that a mark across a
  // block boundary is found whole.
  constexpr std::size_t keep = prefix.size() + MAX_VERSION_LEN;
  std::string window;
  std::optional<std::string> version;
  char buffer[65536];
  for (std::size_t total = 0; !version && total < MAX_EXECUTABLE_BYTES;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // A read error ends the scan just like the end of the file, and what is already in the window
    // is still searched.
    const bool at_end = n <= 0;
    if (!at_end) {
      window.append(buffer, static_cast<std::size_t>(n));
      total += static_cast<std::size_t>(n);
    }
    std::size_t searched = 0;  // where the next search starts
    for (std::size_t at; (at = window.find(prefix, searched)) != std::string::npos;) {
      const std::size_t start = at + prefix.size();
      const std::size_t end = window.find('\0', start);
      // Without a NUL the version may be cut off by the block's end, so nothing is decided until
      // more bytes arrive.
      if (end == std::string::npos && !at_end) break;  // the rest comes with the next block
      const std::string_view found = std::string_view(window).substr(
          start, (end == std::string::npos ? window.size() : end) - start);
      const bool sound = !found.empty() && found.size() <= MAX_VERSION_LEN &&
                         std::all_of(found.begin(), found.end(), [](char c) {
                           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
                                  (c >= 'A' && c <= 'Z') || c == '.' || c == '-' || c == '+' ||
                                  c == '~';
                         });
      // The doctor's own copy of the prefix, or stray bytes: no version follows, look on.
      if (sound && end != std::string::npos) {
        version = std::string(found);
        break;
      }
      // Resuming right after the prefix, not after the NUL, avoids finding the same spot forever
      // and still catches a real mark among the bytes that follow.
      searched = start;
    }
    if (at_end) break;
    // Bounds the memory used. The kept tail just fits a prefix with a 64-character version, so
    // even when the closing NUL is the first byte of the next block, the mark is whole.
    if (window.size() > keep) window.erase(0, window.size() - keep);
  }
  ::close(fd);
  return version;
}

}  // namespace halvora
