// Test support: a temporary home with a hub listening at the relay's long-form location, and the
// real relay binary started as a browser starts it, with pipes on its standard streams. Every
// wait is bounded; the bounds only matter when something is broken.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/member_values.h"

extern char** environ;

namespace halvora::testing {

inline constexpr int kWaitMs = 10000;

// Portable POSIX only, but for one part: another process's descriptors and peak memory are read
// from /proc, which only Linux has. Tests that need them skip elsewhere with this reason.
#if defined(__linux__)
inline constexpr bool kProcessInspection = true;
#else
inline constexpr bool kProcessInspection = false;
#endif
inline constexpr const char* kNoProcessInspection =
    "no /proc here: another process's descriptors and peak memory cannot be read";

// The command that runs this build's programs where they cannot run by themselves (an arm64
// build's under QEMU on an x86-64 machine): its words, separated by spaces, in
// HALVORA_TEST_EMULATOR, which such a build sets on its tests. Empty when they run directly.
inline const std::vector<std::string>& emulator() {
  static const std::vector<std::string> words = [] {
    std::vector<std::string> split;
    const char* text = std::getenv("HALVORA_TEST_EMULATOR");
    std::string word;
    for (const char* c = text ? text : ""; ; ++c) {
      if (*c == ' ' || *c == '\0') {
        if (!word.empty()) split.push_back(word);
        word.clear();
        if (*c == '\0') break;
      } else {
        word += *c;
      }
    }
    return split;
  }();
  return words;
}
// Whether the programs under test run under an emulator. Tests of what only a kernel answers
// for (the seccomp filter, which QEMU does not install; a process's threads and limits, which
// QEMU's own threads and memory change) skip there, with kEmulated and the reason.
inline bool emulated() { return !emulator().empty(); }
inline constexpr const char* kEmulated = "emulated: ";

// Sends that never raise SIGPIPE: MSG_NOSIGNAL where it exists, SO_NOSIGPIPE on each socket
// (set by no_sigpipe) where it does not.
#ifdef MSG_NOSIGNAL
inline constexpr int kSendFlags = MSG_NOSIGNAL;
#else
inline constexpr int kSendFlags = 0;
#endif

inline int close_on_exec(int fd) {
  if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
}
inline int no_sigpipe(int fd) {
#ifdef SO_NOSIGPIPE
  const int on = 1;
  if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif
  return fd;
}
// pipe, then close-on-exec on both ends (pipe2 is not everywhere).
inline void cloexec_pipe(int ends[2]) {
  if (::pipe(ends) != 0) ends[0] = ends[1] = -1;
  close_on_exec(ends[0]);
  close_on_exec(ends[1]);
}

inline std::string hello_frame_text(int v = 3, const std::string& origin = "https://example.com") {
  return R"({"v":)" + std::to_string(v) + R"(,"t":"hello","pk":")" + kKey + R"(","cnonce":")" +
         kNonce + R"(","origin":")" + origin + R"("})";
}
inline std::string hello_hub_line(int v = 3, const std::string& origin = "https://example.com") {
  return R"({"v":)" + std::to_string(v) + R"(,"t":"hello","client":"extension","pk":")" + kKey +
         R"(","cnonce":")" + kNonce + R"(","origin":")" + origin + "\"}\n";
}
inline std::string offer_text(int v = 3) {
  return R"({"v":)" + std::to_string(v) + R"(,"t":"offer","hub_pk":")" + kKey +
         R"(","snonce":")" + kNonce + R"("})";
}
inline std::string prove_text(int v = 3) {
  return R"({"v":)" + std::to_string(v) + R"(,"t":"prove","sig":")" + kSig + R"("})";
}

inline std::string frame(const std::string& payload) {
  std::string f(4, '\0');
  const auto n = static_cast<std::uint32_t>(payload.size());
  std::memcpy(f.data(), &n, 4);
  return f + payload;
}

inline bool wait_fd(int fd, short events, int timeout_ms = kWaitMs) {
  pollfd p{fd, events, 0};
  return ::poll(&p, 1, timeout_ms) > 0;
}

inline bool write_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    if (!wait_fd(fd, POLLOUT)) return false;
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, kSendFlags);
    if (n < 0 && errno == ENOTSOCK) {
      const ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (w <= 0) return false;
      done += static_cast<std::size_t>(w);
      continue;
    }
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Writes `unit` repeatedly, never blocking, until the peer stops taking bytes for a second or
// `limit` bytes are written; the count written. Only whole units reach the stream, however the
// writes are cut.
inline std::size_t write_until_stalled(int fd, const std::string& unit, std::size_t limit) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::string block;
  while (block.size() < 65536) block += unit;
  std::size_t sent = 0;
  while (sent < limit) {
    const std::size_t offset = sent % unit.size();
    const ssize_t n = ::write(fd, block.data() + offset, block.size() - offset);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EAGAIN && wait_fd(fd, POLLOUT, 1000)) continue;
    break;  // the peer has stopped taking bytes
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return sent;
}

