/* The benchmark driver: runs each relay under test as a child process against the test hub of
 * hub.c, interleaving the relays round by round, and writes one raw sample per line
 * ("relay<TAB>metric<TAB>round<TAB>value") for scripts/bench to summarise.
 *
 * Every child gets a fresh, controlled environment: HOME is a short temporary directory that
 * holds "Library/Application Support/Halvora/channel/hub.sock", and TMPDIR, TMP and TEMP are
 * unset. Every wait is bounded; a child that overruns its time is killed. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "hub.h"
#include "messages.h"

/* Runs every configured relay through the chosen phases and writes its samples. A run arms the hub
   for one role, spawns the relay on two pipes, waits until the hub has accepted its connection,
   drives or counts messages, then closes the relay's input, reaps it and reports. A run that goes
   wrong after the spawn is killed and recorded as an error line instead of a sample. The runs
   share the relay table, the options, the output file and the temporary home, and they go strictly
   one after another because they all use the same hub. Setup order matters: the home gives the
   socket path, the hub listens there, and only then are relay descriptions expanded with that
   path. */
enum { MAX_RELAYS = 16, MAX_ARGS = 48, READ_SIZE = 256 * 1024, WRITE_BLOCK = 512 };

struct relay {
  const char *name;
  int raw;          /* no framing of its own: it is fed lines and answers lines */
  int connect_only; /* relays nothing: measured in the start-up runs only */
  char *argv[MAX_ARGS];
  /* Set only when an untimed-memory, plain start-up run fails. Without the "startup" phase no
     relay is ever marked, and each later phase reports its own failures. */
  int broken; /* could not start: skipped from then on */
};

struct options {
  int rounds, startups;
  long rtt, stream, mem_small, mem_large, cg_small, cg_large;
  const char *valgrind, *phases, *out, *work;
};

static struct relay relays[MAX_RELAYS];
static int relay_count;
static struct options opt = {
    .rounds = 5, .startups = 10, .rtt = 20000, .stream = 200000, .mem_small = 100000,
    .mem_large = 1000000, .cg_small = 1000, .cg_large = 5000, .valgrind = "/usr/bin/valgrind",
    .phases = "startup,rtt,stream,memory,callgrind", .out = NULL, .work = NULL};
static FILE *out;
static char home_dir[64];
static char socket_path[320];
/* child_env points at this buffer from the start; make_home fills it in, so no child may be
   spawned before make_home has run. */
static char home_env[80];
/* Sanitizer settings are passed on, so that a sanitized build can be smoke-tested. */
static char *child_env[8] = {home_env, "PATH=/usr/local/bin:/usr/bin:/bin", "LC_ALL=C", NULL};

static void emit(const struct relay *r, const char *metric, long round, double value) {
  fprintf(out, "%s\t%s\t%ld\t%.9g\n", r->name, metric, round, value);
  /* Flushed per sample, so that the finished samples are in the file even if the driver is stopped
     halfway. */
  fflush(out);
}

static void fail(const struct relay *r, const char *phase, long round, const char *why) {
  /* Errors share the four-column format: "error" stands in the metric column and the text in the
     value column, so a reader must test the metric before parsing a number. */
  fprintf(out, "%s\terror\t%ld\t%s: %s\n", r->name, round, phase, why);
  fflush(out);
  fprintf(stderr, "bench: %s: %s: %s\n", r->name, phase, why);
}

static int has_phase(const char *name) {
  size_t n = strlen(name);
  /* A hit counts only as a whole item of the comma-separated list, with the list's start or a
     comma before it and a comma or the end after it. With "startup,rtt", "rtt" is found after a
     comma, while "start" is rejected because 'u' follows. */
  for (const char *p = opt.phases; (p = strstr(p, name)) != NULL; p += n)
    if ((p == opt.phases || p[-1] == ',') && (p[n] == '\0' || p[n] == ',')) return 1;
  return 0;
}

/* ---------------------------------------------------------------- children ---- */

struct child {
  pid_t pid;
  int pidfd, in_w, out_r;
  /* reaped also becomes 1 when waiting fails or is given up. status is the exit code, 128 plus the
     signal number for a death by signal, -1 when the outcome is unknown, and -2 when child_wait
     killed the child at its deadline. */
  int traced, reaped, status;
  long hwm_kib; /* VmHWM, read at the exit stop when traced */
  double t_spawn, t_reaped;
  double cpu_s; /* user and system time of the reaped child, its threads included */
  double sys_s; /* the system time alone: the kernel's share, the sends among it */
};

