/*
 * Walks a fixed table of browser directories, reads the relay's manifest in each and judges it,
 * and matches extension ids typed by the user against the outcome. In find_manifests each step
 * feeds the next: a bounded read gives the text, parsing gives the contents, the path found there
 * is looked up and, when usable, scanned for a version mark, and the faults are derived last from
 * all of this. parse_extension_id brings typed text into the form that manifests list, so that
 * allows_extension can compare the two directly.
 */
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
  std::string error;  // strerror text
  std::string text;
};

FileText read_small_file(const std::string& path) {
  FileText result;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // ENOENT and ENOTDIR mean that no manifest is installed, which is not a fault. Any other
    // errno, such as EACCES, counts as a file that exists but cannot be read, so it gets reported.
    result.exists = errno != ENOENT && errno != ENOTDIR;
    if (result.exists) result.error = std::strerror(errno);
    return result;
  }
  result.exists = true;
  struct stat info {};
  // A directory can be opened read-only without error, so the type is checked here, on the
  // descriptor that will be read and not on the path again.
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
      // Checked before appending, so the text never outgrows the limit: exactly 65536 bytes pass,
      // one more sets an error. The part read so far stays in the result, so a caller must look at
      // error before using text.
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
  // The table is built on the first call and its order becomes the order of the reports. A row's
  // list_key also decides the browser family later on, so a new row needs the key that its browser
  // reads.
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
  // With an error_code, malformed text is reported through `error` instead of an exception, so one
  // broken manifest does not end the search.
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
  // The first key that holds an array wins, and list_key records which one it was. For a Chromium
  // row whose file has only allowed_extensions, list_key becomes "allowed_extensions", which
  // manifest_faults then reports as NoList. With neither array, list_key stays empty.
  for (std::string_view key : {expected_key, other}) {
    const boost::json::value* list = object.if_contains(key);
    if (list == nullptr || !list->is_array()) continue;
    contents.list_key = key;
    for (const boost::json::value& entry : list->get_array()) {
      // Entries that are not strings are dropped, so [1, "x"] yields one entry and [1] yields
      // none, which later counts as an empty list.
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
  // The early returns keep one cause from producing follow-on faults: a file that is absent,
  // unreadable or malformed has no contents worth judging. The caller must have filled in the
  // executable state before this, as its default, NotNamed, would count as a fault.
  if (!report.installed) return {};
  if (!report.read_error.empty()) return {{ManifestProblem::Unreadable, report.read_error}};
  const ManifestContents& c = report.contents;
  if (!c.problem.empty()) return {{ManifestProblem::Malformed, c.problem}};
  std::vector<ManifestFault> faults;
  // An empty optional is unequal to any string, so a missing name is a WrongName fault too, with
  // an empty detail. The type below works the same way.
  if (c.name != HOST_NAME) faults.push_back({ManifestProblem::WrongName, c.name.value_or("")});
  if (c.type != "stdio") faults.push_back({ManifestProblem::WrongType, c.type.value_or("")});
  if (report.executable != ExecutableState::Ok) {
    faults.push_back({ManifestProblem::Executable, c.path.value_or("")});
  }
  if (c.list_key != report.expected_key) {
    faults.push_back({ManifestProblem::NoList, report.expected_key});
    // The entries gathered belong to the other family's list, or there are none, so the checks of
    // single entries would mislead.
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

}  // namespace

std::vector<ManifestReport> find_manifests(const ManifestRoots& roots) {
  std::vector<ManifestReport> reports;
  for (const ManifestPlace& place : manifest_places()) {
    const std::optional<std::string> root = root_of(roots, place.scope);
    if (!root) continue;
    // Leaves out the row altogether, so a system without that directory gets no "not installed"
    // report for it.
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
      if (report.executable == ExecutableState::Ok) {
        // Ok is returned only for a path that has a value, so the dereference relies on the check
        // just above.
        report.relay_version = relay_version_of(*report.contents.path);
      }
    }
    // Must follow the steps above, since it reads installed, read_error, contents and executable.
    // A manifest that is not installed still gets a report, with no faults.
    report.faults = manifest_faults(report);
    reports.push_back(std::move(report));
  }
  return reports;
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