// Reads exactly `count` bytes; nothing when the stream ends or the wait runs out first.
inline std::optional<std::string> read_exactly(int fd, std::size_t count, int timeout_ms = kWaitMs) {
  std::string out(count, '\0');
  std::size_t done = 0;
  while (done < count) {
    if (!wait_fd(fd, POLLIN, timeout_ms)) return std::nullopt;
    const ssize_t n = ::read(fd, out.data() + done, count - done);
    if (n <= 0) return std::nullopt;
    done += static_cast<std::size_t>(n);
  }
  return out;
}

// True when the stream reaches its end with no byte before it.
inline bool reads_end(int fd, int timeout_ms = kWaitMs) {
  if (!wait_fd(fd, POLLIN, timeout_ms)) return false;
  char c;
  return ::read(fd, &c, 1) == 0;
}

inline std::optional<std::string> read_frame(int fd, int timeout_ms = kWaitMs) {
  const std::optional<std::string> prefix = read_exactly(fd, 4, timeout_ms);
  if (!prefix) return std::nullopt;
  std::uint32_t n;
  std::memcpy(&n, prefix->data(), 4);
  return read_exactly(fd, n, timeout_ms);
}

// Reads up to and including the next line feed.
inline std::optional<std::string> read_line(int fd, int timeout_ms = kWaitMs) {
  std::string line;
  for (;;) {
    const std::optional<std::string> c = read_exactly(fd, 1, timeout_ms);
    if (!c) return std::nullopt;
    line += *c;
    if ((*c)[0] == '\n') return line;
  }
}

// A temporary home; removed with everything in it. With a non-empty `below`, the home is that
// directory inside the temporary one (to give the home a chosen length).
class TempHome {
 public:
  TempHome() {
    char pattern[] = "/tmp/hvtest-XXXXXX";
    path_ = ::mkdtemp(pattern);
    root_ = path_;
  }
  explicit TempHome(const std::string& below) : TempHome() {
    if (below.empty()) return;
    path_ += "/" + below;
    std::filesystem::create_directories(path_);
  }
  ~TempHome() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  const std::string& path() const { return path_; }
  std::string channel_dir() const { return path_ + "/Library/Application Support/Halvora/channel"; }
  std::string socket_path() const { return channel_dir() + "/hub.sock"; }

 private:
  std::string path_;
  std::string root_;
};