static long read_hwm_kib(pid_t pid) {
  char path[64], line[256];
  snprintf(path, sizeof path, "/proc/%d/status", (int)pid);
  FILE *f = fopen(path, "r");
  if (f == NULL) return 0;
  long kib = 0;
  /* A line such as "VmHWM:   1234 kB" yields 1234, since strtol skips the blanks and stops at the
     unit. A process that has already given up its memory has no such line, and the result stays 0,
     which callers take as "no value". */
  while (fgets(line, sizeof line, f))
    if (strncmp(line, "VmHWM:", 6) == 0) kib = strtol(line + 6, NULL, 10);
  fclose(f);
  return kib;
}

static int spawn_child(const struct relay *r, struct child *c, const char *callgrind_out) {
  /* After a failure the descriptors in c are 0, not -1, so a caller must not pass c to
     child_close_io or child_wait when this returns -1. */
  memset(c, 0, sizeof *c);
  int in[2], outp[2];
  /* Close-on-exec keeps the driver's pipe ends out of the child. The dup2 actions below make the
     copies on 0 and 1, which stay open across exec. */
  if (pipe2(in, O_CLOEXEC) != 0) return -1;
  if (pipe2(outp, O_CLOEXEC) != 0) return -1;
  char *argv[MAX_ARGS + 8];
  int n = 0;
  char cg_arg[512];
  if (callgrind_out) {
    snprintf(cg_arg, sizeof cg_arg, "--callgrind-out-file=%s", callgrind_out);
    argv[n++] = (char *)opt.valgrind;
    argv[n++] = "--tool=callgrind";
    argv[n++] = cg_arg;
  }
  for (int i = 0; r->argv[i]; ++i) argv[n++] = r->argv[i];
  argv[n] = NULL;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, outp[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  /* Taken just before the spawn, so the start-up time includes creating the process and loading
     the program. */
  c->t_spawn = bench_now();
  int rc = posix_spawn(&c->pid, argv[0], &fa, NULL, argv, child_env);
  posix_spawn_file_actions_destroy(&fa);
  /* The driver must drop its copies of the child's ends. Otherwise reading out_r would never reach
     end of stream once the relay is gone, and writing to in_w would block on a full pipe instead
     of failing. */
  close(in[0]);
  close(outp[1]);
  if (rc != 0) {
    close(in[1]);
    close(outp[0]);
    return -1;
  }
  c->in_w = in[1];
  c->out_r = outp[0];
  /* May be -1 where the kernel lacks the call; child_wait then falls back to short sleeps. */
  c->pidfd = (int)syscall(SYS_pidfd_open, c->pid, 0);
  return 0;
}

/* Handles whatever the child reported; returns 1 once it has been reaped. Never blocks. */
static int child_check(struct child *c) {
  while (!c->reaped) {
    int st;
    struct rusage usage;
    pid_t w = wait4(c->pid, &st, __WALL | WNOHANG, &usage);
    if (w == 0) return 0;
    if (w < 0) {
      /* There is no such child to wait for. Counting it as reaped ends the callers' loops, and the
         -1 keeps it from passing for a clean exit. */
      c->reaped = 1;
      c->status = -1;
      break;
    }
    if (WIFEXITED(st) || WIFSIGNALED(st)) {
      c->t_reaped = bench_now();
      c->cpu_s = (double)usage.ru_utime.tv_sec + usage.ru_utime.tv_usec * 1e-6 +
                 (double)usage.ru_stime.tv_sec + usage.ru_stime.tv_usec * 1e-6;
      c->sys_s = (double)usage.ru_stime.tv_sec + usage.ru_stime.tv_usec * 1e-6;
      c->reaped = 1;
      /* For example, exit(1) gives 1 and a death by SIGKILL (9) gives 137. */
      c->status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      break;
    }
    if (WIFSTOPPED(st)) {
      /* For a traced child the ptrace event sits above the low 16 bits of the wait status; 0 there
         means an ordinary signal is about to be delivered. */
      int event = st >> 16;
      int sig = WSTOPSIG(st);
      if (event == PTRACE_EVENT_EXIT) {
        long kib = read_hwm_kib(c->pid);
        /* A failed read at the exit stop must not overwrite the value finish_run took before
           seizing. */
        if (kib > 0) c->hwm_kib = kib;
        sig = 0;
      } else if (event != 0) {
        sig = 0;
      }
      /* Resumes the child, without which it would stay stopped until the deadline. Event stops
         pass 0 because their signal is only ptrace's marker; a real signal is handed on, or the
         child would never receive it. Ptrace requests must come from the thread that seized the
         child, so this function belongs to the main thread. */
      ptrace(PTRACE_CONT, c->pid, 0, (void *)(long)sig);
    }
  }
  if (c->pidfd >= 0) close(c->pidfd);
  c->pidfd = -1;
  return 1;
}

static void child_wait(struct child *c, double deadline) {
  int killed = 0;
  while (!child_check(c)) {
    double left = deadline - bench_now();
    /* The first expiry kills the child and grants ten more seconds to reap it; the second one
       gives up. */
    if (left <= 0 && !killed) {
      kill(c->pid, SIGKILL);
      killed = 1;
      deadline = bench_now() + 10;
      continue;
    }
    if (left <= 0) {
      /* Killed and still not reaped after ten seconds: give up on it. */
      c->reaped = 1;
      c->status = -1;
      return;
    }
    /* A pidfd becomes readable when the process ends, not when it stops under ptrace. Polling it
       for a traced child would sleep through the exit stop that child_check has to answer, so that
       case looks again every 100 microseconds. */
    if (c->traced || c->pidfd < 0) {
      struct timespec pause = {0, 100000};
      nanosleep(&pause, NULL);
    } else {
      struct pollfd p = {.fd = c->pidfd, .events = POLLIN};
      /* The added millisecond keeps the time-out above zero: with 0.4 ms left the cast gives 0,
         and poll would return at once and spin. */
      poll(&p, 1, (int)(left * 1000) + 1);
    }
  }
  /* Replaces the 137 left by the kill, so that an overrun can be told from a child killed by
     someone else. */
  if (killed) c->status = -2;
}

static void child_close_io(struct child *c) {
  if (c->in_w >= 0) close(c->in_w);
  if (c->out_r >= 0) close(c->out_r);
  c->in_w = c->out_r = -1;
}

/* Waits until the hub accepted the child's connection; fails early if the child ended. */
static int await_accept(struct child *c, double deadline) {
  while (bench_now() < deadline) {
    /* Slices of 5 ms alternate between the hub and the child, so a relay that dies at start-up is
       noticed within about that time rather than at the full deadline. */
    double slice = bench_now() + 0.005;
    if (hub_wait_accepted(slice < deadline ? slice : deadline)) return 0;
    if (child_check(c)) return -1;
  }
  return -1;
}

/* Ends a run: closes the child's standard input, reaps it, waits for the hub to finish.
 * With `peak_memory`, the child is first seized with ptrace, which stops nothing but its exit:
 * at the exit stop its VmHWM (a high-water mark, so attaching late loses nothing) is read while
 * its memory still exists. Seizing only now keeps the tracer out of the work itself. */
static double finish_run(struct child *c, double timeout, int peak_memory) {
  if (peak_memory) {
    /* A fallback for when seizing is refused or the read at the exit stop yields nothing. */
    c->hwm_kib = read_hwm_kib(c->pid);
    c->traced = ptrace(PTRACE_SEIZE, c->pid, 0, (void *)(long)(PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL)) == 0;
  }
  double t_eof = bench_now();
  /* End of input is the relay's signal to exit. The output pipe stays open until the child is
     reaped, so a relay still writing does not meet a closed pipe. */
  close(c->in_w);
  c->in_w = -1;
  child_wait(c, t_eof + timeout);
  child_close_io(c);
  hub_wait_finished(bench_now() + 10, NULL);
  return t_eof;
}

static void abandon_run(struct child *c) {
  hub_cancel();
  kill(c->pid, SIGKILL);
  /* Returns at once if await_accept or a streaming loop has already reaped the child, since
     child_check does nothing more for a reaped one. */
  child_wait(c, bench_now() + 10);
  child_close_io(c);
  hub_wait_finished(bench_now() + 10, NULL);
}

static int write_all(int fd, const char *p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return -1;
    p += w;
    n -= (size_t)w;
  }
  return 0;
}

