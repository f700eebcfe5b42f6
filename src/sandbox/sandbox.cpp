#include "sandbox/sandbox.h"

#include <sys/resource.h>

#include <csignal>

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

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <iterator>
#elif HALVORA_SANDBOX && defined(__APPLE__) && __has_include(<sandbox.h>)
// Every macOS SDK has it; a cross toolchain's reduced headers may not, and then only the
// limits apply.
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

// What a system call of the allow-list is let through with.
enum class Check : std::uint8_t {
  none,          // any arguments
  without_bits,  // argument `arg` has none of the bits of `values[0]`
  one_of,        // argument `arg` is one of `values` (the first `count`)
  self_abort,    // tgkill of this process with SIGABRT
  not_there,     // fails with ENOSYS
};

struct Rule {
  int number;
  Check check = Check::none;
  int arg = 0;
  std::array<std::uint32_t, 4> values{};
  std::uint8_t count = 0;
};

// The system calls a connected relay makes, on any thread, through the C library and the C++
// runtime: the loop's waits and the hub socket's reads and writes; the stream threads' blocking
// reads and writes of standard input and output; their hand-offs (futex) and the loop's wake-up
// (a write to its event descriptor); memory; signal masks; closing the hub socket; the exit.
// Every one of them works only on what the process already has.
constexpr Rule RULES[] = {
    {SYS_futex}, {SYS_read}, {SYS_write}, {SYS_recvfrom}, {SYS_sendto}, {SYS_epoll_ctl},
    {SYS_epoll_pwait},
#ifdef SYS_epoll_wait
    {SYS_epoll_wait},
#endif
#ifdef SYS_poll
    {SYS_poll},
#endif
    {SYS_ppoll}, {SYS_readv}, {SYS_writev}, {SYS_recvmsg}, {SYS_sendmsg},
    {SYS_brk}, {SYS_munmap}, {SYS_mremap}, {SYS_madvise},
    {SYS_rt_sigprocmask}, {SYS_rt_sigreturn}, {SYS_restart_syscall},
    {SYS_close}, {SYS_exit}, {SYS_exit_group},
    {SYS_getpid}, {SYS_gettid}, {SYS_clock_gettime}, {SYS_sched_yield},
    // What a thread's start does on the new thread itself: it may still be under way when the
    // filter arrives.
    {SYS_set_robust_list},
#ifdef SYS_rseq
    {SYS_rseq},
#endif
    // Memory, but none made executable.
    {SYS_mmap, Check::without_bits, 2, {PROT_EXEC}, 1},
    {SYS_mprotect, Check::without_bits, 2, {PROT_EXEC}, 1},
    // The hub socket is made non-blocking once more by the loop (one of these, depending on
    // the runtime's build); the stream threads may read and set their descriptors' flags.
    {SYS_ioctl, Check::one_of, 1, {FIONBIO}, 1},
    {SYS_fcntl, Check::one_of, 1, {F_GETFD, F_SETFD, F_GETFL, F_SETFL}, 4},
    // An abort still ends the process by SIGABRT, sent to itself only.
    {SYS_tgkill, Check::self_abort},
    // The C library starts processes and threads with clone3 and falls back to clone when the
    // kernel has none; clone, like everything else, then fails.
#ifdef SYS_clone3
    {SYS_clone3, Check::not_there},
#endif
};

// A classic BPF program, built on the stack at the one call. The allow-list is a search tree
// over the sorted numbers, so that a call takes a handful of comparisons, and so does the
// kernel's own pass over every number when it installs the filter (it notes which calls pass
// whatever their arguments), which otherwise costs more than the rest of the relay's start.
// Every way out jumps to one of three returns at the end: the kernel translates and compiles
// each instruction when it installs the filter, so a shorter program is a quicker start.
class Filter {
 public:
  // The longest program whose jumps all span less than the stand-ins for the returns below.
  static constexpr std::size_t MAX_SIZE = 253;

  const sock_fprog& program() {
    fprog_ = {static_cast<unsigned short>(size_), code_.data()};
    return fprog_;
  }

