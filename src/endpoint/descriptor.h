// An owned file descriptor, and how the endpoint opens a directory.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <utility>

namespace halvora {

// Closes its descriptor when it goes, unless the descriptor was released to a new owner.
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(OwnedFd&& other) noexcept : fd_(other.release()) {}
  OwnedFd& operator=(OwnedFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.release();
    }
    return *this;
  }
  ~OwnedFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }

 private:
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_ = -1;
};

// Opens a directory to examine it and to work relative to it, never through a symbolic link in
// the last component of `name` (resolved relative to `at`). Where the system can open a
// directory for its name alone (O_PATH), a directory the user may search but not read opens as
// it passes lstat; elsewhere the user must also be able to read it.
inline OwnedFd open_directory(int at, const char* name) {
#ifdef O_PATH
  constexpr int ACCESS = O_PATH;
#else
  constexpr int ACCESS = O_RDONLY;
#endif
  return OwnedFd(::openat(at, name, ACCESS | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

}  // namespace halvora
