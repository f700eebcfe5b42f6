// A private directory under /tmp for one test, removed with everything in it afterwards, and a
// way to put Unix-domain sockets in it.
#pragma once

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace halvora {

class ScratchDir {
 public:
  ScratchDir() {
    char name[] = "/tmp/hvt-XXXXXX";  // short, so that socket paths below it stay bindable
    if (::mkdtemp(name) != nullptr) path_ = name;
  }
  ~ScratchDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

// Makes a directory (and its parents) with exactly `mode`.
inline void make_dir(const std::string& path, mode_t mode) {
  std::filesystem::create_directories(path);
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// Binds a socket at `path`; listening when `listen_too`. Returns the descriptor, which the test
// closes (closing it leaves the file behind, with nobody listening).
inline int bind_socket(const std::string& path, bool listen_too) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  if (fd < 0 || path.size() >= sizeof address.sun_path ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      (listen_too && ::listen(fd, 4) != 0)) {
    ADD_FAILURE() << "cannot bind " << path;
  }
  return fd;
}

}  // namespace halvora