  void load_arch() { statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)); }
  void load_number() { statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)); }
  // Anything but `value` fails.
  void deny_unless(std::uint32_t value) { jump(BPF_JMP | BPF_JEQ | BPF_K, value, NEXT, TO_DENY); }

  // The rules [begin, end), sorted by number, as a tree: below the middle one on the left,
  // the rest on the right. Every leaf ends in a jump to a return, and a number no rule names
  // fails: each leaf compares the whole number, so a number with bits above every rule's (an
  // x32 call's on x86-64) fails too.
  void tree(const Rule* begin, const Rule* end) {
    if (end - begin == 1) return leaf(*begin);
    const Rule* middle = begin + (end - begin) / 2;
    const std::size_t at = size_;
    jump(BPF_JMP | BPF_JGE | BPF_K, static_cast<std::uint32_t>(middle->number), 0, 0);
    tree(begin, middle);
    code_[at].jt = static_cast<std::uint8_t>(size_ - at - 1);  // past the left side
    tree(middle, end);
  }

  // The three returns, and every jump to them aimed.
  void finish() {
    const std::size_t allow = size_;
    statement(BPF_RET | BPF_K, ALLOW);
    const std::size_t deny = size_;
    statement(BPF_RET | BPF_K, DENY);
    const std::size_t not_there = size_;
    statement(BPF_RET | BPF_K, NOT_THERE);
    for (std::size_t i = 0; i < size_; ++i) {
      sock_filter& insn = code_[i];
      if (BPF_CLASS(insn.code) != BPF_JMP) continue;
      const auto aim = [&](std::uint8_t& offset) {
        std::size_t target = 0;
        switch (offset) {
          case TO_ALLOW: target = allow; break;
          case TO_DENY: target = deny; break;
          case TO_NOT_THERE: target = not_there; break;
          default: return;
        }
        offset = static_cast<std::uint8_t>(target - i - 1);
      };
      aim(insn.jt);
      aim(insn.jf);
    }
  }

 private:
  // Jump offsets that stand for the returns until finish() aims them; every other offset in a
  // program of at most MAX_SIZE instructions is smaller.
  static constexpr std::uint8_t NEXT = 0;
  static constexpr std::uint8_t TO_ALLOW = 253;
  static constexpr std::uint8_t TO_DENY = 254;
  static constexpr std::uint8_t TO_NOT_THERE = 255;

  // The number itself, then what it is let through with; any other number fails.
  void leaf(const Rule& rule) {
    const auto number = static_cast<std::uint32_t>(rule.number);
    switch (rule.check) {
      case Check::none:
        return jump(BPF_JMP | BPF_JEQ | BPF_K, number, TO_ALLOW, TO_DENY);
      case Check::not_there:
        return jump(BPF_JMP | BPF_JEQ | BPF_K, number, TO_NOT_THERE, TO_DENY);
      case Check::without_bits:
        deny_unless(number);
        load_argument(rule.arg);
        return jump(BPF_JMP | BPF_JSET | BPF_K, rule.values[0], TO_DENY, TO_ALLOW);
      case Check::one_of:
        deny_unless(number);
        load_argument(rule.arg);
        for (std::uint8_t i = 0; i < rule.count; ++i) {
          jump(BPF_JMP | BPF_JEQ | BPF_K, rule.values[i], TO_ALLOW,
               i + 1 == rule.count ? TO_DENY : NEXT);
        }
        return;
      case Check::self_abort:
        deny_unless(number);
        load_argument(0);
        deny_unless(static_cast<std::uint32_t>(::getpid()));
        load_argument(2);
        return jump(BPF_JMP | BPF_JEQ | BPF_K, SIGABRT, TO_ALLOW, TO_DENY);
    }
  }
  // The low 32 bits of argument `i` (little-endian), which is all the kernel reads of every
  // argument checked here (an int, or flag bits below 32).
  void load_argument(int i) {
    statement(BPF_LD | BPF_W | BPF_ABS,
              static_cast<std::uint32_t>(offsetof(seccomp_data, args) + 8 * i));
  }
  void statement(std::uint16_t code, std::uint32_t k) { code_[size_++] = {code, 0, 0, k}; }
  void jump(std::uint16_t code, std::uint32_t k, std::uint8_t jt, std::uint8_t jf) {
    code_[size_++] = {code, jt, jf, k};
  }

  std::array<sock_filter, MAX_SIZE> code_{};
  std::size_t size_ = 0;
  sock_fprog fprog_{};
};

// The length of the program: the arch test (2) and the load of the number (1), the tree's
// nodes (one fewer than its leaves), each rule's test of its number and of its arguments, as
// Filter::leaf makes them, and the returns (3).
constexpr std::size_t program_size() {
  std::size_t size = 3 + (std::size(RULES) - 1) + 3;
  for (const Rule& rule : RULES) {
    size += 1;
    switch (rule.check) {
      case Check::none:
      case Check::not_there: break;
      case Check::without_bits: size += 2; break;
      case Check::one_of: size += 1 + rule.count; break;
      case Check::self_abort: size += 4; break;
    }
  }
  return size;
}
static_assert(program_size() <= Filter::MAX_SIZE);

void install_seccomp_filter() {
  std::array<Rule, std::size(RULES)> rules;
  std::copy(std::begin(RULES), std::end(RULES), rules.begin());
  std::sort(rules.begin(), rules.end(),
            [](const Rule& a, const Rule& b) { return a.number < b.number; });
  Filter f;
  // A call made with another architecture's numbers (an i386 call on x86-64) fails as a whole.
  f.load_arch();
  f.deny_unless(THIS_ARCH);
  f.load_number();
  f.tree(rules.data(), rules.data() + rules.size());
  f.finish();

  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return;
  // Every thread at once; a kernel without TSYNC or without filters refuses, and that is all.
  ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &f.program());
}

#endif  // HALVORA_SECCOMP

#if HALVORA_SANDBOX

void limit_resources() {
  // No new descriptors: the limit is below every free number, since descriptor 0 is always open.
  // 1 rather than 0, because poll refuses a list of more descriptors than the limit, and a
  // stream thread polls its one descriptor.
  const rlimit one_descriptor{1, 1};
  ::setrlimit(RLIMIT_NOFILE, &one_descriptor);
  // No new processes (on Linux no new threads either; all of them run already).
  const rlimit none{0, 0};
  ::setrlimit(RLIMIT_NPROC, &none);
}

#endif

#if HALVORA_SANDBOX_INIT

void apply_profile() {
  // Declared deprecated since macOS 10.8, and still what the system's own daemons use.
  char* error = nullptr;
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wdeprecated-declarations"
  if (::sandbox_init(kSBXProfilePureComputation, SANDBOX_NAMED, &error) != 0) {
    ::sandbox_free_error(error);
  }
#pragma clang diagnostic pop
}

#endif

}  // namespace

void set_signal_dispositions() {
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  std::signal(SIGABRT, SIG_DFL);
}

void enter_sandbox() {
#if HALVORA_SECCOMP
  limit_resources();  // first: the filter refuses setting limits
  install_seccomp_filter();
#elif HALVORA_SANDBOX_INIT
  apply_profile();  // first: the system may need a descriptor to set it up
  limit_resources();
#elif HALVORA_SANDBOX
  limit_resources();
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
