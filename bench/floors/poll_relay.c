/* Floor (c): the same relaying in one thread with poll() and coalesced writes. Every frame
 * of a standard-input read becomes a line in one send buffer, every line of a hub read a
 * frame in one write buffer; each buffer is written with as few calls as the peer allows.
 * Nothing is parsed or validated. The distance between this floor and the same-design floor
 * is what the thread hand-offs and the one-message-at-a-time discipline cost. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "hub_path.h"

enum { MAX_MESSAGE_LEN = 4096, BLOCK = 65536 };

struct buffer {
  char *data;
  size_t len, off, cap;
};

static char stdin_buf[BLOCK + 4 + MAX_MESSAGE_LEN];
static size_t stdin_len;
static char hub_buf[BLOCK + MAX_MESSAGE_LEN];
static size_t hub_len;
static struct buffer to_hub, to_browser;

static size_t pending(const struct buffer *b) { return b->len - b->off; }

static void compact(struct buffer *b) {
  if (b->off == 0) return;
  memmove(b->data, b->data + b->off, pending(b));
  b->len -= b->off;
  b->off = 0;
}

/* Writes what the descriptor takes now; exits 0 on a failed write, as the relay does. */
static void drain(struct buffer *b, int fd, int is_socket) {
  while (pending(b) > 0) {
    ssize_t n = is_socket ? send(fd, b->data + b->off, pending(b), MSG_NOSIGNAL)
                          : write(fd, b->data + b->off, pending(b));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    if (n <= 0) exit(0);
    b->off += (size_t)n;
  }
  b->len = b->off = 0;
}

static void frames_to_lines(void) {
  size_t pos = 0;
  compact(&to_hub);
  while (stdin_len - pos >= 4) {
    uint32_t len;
    memcpy(&len, stdin_buf + pos, 4);
    if (len == 0 || len > MAX_MESSAGE_LEN) exit(1);
    if (stdin_len - pos - 4 < len) break;
    memcpy(to_hub.data + to_hub.len, stdin_buf + pos + 4, len);
    to_hub.len += len;
    to_hub.data[to_hub.len++] = '\n';
    pos += 4 + len;
  }
  stdin_len -= pos;
  memmove(stdin_buf, stdin_buf + pos, stdin_len);
}

static void lines_to_frames(void) {
  size_t pos = 0;
  compact(&to_browser);
  for (;;) {
    char *nl = memchr(hub_buf + pos, '\n', hub_len - pos);
    if (nl == NULL) break;
    size_t len = (size_t)(nl - (hub_buf + pos));
    if (len == 0 || len > MAX_MESSAGE_LEN) exit(1);
    uint32_t len32 = (uint32_t)len;
    memcpy(to_browser.data + to_browser.len, &len32, 4);
    memcpy(to_browser.data + to_browser.len + 4, hub_buf + pos, len);
    to_browser.len += 4 + len;
    pos += len + 1;
  }
  hub_len -= pos;
  if (hub_len > MAX_MESSAGE_LEN) exit(1);
  memmove(hub_buf, hub_buf + pos, hub_len);
}

int main(void) {
  floor_ignore_sigpipe();
  int hub = floor_connect_hub();
  if (hub < 0) return 1;
  if (fcntl(0, F_SETFL, fcntl(0, F_GETFL) | O_NONBLOCK) != 0 ||
      fcntl(1, F_SETFL, fcntl(1, F_GETFL) | O_NONBLOCK) != 0)
    return 1;
  /* A read adds at most one block of lines (no longer than the frames) or of frames (at most
   * 2.5 times the lines, for one-byte lines); reading stops while a block is pending. */
  to_hub.cap = 2 * BLOCK + 4 + MAX_MESSAGE_LEN;
  to_browser.cap = 4 * BLOCK + 3 * MAX_MESSAGE_LEN;
  to_hub.data = malloc(to_hub.cap);
  to_browser.data = malloc(to_browser.cap);
  if (to_hub.data == NULL || to_browser.data == NULL) return 1;

  int stdin_open = 1, hub_open = 1;
  for (;;) {
    if (!stdin_open && pending(&to_hub) == 0) return 0;
    if (!hub_open && pending(&to_browser) == 0) return 0;
    struct pollfd p[3] = {
        {.fd = stdin_open && pending(&to_hub) < BLOCK ? 0 : -1, .events = POLLIN},
        {.fd = hub,
         .events = (short)((hub_open && pending(&to_browser) < BLOCK ? POLLIN : 0) |
                           (pending(&to_hub) ? POLLOUT : 0))},
        {.fd = pending(&to_browser) ? 1 : -1, .events = POLLOUT},
    };
    if (poll(p, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    if (p[0].revents) {
      ssize_t n = read(0, stdin_buf + stdin_len, BLOCK);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) n = -2;
      if (n == 0 || n == -1) stdin_open = 0;
      if (n > 0) {
        stdin_len += (size_t)n;
        frames_to_lines();
      }
    }
    if (p[1].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = recv(hub, hub_buf + hub_len, BLOCK, 0);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) n = -2;
      if (n == 0 || n == -1) hub_open = 0;
      if (n > 0) {
        hub_len += (size_t)n;
        lines_to_frames();
      }
    }
    drain(&to_hub, hub, 1);
    drain(&to_browser, 1, 0);
  }
}
