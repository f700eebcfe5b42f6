#include "sandbox/sandbox.h"

#include <sys/resource.h>

// The system's own confinement: a seccomp filter on Linux, where the architecture's system call
// numbers are known here; the sandbox profile on macOS. The filter is a small hand-written BPF
// program: it needs no library, allocates nothing, and exists only while it is being installed.
#if HALVORA_SANDBOX && defined(__linux__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ && \
    ((defined(__x86_64__) && !defined(__ILP32__)) || defined(__aarch64__))
#define HALVORA_SECCOMP 1
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#elif HALVORA_SANDBOX && defined(__APPLE__)
#define HALVORA_SANDBOX_INIT 1
#include <sandbox.h>
#endif

namespace halvora {

namespace {

#if HALVORA_SECCOMP

#if defined(__x86_64__)
constexpr std::uint32_t THIS_ARCH = AUDIT_ARCH_X86_64;
#else
constexpr std::uint32_t THIS_ARCH = AUDIT_ARCH_AARCH64;
#endif

constexpr std::uint32_t ALLOW = SECCOMP_RET_ALLOW;
constexpr std::uint32_t DENY = SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA);
constexpr std::uint32_t NOT_THERE = SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA);

// The system calls a connected relay makes, on any thread, through the C library and the C++
// runtime: the loop's waits and the hub socket's reads and writes; the stream threads' blocking
// reads and writes of standard input and output; their hand-offs (futex) and the loop's wake-up
// (a write to its event descriptor); memory; signal masks; closing the hub socket; the exit.
// Every one of them works only on what the process already has. The ones below with arguments
// checked are let through only with those.
constexpr int PLAIN_CALLS[] = {
    SYS_futex, SYS_read, SYS_write, SYS_recvfrom, SYS_sendto, SYS_epoll_ctl, SYS_epoll_pwait,
#ifdef SYS_epoll_wait
    SYS_epoll_wait,
#endif
#ifdef SYS_poll
    SYS_poll,
#endif
    SYS_ppoll, SYS_readv, SYS_writev, SYS_recvmsg, SYS_sendmsg,
    SYS_brk, SYS_munmap, SYS_mremap, SYS_madvise,
    SYS_rt_sigprocmask, SYS_rt_sigreturn, SYS_restart_syscall,
    SYS_close, SYS_exit, SYS_exit_group,
    SYS_getpid, SYS_gettid, SYS_clock_gettime, SYS_sched_yield,
    // What a thread's start does on the new thread itself: it may still be under way when the
    // filter arrives.
    SYS_set_robust_list,
#ifdef SYS_rseq
    SYS_rseq,
#endif
};

// A classic BPF program, built on the stack at the one call.
class Filter {
 public:
  const sock_fprog& program() {
    fprog_ = {static_cast<unsigned short>(size_), code_.data()};
    return fprog_;
  }

  void load_arch() { statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)); }
  void load_number() { statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)); }
  // The low 32 bits of argument `i` (little-endian), which is all the kernel reads of every
  // argument checked here (an int, or flag bits below 32).
  void load_argument(int i) {
    statement(BPF_LD | BPF_W | BPF_ABS,
              static_cast<std::uint32_t>(offsetof(seccomp_data, args) + 8 * i));
  }
  void ret(std::uint32_t action) { statement(BPF_RET | BPF_K, action); }
  // Anything but `value` fails.
  void deny_unless(std::uint32_t value) {
    jump(BPF_JMP | BPF_JEQ | BPF_K, value, 1, 0);
    ret(DENY);
  }
  // Every number from `first` on fails.
  void deny_from(std::uint32_t first) {
    jump(BPF_JMP | BPF_JGE | BPF_K, first, 0, 1);
    ret(DENY);
  }
  // Skips the next `skip` instructions unless the accumulator equals `value`.
  void unless_equal_skip(std::uint32_t value, std::uint8_t skip) {
    jump(BPF_JMP | BPF_JEQ | BPF_K, value, 0, skip);
  }

  // `number` ends in `action`.
  void call(int number, std::uint32_t action) {
    unless_equal_skip(static_cast<std::uint32_t>(number), 1);
    ret(action);
  }
  // `number` passes only when its argument `i` is one of `values`.
  void call_with(int number, int i, std::initializer_list<std::uint32_t> values) {
    const auto n = static_cast<std::uint8_t>(values.size());
    unless_equal_skip(static_cast<std::uint32_t>(number), static_cast<std::uint8_t>(n + 3));
    load_argument(i);
    std::uint8_t left = n;
    for (const std::uint32_t value : values) jump(BPF_JMP | BPF_JEQ | BPF_K, value, left--, 0);
    ret(DENY);
    ret(ALLOW);
  }
  // `number` passes only when its argument `i` has none of the bits of `mask`.
  void call_without(int number, int i, std::uint32_t mask) {
    unless_equal_skip(static_cast<std::uint32_t>(number), 4);
    load_argument(i);
    jump(BPF_JMP | BPF_JSET | BPF_K, mask, 0, 1);
    ret(DENY);
    ret(ALLOW);
  }
  // `number` passes only when its argument `i` is `a` and its argument `j` is `b`.
  void call_with_both(int number, int i, std::uint32_t a, int j, std::uint32_t b) {
    unless_equal_skip(static_cast<std::uint32_t>(number), 6);
    load_argument(i);
    jump(BPF_JMP | BPF_JEQ | BPF_K, a, 0, 3);
    load_argument(j);
    jump(BPF_JMP | BPF_JEQ | BPF_K, b, 0, 1);
    ret(ALLOW);
    ret(DENY);
  }

 private:
  void statement(std::uint16_t code, std::uint32_t k) { code_[size_++] = {code, 0, 0, k}; }
  void jump(std::uint16_t code, std::uint32_t k, std::uint8_t jt, std::uint8_t jf) {
    code_[size_++] = {code, jt, jf, k};
  }

  std::array<sock_filter, 256> code_{};
  std::size_t size_ = 0;
  sock_fprog fprog_{};
};

