/*
 * Runs one background thread that accepts a Unix socket connection per arming, moves lines over it
 * and records times, CPU use and line counts. hub_start must succeed first; hub_arm then clears
 * the shared result and raises a counter, and hub_main picks up the mode, accepts and hands the
 * socket to serve. Callers read the result under the same mutex the thread writes it under. Let
 * one arming finish before the next, because arming clears the result the thread may still be
 * filling.
 */
#define _GNU_SOURCE
#include "hub.h"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include "messages.h"

enum { READ_SIZE = 256 * 1024, SOURCE_BLOCK_LINES = 512 };

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
static int listen_fd = -1;
/* An arming is pending or running while these differ; when they are equal the hub thread is idle.
   Only equality is tested, so the counters may wrap. */
static unsigned armed, served;
static int cancelled;
static enum hub_mode mode;
static long count;
static struct hub_result result;

static const char offer_line[] = BENCH_OFFER "\n";
static char *source_block;
static char read_buf[READ_SIZE];

double bench_now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

static double thread_cpu(void) {
  struct timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

/* A line cut off at the end of a read is not counted until its newline arrives, so the counts of
   successive reads add up wherever the reads split. */
static long count_lines(const char *p, size_t n) {
  long lines = 0;
  for (const char *end = p + n; (p = memchr(p, '\n', (size_t)(end - p))) != NULL; ++p) ++lines;
  return lines;
}

/* Loops because send may take only part of the data. MSG_NOSIGNAL turns a closed peer into an
   error return instead of a SIGPIPE, which by default ends the process. */
static int send_all(int fd, const char *p, size_t n) {
  while (n > 0) {
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return -1;
    p += w;
    n -= (size_t)w;
  }
  return 0;
}

static void publish(long lines) {
  pthread_mutex_lock(&lock);
  result.lines = lines;
  pthread_mutex_unlock(&lock);
}

/* Reads until the peer closes (or the receive timeout, the backstop for a stuck peer). */
static void serve(int fd, enum hub_mode m, long want) {
  long lines = 0;
  double cpu0 = 0;
  if (m == HUB_SOURCE) {
    const size_t line_len = sizeof offer_line - 1;
    pthread_mutex_lock(&lock);
    result.t_start = bench_now();
    pthread_mutex_unlock(&lock);
    cpu0 = thread_cpu();
    while (lines < want) {
      long k = want - lines < SOURCE_BLOCK_LINES ? want - lines : SOURCE_BLOCK_LINES;
      if (send_all(fd, source_block, (size_t)k * line_len) != 0) break;
      lines += k;
    }
    double t = bench_now(), cpu = thread_cpu() - cpu0;
    pthread_mutex_lock(&lock);
    result.t_done = t;
    result.cpu = cpu;
    result.lines = lines;
    pthread_mutex_unlock(&lock);
  }
  int reached = 0;
  for (;;) {
    ssize_t n = recv(fd, read_buf, READ_SIZE, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    /* Once it has sent its lines, the source only drains input to notice the peer's close; the
       count stays the number sent. */
    if (m == HUB_SOURCE) continue;
    if (m == HUB_SINK && lines == 0 && !reached) {
      double t = bench_now();
      cpu0 = thread_cpu();
      pthread_mutex_lock(&lock);
      result.t_start = t;
      pthread_mutex_unlock(&lock);
    }
    long k = count_lines(read_buf, (size_t)n);
    lines += k;
    if (m == HUB_ECHO) {
      /* One offer goes out per newline just counted, in blocks: 1200 lines make sends of 512, 512
         and 176. */
      for (long i = 0; i < k; i += SOURCE_BLOCK_LINES) {
        long b = k - i < SOURCE_BLOCK_LINES ? k - i : SOURCE_BLOCK_LINES;
        if (send_all(fd, source_block, (size_t)b * (sizeof offer_line - 1)) != 0) return;
      }
    }
    if (m == HUB_SINK && !reached && lines >= want) {
      reached = 1;
      double t = bench_now(), cpu = thread_cpu() - cpu0;
      pthread_mutex_lock(&lock);
      result.t_done = t;
      result.cpu = cpu;
      pthread_mutex_unlock(&lock);
    }
    /* Echo publishes here only when the total is a multiple of 1024, which saves locking on most
       replies but lets a snapshot lag behind. */
    if (m != HUB_ECHO || (lines & 1023) == 0) publish(lines);
  }
  publish(lines);
}

static void *hub_main(void *unused) {
  (void)unused;
  for (;;) {
    pthread_mutex_lock(&lock);
    while (armed == served) pthread_cond_wait(&changed, &lock);
    /* Remembered so that an arming made meanwhile stays pending: served is later set to this
       value, not to armed. */
    unsigned gen = armed;
    enum hub_mode m = mode;
    long want = count;
    pthread_mutex_unlock(&lock);

    int fd = -1;
    for (;;) {
      struct pollfd p = {.fd = listen_fd, .events = POLLIN};
      /* The 20 ms timeout bounds how long a cancel or a new arming goes unnoticed, since neither
         wakes poll. */
      if (poll(&p, 1, 20) == 1) {
        fd = accept4(listen_fd, NULL, NULL, SOCK_CLOEXEC);
        if (fd >= 0) break;
      }
      pthread_mutex_lock(&lock);
      int stop = cancelled || armed != gen;
      pthread_mutex_unlock(&lock);
      if (stop) {
        /* Drop connections left in the backlog by a relay that was given up on. */
        while (poll(&p, 1, 0) == 1) {
          int stale = accept4(listen_fd, NULL, NULL, SOCK_CLOEXEC);
          if (stale < 0) break;
          close(stale);
        }
        break;
      }
    }
    if (fd >= 0) {
      double t = bench_now();
      pthread_mutex_lock(&lock);
      result.accepted = 1;
      result.t_accept = t;
      pthread_cond_broadcast(&changed);
      pthread_mutex_unlock(&lock);
      struct timeval backstop = {.tv_sec = 600};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &backstop, sizeof backstop);
      setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &backstop, sizeof backstop);
      serve(fd, m, want);
      close(fd);
    }
    pthread_mutex_lock(&lock);
    /* Set even when no connection came, so that hub_wait_accepted wakes up and returns 0 instead
       of sleeping until its deadline. */
    result.finished = 1;
    served = gen;
    pthread_cond_broadcast(&changed);
    pthread_mutex_unlock(&lock);
  }
  return NULL;
}

