/* Floor (b): the relay's design without its JSON work. One loop thread owns the hub socket and
 * both directions; a reader thread reads standard input ahead in blocks; a writer thread makes
 * the standard-output writes, handed one frame at a time. Browser frames become hub lines (the
 * payload and a line feed, one send per line); hub lines become frames (one write per frame,
 * the next line only after the writer reported the previous frame done). Nothing is parsed,
 * validated or coalesced, so the distance to the relay is the cost of its message work. */
#define _GNU_SOURCE
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "hub_path.h"

enum { MAX_MESSAGE_LEN = 4096, HUB_READ_CHUNK = 2048, READ_BLOCK = 65536 };

static int hub;
static int wake_fd; /* eventfd: the reader and the writer wake the loop thread through it */
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;

/* ---- standard input, read ahead by the reader thread into two alternating blocks ---- */
struct block {
  char data[READ_BLOCK];
  ssize_t len; /* 0: end of input, -1: error */
  int full;
};
static struct block blocks[2];
static pthread_cond_t block_freed = PTHREAD_COND_INITIALIZER;

static void wake_loop(void) {
  uint64_t one = 1;
  while (write(wake_fd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

static void *reader_main(void *unused) {
  (void)unused;
  for (int i = 0;; i ^= 1) {
    pthread_mutex_lock(&lock);
    while (blocks[i].full) pthread_cond_wait(&block_freed, &lock);
    pthread_mutex_unlock(&lock);
    ssize_t n;
    do n = read(0, blocks[i].data, READ_BLOCK);
    while (n < 0 && errno == EINTR);
    pthread_mutex_lock(&lock);
    blocks[i].len = n < 0 ? -1 : n;
    blocks[i].full = 1;
    pthread_mutex_unlock(&lock);
    wake_loop();
    if (n <= 0) return NULL;
  }
}

/* ---- standard output, one frame per hand-off to the writer thread ---- */
static char frame_out[4 + MAX_MESSAGE_LEN];
static size_t frame_out_len;
static int write_job, write_done, write_failed;
static pthread_cond_t job_posted = PTHREAD_COND_INITIALIZER;

static void *writer_main(void *unused) {
  (void)unused;
  for (;;) {
    pthread_mutex_lock(&lock);
    while (!write_job) pthread_cond_wait(&job_posted, &lock);
    write_job = 0;
    pthread_mutex_unlock(&lock);
    int failed = 0;
    for (size_t off = 0; off < frame_out_len;) {
      ssize_t n = write(1, frame_out + off, frame_out_len - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        failed = 1;
        break;
      }
      off += (size_t)n;
    }
    pthread_mutex_lock(&lock);
    write_done = 1;
    write_failed = failed;
    pthread_mutex_unlock(&lock);
    wake_loop();
  }
  return NULL;
}

/* ---- browser to hub ---- */
static int cur_block;
static size_t block_pos;
static char frame_in[4 + MAX_MESSAGE_LEN + 1];
static size_t frame_have, frame_need = 4, line_len, line_sent;
static int sending, want_out;

static void browser_to_hub(void) {
  for (;;) {
    if (sending) {
      ssize_t n = send(hub, frame_in + 4 + line_sent, line_len - line_sent, MSG_NOSIGNAL);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        want_out = 1;
        return;
      }
      if (n <= 0) exit(0);
      line_sent += (size_t)n;
      if (line_sent < line_len) {
        want_out = 1;
        return;
      }
      want_out = sending = 0;
      frame_have = 0;
      frame_need = 4;
    }
    struct block *b = &blocks[cur_block];
    pthread_mutex_lock(&lock);
    int full = b->full;
    pthread_mutex_unlock(&lock);
    if (!full) return;
    if (b->len <= 0) exit(0);
    size_t take = (size_t)b->len - block_pos;
    if (take > frame_need - frame_have) take = frame_need - frame_have;
    memcpy(frame_in + frame_have, b->data + block_pos, take);
    frame_have += take;
    block_pos += take;
    if (block_pos == (size_t)b->len) {
      pthread_mutex_lock(&lock);
      b->full = 0;
      pthread_cond_signal(&block_freed);
      pthread_mutex_unlock(&lock);
      cur_block ^= 1;
      block_pos = 0;
    }
    if (frame_have < frame_need) continue;
    if (frame_need == 4) {
      uint32_t len;
      memcpy(&len, frame_in, 4);
      if (len == 0 || len > MAX_MESSAGE_LEN) exit(1);
      frame_need = 4 + len;
      continue;
    }
    frame_in[frame_need] = '\n';
    line_len = frame_need - 4 + 1;
    line_sent = 0;
    sending = 1;
  }
}

/* ---- hub to browser ---- */
static char hub_in[MAX_MESSAGE_LEN + HUB_READ_CHUNK];
static size_t hub_len, scan_pos;
static int writing, scanning, want_in;

static void hub_to_browser(int readable) {
  for (;;) {
    if (writing) {
      pthread_mutex_lock(&lock);
      int done = write_done, failed = write_failed;
      write_done = 0;
      pthread_mutex_unlock(&lock);
      if (!done) return;
      if (failed) exit(0);
      writing = 0;
    }
    if (scanning) {
      char *nl = memchr(hub_in + scan_pos, '\n', hub_len - scan_pos);
      if (nl == NULL) {
        hub_len -= scan_pos;
        memmove(hub_in, hub_in + scan_pos, hub_len);
        if (hub_len > MAX_MESSAGE_LEN) exit(1);
        scanning = 0;
        readable = 1; /* try the next read at once, as a reactor does */
        continue;
      }
      size_t len = (size_t)(nl - (hub_in + scan_pos));
      if (len == 0 || len > MAX_MESSAGE_LEN) exit(1);
      uint32_t len32 = (uint32_t)len;
      memcpy(frame_out, &len32, 4);
      memcpy(frame_out + 4, hub_in + scan_pos, len);
      frame_out_len = 4 + len;
      scan_pos += len + 1;
      writing = 1;
      pthread_mutex_lock(&lock);
      write_job = 1;
      pthread_cond_signal(&job_posted);
      pthread_mutex_unlock(&lock);
      return;
    }
    if (!readable) return;
    ssize_t n = recv(hub, hub_in + hub_len, HUB_READ_CHUNK, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      want_in = 1;
      return;
    }
    if (n <= 0) exit(0);
    want_in = 0;
    hub_len += (size_t)n;
    scan_pos = 0;
    scanning = 1;
  }
}

int main(void) {
  floor_ignore_sigpipe();
  hub = floor_connect_hub();
  if (hub < 0) return 1;
  wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  pthread_t reader, writer;
  if (wake_fd < 0 || pthread_create(&reader, NULL, reader_main, NULL) != 0 ||
      pthread_create(&writer, NULL, writer_main, NULL) != 0)
    return 1;
  want_in = 1;
  hub_to_browser(1);
  for (;;) {
    struct pollfd p[2] = {
        {.fd = hub, .events = (short)((want_in ? POLLIN : 0) | (want_out ? POLLOUT : 0))},
        {.fd = wake_fd, .events = POLLIN},
    };
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    if (p[1].revents & POLLIN) {
      uint64_t count;
      (void)!read(wake_fd, &count, sizeof count);
    }
    int hub_ready = p[0].revents != 0;
    browser_to_hub();
    hub_to_browser(hub_ready && want_in);
  }
}