void install_seccomp_filter() {
  Filter f;
  // A call made with another architecture's numbers (an i386 call on x86-64) fails as a whole.
  f.load_arch();
  f.deny_unless(THIS_ARCH);
  f.load_number();
#if defined(__x86_64__)
  // The x32 numbers share the architecture's tag and carry this bit.
  f.deny_from(__X32_SYSCALL_BIT);
#endif
  for (const int number : PLAIN_CALLS) f.call(number, ALLOW);
  // Memory, but none made executable.
  f.call_without(SYS_mmap, 2, PROT_EXEC);
  f.call_without(SYS_mprotect, 2, PROT_EXEC);
  // The hub socket is made non-blocking once more by the loop (one of these, depending on the
  // runtime's build); the stream threads may read and set their descriptors' flags.
  f.call_with(SYS_ioctl, 1, {FIONBIO});
  f.call_with(SYS_fcntl, 1, {F_GETFD, F_SETFD, F_GETFL, F_SETFL});
  // An abort still ends the process by SIGABRT, sent to itself only.
  f.call_with_both(SYS_tgkill, 0, static_cast<std::uint32_t>(::getpid()), 2, SIGABRT);
  // The C library starts processes and threads with clone3 and falls back to clone when the
  // kernel has none; clone, like everything else, then fails.
#ifdef SYS_clone3
  f.call(SYS_clone3, NOT_THERE);
#endif
  f.ret(DENY);

  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return;
  // Every thread at once; a kernel without TSYNC or without filters refuses, and that is all.
  ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &f.program());
}

#endif  // HALVORA_SECCOMP

}  // namespace

void enter_sandbox() {
#if HALVORA_SANDBOX
  // No new descriptors: the limit is below every free number, since descriptor 0 is always open.
  // 1 rather than 0, because poll refuses a list of more descriptors than the limit, and a
  // stream thread polls its one descriptor.
  const rlimit one_descriptor{1, 1};
  ::setrlimit(RLIMIT_NOFILE, &one_descriptor);
  // No new processes (on Linux no new threads either; all of them run already).
  const rlimit none{0, 0};
  ::setrlimit(RLIMIT_NPROC, &none);
#endif
#if HALVORA_SECCOMP
  install_seccomp_filter();
#elif HALVORA_SANDBOX_INIT
  // Declared deprecated since macOS 10.8, and still what the system's own daemons use.
  char* error = nullptr;
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wdeprecated-declarations"
  if (::sandbox_init(kSBXProfilePureComputation, SANDBOX_NAMED, &error) != 0) {
    ::sandbox_free_error(error);
  }
#pragma clang diagnostic pop
#endif
}

std::string_view sandbox_implementation() {
#if HALVORA_SECCOMP
  return "seccomp-bpf, no-new-privs, rlimits";
#elif HALVORA_SANDBOX_INIT
  return "sandbox_init, rlimits";
#elif HALVORA_SANDBOX
  return "rlimits";
#else
  return "off";
#endif
}

}  // namespace halvora