// A hub listening at the long-form location of `home`.
class TestHub {
 public:
  explicit TestHub(const TempHome& home, bool listen_now = true)
      : TestHub(prepared_channel(home), listen_now) {}
  // A hub listening at any path whose directory exists (it is not made or changed here).
  explicit TestHub(const std::string& socket_path, bool listen_now = true) : path_(socket_path) {
    ::unlink(path_.c_str());
    fd_ = close_on_exec(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    if (listen_now) ::listen(fd_, 4);
  }
  ~TestHub() {
    if (peer_ >= 0) ::close(peer_);
    if (fd_ >= 0) ::close(fd_);
    ::unlink(path_.c_str());
  }
  // Closes the listening socket but leaves its file: connecting is then refused.
  void stop_listening() {
    ::close(fd_);
    fd_ = -1;
  }
  // Whether a connection is waiting to be accepted, without waiting for one.
  bool connection_pending() const { return fd_ >= 0 && wait_fd(fd_, POLLIN, 0); }
  bool accept(int timeout_ms = kWaitMs) {
    if (!wait_fd(fd_, POLLIN, timeout_ms)) return false;
    peer_ = no_sigpipe(close_on_exec(::accept(fd_, nullptr, nullptr)));
    return peer_ >= 0;
  }
  int peer() const { return peer_; }
  void close_peer() {
    ::close(peer_);
    peer_ = -1;
  }

 private:
  static std::string prepared_channel(const TempHome& home) {
    std::filesystem::create_directories(home.channel_dir());
    ::chmod(home.channel_dir().c_str(), 0700);
    return home.socket_path();
  }

  std::string path_;
  int fd_ = -1;
  int peer_ = -1;
};

struct RelayOptions {
  bool close_stdin = false;
  bool close_stdout = false;
  int stdin_fd = -1;  // use this descriptor as standard input instead of a pipe
  int stdout_fd = -1;  // use this descriptor as standard output instead of a pipe
  bool close_stderr = false;
  // A program (with its arguments) that starts the relay, which it is given as more arguments
  // (the emulator's words first, where there is one): for example
  // {"/bin/sh", "-c", "ulimit -n 3; exec \"$0\" \"$@\""}.
  std::vector<std::string> launcher = {};
  // A program of the machine that builds (the compiler), which runs without the emulator that
  // the build's own programs may need (see emulator()).
  bool build_machine_program = false;
};

// The relay binary (or another program, given its arguments `args`) with pipes on its standard
// input, output and error.
class Relay {
 public:
  Relay(const std::string& binary, const std::vector<std::string>& env, RelayOptions options = {},
        const std::vector<std::string>& args = {}) {
    int in[2], out[2], err[2];
    cloexec_pipe(in);
    cloexec_pipe(out);
    cloexec_pipe(err);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (options.close_stdin) {
      posix_spawn_file_actions_addclose(&actions, 0);
    } else {
      posix_spawn_file_actions_adddup2(&actions, options.stdin_fd >= 0 ? options.stdin_fd : in[0], 0);
    }
    if (options.close_stdout) {
      posix_spawn_file_actions_addclose(&actions, 1);
    } else {
      const int out_fd = options.stdout_fd >= 0 ? options.stdout_fd : out[1];
      posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
    }
    if (options.close_stderr) {
      posix_spawn_file_actions_addclose(&actions, 2);
    } else {
      posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    }
    std::vector<char*> argv;
    for (const std::string& arg : options.launcher) argv.push_back(const_cast<char*>(arg.c_str()));
    if (!options.build_machine_program) {
      for (const std::string& word : emulator()) argv.push_back(const_cast<char*>(word.c_str()));
    }
    argv.push_back(const_cast<char*>(binary.c_str()));
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    const char* program = argv[0];
    std::vector<char*> envp;
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    spawned_ = ::posix_spawn(&pid_, program, &actions, nullptr, argv.data(), envp.data()) == 0;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
  }
  ~Relay() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    for (int fd : {in_, out_, err_}) {
      if (fd >= 0) ::close(fd);
    }
  }
  bool spawned() const { return spawned_; }
  pid_t pid() const { return pid_; }
  int in() const { return in_; }
  int out() const { return out_; }
  void close_in() {
    ::close(in_);
    in_ = -1;
  }
  void close_out() {
    ::close(out_);
    out_ = -1;
  }
  bool send_frame(const std::string& payload) { return write_all(in_, frame(payload)); }
  bool send_raw(const std::string& bytes) { return write_all(in_, bytes); }

  // The raw wait status once the process has ended; nothing if it has not within the bound.
  std::optional<int> wait(int timeout_ms = kWaitMs) {
    if (status_) return status_;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      int status;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = status;
        return status_;
      }
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      ::usleep(1000);
    }
  }
  // The exit status, or -1 for a process that did not exit normally in time.
  int exit_code(int timeout_ms = kWaitMs) {
    const std::optional<int> status = wait(timeout_ms);
    if (!status || !WIFEXITED(*status)) return -1;
    return WEXITSTATUS(*status);
  }
  // Everything written to standard error (call after the process ended).
  std::string stderr_text() { return read_to_end(err_); }
  // Everything written to standard output up to its end (may be called while it runs).
  std::string stdout_text() { return read_to_end(out_); }
  // What the process's descriptor `fd` refers to, from /proc while the process runs (Linux only;
  // see kProcessInspection).
  std::string descriptor_target(int fd) const {
    const std::string link = "/proc/" + std::to_string(pid_) + "/fd/" + std::to_string(fd);
    char target[4096];
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
    return n < 0 ? std::string() : std::string(target, static_cast<std::size_t>(n));
  }
  // Peak resident memory in kB, from /proc while the process runs (Linux only).
  long peak_rss_kb() const {
    FILE* f = std::fopen(("/proc/" + std::to_string(pid_) + "/status").c_str(), "r");
    if (!f) return -1;
    char line[256];
    long kb = -1;
    while (std::fgets(line, sizeof line, f)) {
      if (std::strncmp(line, "VmHWM:", 6) == 0) kb = std::strtol(line + 6, nullptr, 10);
    }
    std::fclose(f);
    return kb;
  }

 private:
  static std::string read_to_end(int fd) {
    std::string text;
    char buffer[4096];
    for (;;) {
      if (!wait_fd(fd, POLLIN, kWaitMs)) break;
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
  }

  pid_t pid_ = -1;
  bool spawned_ = false;
  int in_ = -1, out_ = -1, err_ = -1;
  std::optional<int> status_;
};

}  // namespace halvora::testing