int hub_start(const char *socket_path) {
  const size_t line_len = sizeof offer_line - 1;
  source_block = malloc(line_len * SOURCE_BLOCK_LINES);
  if (source_block == NULL) return -1;
  for (int i = 0; i < SOURCE_BLOCK_LINES; ++i) memcpy(source_block + (size_t)i * line_len, offer_line, line_len);

  struct sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (strlen(socket_path) >= sizeof addr.sun_path) return -1;
  strcpy(addr.sun_path, socket_path);
  listen_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd < 0) return -1;
  /* bind fails if the path exists, so a socket file left by an earlier run must go first. */
  unlink(socket_path);
  if (bind(listen_fd, (struct sockaddr *)&addr, sizeof addr) != 0 || listen(listen_fd, 16) != 0) return -1;
  pthread_t thread;
  return pthread_create(&thread, NULL, hub_main, NULL) == 0 ? 0 : -1;
}

void hub_arm(enum hub_mode m, long n) {
  pthread_mutex_lock(&lock);
  memset(&result, 0, sizeof result);
  mode = m;
  count = n;
  cancelled = 0;
  ++armed;
  pthread_cond_broadcast(&changed);
  pthread_mutex_unlock(&lock);
}

static void deadline_to_timespec(double deadline, struct timespec *ts) {
  /* Condition variables wait on CLOCK_REALTIME; convert the remaining monotonic time. */
  double left = deadline - bench_now();
  if (left < 0) left = 0;
  clock_gettime(CLOCK_REALTIME, ts);
  double t = (double)ts->tv_sec + (double)ts->tv_nsec * 1e-9 + left;
  /* Truncation gives the whole seconds and the rest becomes nanoseconds: 100.25 gives 100 and
     250000000. */
  ts->tv_sec = (time_t)t;
  ts->tv_nsec = (long)((t - (double)ts->tv_sec) * 1e9);
}

int hub_wait_accepted(double deadline) {
  struct timespec ts;
  deadline_to_timespec(deadline, &ts);
  pthread_mutex_lock(&lock);
  while (!result.accepted && !result.finished)
    if (pthread_cond_timedwait(&changed, &lock, &ts) == ETIMEDOUT) break;
  int accepted = result.accepted;
  pthread_mutex_unlock(&lock);
  return accepted;
}

int hub_wait_finished(double deadline, struct hub_result *out) {
  struct timespec ts;
  deadline_to_timespec(deadline, &ts);
  pthread_mutex_lock(&lock);
  while (served != armed)
    if (pthread_cond_timedwait(&changed, &lock, &ts) == ETIMEDOUT) break;
  /* Decided before the extra 10 seconds below, so the return value is 0 even if cancelling then
     ends the arming; out is filled either way. */
  int finished = served == armed;
  if (!finished) {
    /* Stop waiting for a connection that never came; a served connection ends when the
     * caller kills its relay. */
    cancelled = 1;
    deadline_to_timespec(bench_now() + 10, &ts);
    while (served != armed)
      if (pthread_cond_timedwait(&changed, &lock, &ts) == ETIMEDOUT) break;
  }
  if (out) *out = result;
  pthread_mutex_unlock(&lock);
  return finished;
}

/* Needs no broadcast, because the hub thread checks the flag in its poll loop. A connection
   already accepted is not affected, and the next hub_arm clears the flag. */
void hub_cancel(void) {
  pthread_mutex_lock(&lock);
  cancelled = 1;
  pthread_mutex_unlock(&lock);
}

void hub_snapshot(struct hub_result *out) {
  pthread_mutex_lock(&lock);
  *out = result;
  pthread_mutex_unlock(&lock);
}
