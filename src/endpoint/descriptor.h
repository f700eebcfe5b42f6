// An owned file descriptor, and how the endpoint opens a directory.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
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
// the last component of `name` (resolved relative to `at`). The descriptor is opened for search
// only wherever the system can (O_PATH on Linux, O_SEARCH on macOS and the BSDs), so that a
// directory the user may search but not read (mode 0100 or 0300) opens as it passes lstat.
// Where it cannot, the directory is opened for reading, which needs read permission: such a
// directory is refused there rather than examined by path, which would let it be swapped
// between the check and the connection. A kernel older than its headers that rejects O_SEARCH
// gets the same reading open.
inline OwnedFd open_directory(int at, const char* name) {
  constexpr int FLAGS = O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#if defined(O_PATH)
  return OwnedFd(::openat(at, name, O_PATH | FLAGS));
#elif defined(O_SEARCH)
  const int fd = ::openat(at, name, O_SEARCH | FLAGS);
  if (fd >= 0 || errno != EINVAL) return OwnedFd(fd);
  return OwnedFd(::openat(at, name, O_RDONLY | FLAGS));
#else
  return OwnedFd(::openat(at, name, O_RDONLY | FLAGS));
#endif
}

// Whether open_directory opens a directory the user may search but not read.
inline constexpr bool OPENS_FOR_SEARCH_ONLY =
#if defined(O_PATH) || defined(O_SEARCH)
    true;
#else
    false;
#endif

}  // namespace halvora
