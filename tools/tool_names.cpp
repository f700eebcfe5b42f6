#include "tool_names.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>
#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

#include <cstdint>
#include <optional>

#include "doctor/texts.h"

namespace {

// The directory of this program's own file, or nothing when the system does not tell.
std::optional<std::string> own_directory() {
  char path[PATH_MAX];
#ifdef __APPLE__
  std::uint32_t size = sizeof path;
  if (_NSGetExecutablePath(path, &size) != 0) return std::nullopt;
  char resolved[PATH_MAX];
  if (::realpath(path, resolved) == nullptr) return std::nullopt;
  std::string self = resolved;
#else
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return std::nullopt;
  std::string self(path, static_cast<std::size_t>(n));
#endif
  const std::size_t slash = self.rfind('/');
  if (slash == std::string::npos) return std::nullopt;
  return self.substr(0, slash);
}

}  // namespace

std::string dev_hub_name() {
  const std::optional<std::string> dir = own_directory();
  if (dir && ::access((*dir + "/halvora-dev-hub").c_str(), X_OK) == 0) return "halvora-dev-hub";
  return "tools/dev-hub";
}

std::string install_host_name() {
  const std::optional<std::string> dir = own_directory();
  if (dir && ::access((*dir + "/halvora-install-host").c_str(), X_OK) == 0) {
    return "halvora-install-host";
  }
  const std::string relay = dir ? *dir + "/halvora-relay" : std::string();
  return "scripts/install-host --binary " + (dir && ::access(relay.c_str(), X_OK) == 0
                                                 ? halvora::texts::shell_word(relay)
                                                 : std::string("PATH"));
}