/* Reads at most `cap` bytes, waiting at most until `deadline`; 0 on end of stream, -1 on error
 * or time-out. */
static ssize_t read_some(int fd, char *buf, size_t cap, double deadline) {
  for (;;) {
    double left = deadline - bench_now();
    if (left <= 0) return -1;
    struct pollfd p = {.fd = fd, .events = POLLIN};
    int rc = poll(&p, 1, (int)(left * 1000) + 1);
    if (rc < 0 && errno == EINTR) continue;
    /* A poll time-out goes back to the deadline test above, the one place that decides the time is
       up. A hang-up makes poll return a positive count, and the read then reports end of stream. */
    if (rc <= 0) continue;
    ssize_t n = read(fd, buf, cap);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

/* ------------------------------------------------------------------ messages ---- */

static size_t make_message(const struct relay *r, const char *payload, const char *line, char *buf) {
  /* A raw relay gets the line form with a line feed, any other the payload behind a 4-byte length
     in the machine's byte order. A payload of 5 bytes becomes 9 bytes. No terminating zero is
     written, so the returned length is the only measure, and buf must have room for the text and
     up to 4 bytes more. */
  if (r->raw) {
    size_t n = strlen(line);
    memcpy(buf, line, n);
    buf[n] = '\n';
    return n + 1;
  }
  uint32_t n = (uint32_t)strlen(payload);
  memcpy(buf, &n, 4);
  memcpy(buf + 4, payload, n);
  return 4 + (size_t)n;
}

/* Counts whole frames (or lines, for a raw relay) across reads. */
struct counter {
  int raw;
  long messages;
  unsigned char header[4];
  /* At most one of these is non-zero between calls: either a length prefix is being collected or a
     payload is being skipped. That lets a read end anywhere, even inside the prefix. */
  size_t header_have, payload_left;
};

static void count_messages(struct counter *k, const char *p, size_t n) {
  if (k->raw) {
    for (const char *end = p + n; (p = memchr(p, '\n', (size_t)(end - p))) != NULL; ++p) ++k->messages;
    return;
  }
  while (n > 0) {
    /* Payload bytes are skipped in bulk, not inspected. With 10 bytes left and a read of 6,
       payload_left drops to 4 and the message is counted when the next read brings those 4. */
    if (k->payload_left > 0) {
      size_t take = n < k->payload_left ? n : k->payload_left;
      p += take;
      n -= take;
      k->payload_left -= take;
      if (k->payload_left == 0) ++k->messages;
      continue;
    }
    k->header[k->header_have++] = (unsigned char)*p++;
    --n;
    if (k->header_have == 4) {
      uint32_t len;
      memcpy(&len, k->header, 4);
      k->header_have = 0;
      k->payload_left = len;
      /* A frame without payload never enters the branch above, so it is counted here. */
      if (len == 0) ++k->messages;
    }
  }
}

/* ------------------------------------------------------------------- phases ---- */

static double scale(int under_valgrind) { return under_valgrind ? 60.0 : 1.0; }

static int startup_run(struct relay *r, long round, int traced) {
  struct child c;
  /* Armed before the spawn, because the relay may connect as soon as it runs. */
  hub_arm(HUB_IDLE, 0);
  if (spawn_child(r, &c, NULL) != 0) {
    fail(r, "startup", round, "cannot spawn");
    return -1;
  }
  if (await_accept(&c, bench_now() + 10) != 0) {
    char why[64];
    abandon_run(&c);
    /* c.status is read after abandon_run, which reaps the child. A relay that ended by itself
       shows its own code; one still running shows 137 from the kill. */
    snprintf(why, sizeof why, "no connection (exit status %d)", c.status);
    fail(r, "startup", round, why);
    return -1;
  }
  struct hub_result h;
  hub_snapshot(&h);
  double t_eof = finish_run(&c, 10, traced);
  if (c.status != 0) {
    char why[64];
    snprintf(why, sizeof why, "exit status %d after end of input", c.status);
    fail(r, "startup", round, why);
    return -1;
  }
  /* The traced run reports memory only. Its exit passes through a ptrace stop and the
     100-microsecond sleeps of child_wait, which would distort exit_us. */
  if (traced) {
    if (c.hwm_kib > 0) emit(r, "startup_hwm_kib", round, (double)c.hwm_kib);
  } else {
    emit(r, "startup_us", round, (h.t_accept - c.t_spawn) * 1e6);
    emit(r, "exit_us", round, (c.t_reaped - t_eof) * 1e6);
  }
  return 0;
}

static int cmp_double(const void *a, const void *b) {
  double x = *(const double *)a, y = *(const double *)b;
  return x < y ? -1 : x > y;
}

/* Sequential "hello" -> "offer" round trips. With callgrind_out set, runs under callgrind and
 * reports the instruction total instead of times. */
static int round_trips(struct relay *r, long round, long n, const char *callgrind_out) {
  int vg = callgrind_out != NULL;
  const char *phase = vg ? "callgrind" : "rtt";
  char request[8192], expect[8192], got[8192];
  size_t request_len = make_message(r, BENCH_HELLO, BENCH_HELLO_LINE, request);
  size_t expect_len = make_message(r, BENCH_OFFER, BENCH_OFFER, expect);
  double *lat = malloc(sizeof(double) * (size_t)n);
  struct child c;
  hub_arm(HUB_ECHO, 0);
  if (lat == NULL || spawn_child(r, &c, callgrind_out) != 0) {
    free(lat);
    fail(r, phase, round, "cannot spawn");
    return -1;
  }
  if (await_accept(&c, bench_now() + 10 * scale(vg)) != 0) {
    abandon_run(&c);
    free(lat);
    fail(r, phase, round, "no connection");
    return -1;
  }
  const char *why = NULL;
  for (long i = 0; i < n && why == NULL; ++i) {
    double t0 = bench_now();
    if (write_all(c.in_w, request, request_len) != 0) {
      why = "relay closed its input";
      break;
    }
    size_t have = 0;
    while (have < expect_len) {
      /* Asks for no more than the rest of the expected answer. Surplus bytes from a relay stay in
         the pipe and make the next answer differ. The limit of 10 seconds, or 600 under valgrind,
         applies to each round trip, not to the whole run. */
      ssize_t k = read_some(c.out_r, got + have, expect_len - have, t0 + 10 * scale(vg));
      if (k <= 0) {
        why = k == 0 ? "relay closed its output" : "no answer within the time limit";
        break;
      }
      have += (size_t)k;
    }
    lat[i] = bench_now() - t0;
    if (why == NULL && memcmp(got, expect, expect_len) != 0) why = "answer differs from the expected frame";
  }
  if (why) {
    abandon_run(&c);
    free(lat);
    fail(r, phase, round, why);
    return -1;
  }
  /* No memory figure under callgrind, where the peak would be that of valgrind itself. */
  finish_run(&c, 10 * scale(vg), !vg);
  if (c.status != 0) {
    free(lat);
    fail(r, phase, round, "non-zero exit status after end of input");
    return -1;
  }
  if (vg) {
    free(lat);
    FILE *f = fopen(callgrind_out, "r");
    char line[512];
    double total = -1;
    /* A "summary:" line always wins; "totals:" counts only while nothing has been found. The
       number starts after the 8 or 7 characters of the label. A missing file leaves total at -1
       and ends in the error below. */
    while (f && fgets(line, sizeof line, f))
      if (strncmp(line, "summary:", 8) == 0 || (total < 0 && strncmp(line, "totals:", 7) == 0))
        total = strtod(line + (line[0] == 's' ? 8 : 7), NULL);
    if (f) fclose(f);
    if (total < 0) {
      fail(r, phase, round, "no callgrind summary");
      return -1;
    }
    /* The round column carries n here. Two runs of different length let the fixed cost of starting
       and stopping be subtracted: with 1000 and 5000, the difference covers 4000 round trips. */
    emit(r, "callgrind_ir", n, total);
    return 0;
  }
  qsort(lat, (size_t)n, sizeof(double), cmp_double);
  /* For n = 20000 the sorted samples give index 10000 as the median and index 19799 as the 99th
     percentile (19999 * 0.99, cut to a whole number). With n = 1 both are index 0. */
  emit(r, "rtt_median_us", round, lat[n / 2] * 1e6);
  emit(r, "rtt_p99_us", round, lat[(size_t)((double)(n - 1) * 0.99)] * 1e6);
  if (c.hwm_kib > 0) emit(r, "rtt_hwm_kib", round, (double)c.hwm_kib);
  free(lat);
  return 0;
}

struct feed {
  int fd;
  long n;
  const char *block;
  size_t message_len;
  int failed;
};

static void *feed_main(void *arg) {
  struct feed *f = arg;
  for (long sent = 0; sent < f->n;) {
    /* Sends whole messages in blocks, the last one shorter: 1300 messages go out as 512, 512 and
       276. */
    long k = f->n - sent < WRITE_BLOCK ? f->n - sent : WRITE_BLOCK;
    if (write_all(f->fd, f->block, (size_t)k * f->message_len) != 0) {
      f->failed = 1;
      return NULL;
    }
    sent += k;
  }
  return NULL;
}

/* n "prove" messages streamed from the browser side to the hub. */
static int stream_to_hub(struct relay *r, long round, long n, const char *metric_prefix) {
  char one[8192];
  size_t len = make_message(r, BENCH_PROVE, BENCH_PROVE, one);
  char *block = malloc(len * WRITE_BLOCK);
  if (block == NULL) return -1;
  for (int i = 0; i < WRITE_BLOCK; ++i) memcpy(block + (size_t)i * len, one, len);
  struct child c;
  hub_arm(HUB_SINK, n);
  if (spawn_child(r, &c, NULL) != 0) {
    free(block);
    fail(r, "to-hub", round, "cannot spawn");
    return -1;
  }
  if (await_accept(&c, bench_now() + 10) != 0) {
    abandon_run(&c);
    free(block);
    fail(r, "to-hub", round, "no connection");
    return -1;
  }
  struct feed f = {.fd = c.in_w, .n = n, .block = block, .message_len = len};
  /* One minute plus half a millisecond per message: 160 seconds for 200000 messages. */
  double deadline = bench_now() + 60 + (double)n * 500e-6;
  double t0 = bench_now();
  pthread_t feeder;
  /* Feeding runs in its own thread because a write to a full pipe blocks without limit; the main
     thread stays free to watch the hub, the child and the clock. */
  pthread_create(&feeder, NULL, feed_main, &f);
  struct hub_result h;
  const char *why = NULL;
  for (;;) {
    hub_snapshot(&h);
    /* The hub's own time stamp marks the end, so the 1 ms polling here does not enter the rate. */
    if (h.t_done > 0) break;
    if (child_check(&c)) {
      why = "relay ended before the hub had every message";
      break;
    }
    if (bench_now() > deadline) {
      why = "time limit";
      break;
    }
    struct timespec pause = {0, 1000000};
    nanosleep(&pause, NULL);
  }
  /* Must precede the join. Once the relay is dead its end of the pipe is gone, so a blocked write
     in the feeder fails and the thread can return. Only after the join may the block be freed and
     in_w closed. */
  if (why) kill(c.pid, SIGKILL);
  pthread_join(feeder, NULL);
  free(block);
  if (why) {
    abandon_run(&c);
    fail(r, "to-hub", round, why);
    return -1;
  }
  finish_run(&c, 10, 1);
  char metric[64];
  snprintf(metric, sizeof metric, "%s_mps", metric_prefix);
  /* A negative round marks a memory run: rates and CPU figures are left out, and the peak memory
     is emitted with n in the round column. */
  if (round >= 0) emit(r, metric, round, (double)n / (h.t_done - t0));
  snprintf(metric, sizeof metric, "%s_hub_busy", metric_prefix);
  if (round >= 0) emit(r, metric, round, h.cpu / (h.t_done - h.t_start));
  /* The whole run's CPU time over its messages: start-up and exit are a few hundred
   * microseconds of it, against tenths of a second for the stream. */
  snprintf(metric, sizeof metric, "%s_cpu_us", metric_prefix);
  if (round >= 0 && c.reaped && c.status == 0) emit(r, metric, round, c.cpu_s * 1e6 / (double)n);
  snprintf(metric, sizeof metric, "%s_sys_us", metric_prefix);
  if (round >= 0 && c.reaped && c.status == 0) emit(r, metric, round, c.sys_s * 1e6 / (double)n);
  snprintf(metric, sizeof metric, "%s_hwm_kib", metric_prefix);
  if (c.hwm_kib > 0) emit(r, metric, round >= 0 ? round : n, (double)c.hwm_kib);
  return 0;
}

/* n "offer" lines streamed from the hub to the browser side. */
static int stream_to_browser(struct relay *r, long round, long n, const char *metric_prefix) {
  static char buf[READ_SIZE];
  char expect[8192];
  size_t expect_len = make_message(r, BENCH_OFFER, BENCH_OFFER, expect);
  struct child c;
  hub_arm(HUB_SOURCE, n);
  if (spawn_child(r, &c, NULL) != 0) {
    fail(r, "to-browser", round, "cannot spawn");
    return -1;
  }
  if (await_accept(&c, bench_now() + 10) != 0) {
    abandon_run(&c);
    fail(r, "to-browser", round, "no connection");
    return -1;
  }
  double deadline = bench_now() + 60 + (double)n * 500e-6;
  struct counter k = {.raw = r->raw};
  size_t first_have = 0;
  char first[8192];
  const char *why = NULL;
  /* The relay's input stays open and silent meanwhile, since closing it would tell the relay to
     stop. Only the first frame is compared byte for byte, gathered over as many reads as it takes;
     the rest are just counted, which keeps the driver's own work small. */
  while (k.messages < n) {
    ssize_t got = read_some(c.out_r, buf, sizeof buf, deadline);
    if (got <= 0) {
      why = got == 0 ? "relay closed its output early" : "time limit";
      break;
    }
    if (first_have < expect_len) {
      size_t take = expect_len - first_have < (size_t)got ? expect_len - first_have : (size_t)got;
      memcpy(first + first_have, buf, take);
      first_have += take;
      if (first_have == expect_len && memcmp(first, expect, expect_len) != 0) {
        why = "first frame differs from the expected one";
        break;
      }
    }
    count_messages(&k, buf, (size_t)got);
  }
  double t_end = bench_now();
  if (why) {
    abandon_run(&c);
    fail(r, "to-browser", round, why);
    return -1;
  }
  struct hub_result h;
  hub_snapshot(&h);
  finish_run(&c, 10, 1);
  char metric[64];
  snprintf(metric, sizeof metric, "%s_mps", metric_prefix);
  /* Measured from the hub's start of sending to the read that completed the count, so the relay's
     start-up is not part of it. */
  if (round >= 0) emit(r, metric, round, (double)n / (t_end - h.t_start));
  snprintf(metric, sizeof metric, "%s_hub_busy", metric_prefix);
  if (round >= 0 && h.t_done > h.t_start) emit(r, metric, round, h.cpu / (h.t_done - h.t_start));
  snprintf(metric, sizeof metric, "%s_hwm_kib", metric_prefix);
  if (c.hwm_kib > 0) emit(r, metric, round >= 0 ? round : n, (double)c.hwm_kib);
  return 0;
}

/* -------------------------------------------------------------------- setup ---- */

static int make_home(void) {
  const char *work = opt.work ? opt.work : "/tmp";
  /* The socket path adds 53 bytes to the home. Under /tmp the home has 14 bytes and the socket
     path 67. The connect_only floor refuses socket paths over 103 bytes, which leaves 50 for the
     home and 40 for --work. */
  snprintf(home_dir, sizeof home_dir, "%s/hb.XXXXXX", work);
  if (mkdtemp(home_dir) == NULL) return -1;
  const char *parts[] = {"/Library", "/Library/Application Support", "/Library/Application Support/Halvora",
                         "/Library/Application Support/Halvora/channel"};
  char path[200];
  for (int i = 0; i < 4; ++i) {
    snprintf(path, sizeof path, "%s%s", home_dir, parts[i]);
    if (mkdir(path, i == 3 ? 0700 : 0755) != 0) return -1;
  }
  /* After the loop path names the channel directory. mkdir's mode is cut by the umask, while chmod
     sets exactly 0700; the connect_only floor turns away a directory with group or other bits. */
  chmod(path, 0700);
  snprintf(socket_path, sizeof socket_path, "%s/hub.sock", path);
  snprintf(home_env, sizeof home_env, "HOME=%s", home_dir);
  return 0;
}

static void remove_home(void) {
  char path[300];
  unlink(socket_path);
  const char *parts[] = {"/Library/Application Support/Halvora/channel", "/Library/Application Support/Halvora",
                         "/Library/Application Support", "/Library", ""};
  for (int i = 0; i < 5; ++i) {
    /* Deepest first, because rmdir removes only empty directories; the last, empty part is the
       home itself. */
    snprintf(path, sizeof path, "%s%s", home_dir, parts[i]);
    rmdir(path);
  }
}

/* "name|MODE|argv0|argv1|...", MODE one of framed (a relay), raw (a byte copier, fed lines) or
 * connect (start-up only); "{sock}" in an argument becomes the socket path. */
static int add_relay(const char *description) {
  if (relay_count == MAX_RELAYS) return -1;
  struct relay *r = &relays[relay_count];
  char *copy = strdup(description);
  char *fields[MAX_ARGS + 2];
  int nf = 0;
  /* The name and arguments point into copy, which therefore has to live as long as the relay
     table. strtok_r merges neighbouring bars, so an empty argument cannot be expressed. */
  for (char *save = NULL, *t = strtok_r(copy, "|", &save); t && nf < MAX_ARGS + 2; t = strtok_r(NULL, "|", &save))
    fields[nf++] = t;
  if (nf < 3) return -1;
  r->name = fields[0];
  r->raw = strcmp(fields[1], "raw") == 0;
  r->connect_only = strcmp(fields[1], "connect") == 0;
  if (!r->raw && !r->connect_only && strcmp(fields[1], "framed") != 0) return -1;
  for (int i = 2; i < nf; ++i) {
    char *mark = strstr(fields[i], "{sock}");
    if (mark) {
      size_t size = strlen(fields[i]) + strlen(socket_path) + 1;
      char *arg = malloc(size);
      /* Joins the text before the mark, the socket path and the text after the mark's 6
         characters: "--to={sock}" becomes "--to=" and the path. Only the first mark in an argument
         is replaced. */
      snprintf(arg, size, "%.*s%s%s", (int)(mark - fields[i]), fields[i], socket_path, mark + 6);
      fields[i] = arg;
    }
    r->argv[i - 2] = fields[i];
  }
  r->argv[nf - 2] = NULL;
  ++relay_count;
  return 0;
}

static void usage(void) {
  fprintf(stderr,
          "usage: halvora-bench-driver --out FILE [--rounds R] [--startups S] [--rtt N] [--stream N]\n"
          "         [--mem-small N] [--mem-large N] [--callgrind-small N] [--callgrind-large N]\n"
          "         [--valgrind PATH] [--phases startup,rtt,stream,memory,callgrind] [--work DIR]\n"
          "         --relay 'name|framed|/path/to/program|arg...' ...   (framed, raw or connect)\n");
  exit(2);
}

int main(int argc, char **argv) {
  /* Make sure descriptors 0 to 2 are taken, so that no pipe end lands on them. */
  for (int fd = 0; fd < 3; ++fd)
    if (fcntl(fd, F_GETFD) < 0) open("/dev/null", O_RDWR);
  /* A write to a relay that has gone then fails with EPIPE instead of ending the driver. An
     ignored signal stays ignored across exec, so the relays start with SIGPIPE ignored as well. */
  signal(SIGPIPE, SIG_IGN);
  /* The first three entries of child_env are fixed. Up to three more follow, and the zeroed rest
     of the eight-entry array still ends the list. */
  int env_count = 3;
  static char sanitizer_env[3][512];
  const char *sanitizers[] = {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"};
  for (int i = 0; i < 3; ++i)
    if (getenv(sanitizers[i])) {
      snprintf(sanitizer_env[i], sizeof sanitizer_env[i], "%s=%s", sanitizers[i], getenv(sanitizers[i]));
      child_env[env_count++] = sanitizer_env[i];
    }
  const char *relay_specs[MAX_RELAYS];
  int spec_count = 0;
  for (int i = 1; i < argc; ++i) {
    const char *a = argv[i];
    if (i + 1 >= argc) usage();
    const char *v = argv[++i];
    if (strcmp(a, "--out") == 0) opt.out = v;
    else if (strcmp(a, "--rounds") == 0) opt.rounds = atoi(v);
    else if (strcmp(a, "--startups") == 0) opt.startups = atoi(v);
    else if (strcmp(a, "--rtt") == 0) opt.rtt = atol(v);
    else if (strcmp(a, "--stream") == 0) opt.stream = atol(v);
    else if (strcmp(a, "--mem-small") == 0) opt.mem_small = atol(v);
    else if (strcmp(a, "--mem-large") == 0) opt.mem_large = atol(v);
    else if (strcmp(a, "--callgrind-small") == 0) opt.cg_small = atol(v);
    else if (strcmp(a, "--callgrind-large") == 0) opt.cg_large = atol(v);
    else if (strcmp(a, "--valgrind") == 0) opt.valgrind = v;
    else if (strcmp(a, "--phases") == 0) opt.phases = v;
    else if (strcmp(a, "--work") == 0) opt.work = v;
    else if (strcmp(a, "--relay") == 0 && spec_count < MAX_RELAYS) relay_specs[spec_count++] = v;
    else usage();
  }
  if (opt.out == NULL || spec_count == 0 || opt.rounds < 1 || opt.rtt < 1 || opt.stream < 1) usage();
  out = fopen(opt.out, "w");
  if (out == NULL || make_home() != 0 || hub_start(socket_path) != 0) {
    fprintf(stderr, "bench: cannot set up the test hub\n");
    return 1;
  }
  for (int i = 0; i < spec_count; ++i)
    if (add_relay(relay_specs[i]) != 0) usage();

  for (int round = 0; round < opt.rounds; ++round) {
    fprintf(stderr, "bench: round %d of %d\n", round + 1, opt.rounds);
    /* A different relay leads each round, so that a slow drift of the machine is shared. */
    int order[MAX_RELAYS];
    /* With three relays the order is 0 1 2 in the first round, 1 2 0 in the second and 2 0 1 in
       the third. */
    for (int i = 0; i < relay_count; ++i) order[i] = (i + round) % relay_count;
    if (has_phase("startup")) {
      for (int s = 0; s < opt.startups; ++s)
        for (int i = 0; i < relay_count; ++i) {
          struct relay *r = &relays[order[i]];
          if (!r->broken && startup_run(r, round, 0) != 0) r->broken = 1;
        }
      for (int i = 0; i < relay_count; ++i) {
        struct relay *r = &relays[order[i]];
        if (!r->broken) startup_run(r, round, 1);
      }
    }
    if (has_phase("rtt"))
      for (int i = 0; i < relay_count; ++i) {
        struct relay *r = &relays[order[i]];
        if (!r->broken && !r->connect_only) round_trips(r, round, opt.rtt, NULL);
      }
    if (has_phase("stream")) {
      for (int i = 0; i < relay_count; ++i) {
        struct relay *r = &relays[order[i]];
        if (!r->broken && !r->connect_only) stream_to_hub(r, round, opt.stream, "to_hub");
      }
      for (int i = 0; i < relay_count; ++i) {
        struct relay *r = &relays[order[i]];
        if (!r->broken && !r->connect_only) stream_to_browser(r, round, opt.stream, "to_browser");
      }
    }
  }
  if (has_phase("memory")) {
    fprintf(stderr, "bench: memory at %ld and %ld messages\n", opt.mem_small, opt.mem_large);
    for (int i = 0; i < relay_count; ++i) {
      struct relay *r = &relays[i];
      if (r->broken || r->connect_only) continue;
      stream_to_hub(r, -1, opt.mem_small, "mem_to_hub");
      stream_to_hub(r, -1, opt.mem_large, "mem_to_hub");
      stream_to_browser(r, -1, opt.mem_small, "mem_to_browser");
      stream_to_browser(r, -1, opt.mem_large, "mem_to_browser");
    }
  }
  if (has_phase("callgrind") && opt.cg_small > 0 && opt.cg_large > opt.cg_small) {
    fprintf(stderr, "bench: callgrind at %ld and %ld round trips\n", opt.cg_small, opt.cg_large);
    for (int i = 0; i < relay_count; ++i) {
      struct relay *r = &relays[i];
      if (r->broken || r->connect_only) continue;
      char file[300];
      snprintf(file, sizeof file, "%s/callgrind.out", home_dir);
      round_trips(r, 0, opt.cg_small, file);
      round_trips(r, 0, opt.cg_large, file);
      /* Has to go before remove_home, whose rmdir fails on a home that still holds a file. */
      unlink(file);
    }
  }
  remove_home();
  fclose(out);
  return 0;
}
