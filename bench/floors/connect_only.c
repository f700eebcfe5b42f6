/* Floor (a): the least a relay must do to start and stop. Locates, checks and connects the hub
 * the way the relay does, then reads standard input to its end and exits 0. Nothing is relayed.
 *
 * The relay binds its checks to what it connects to: it opens the channel directory without
 * following a link, examines it on the descriptor, examines the socket by its name in that
 * directory and connects to that name from inside it. This floor makes the same system calls,
 * so that the relay's start-up is measured against a floor that does the same safe work, not
 * against a cheaper path-based one. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "hub_path.h"

#ifdef O_PATH
#define DIR_ACCESS O_PATH
#else
#define DIR_ACCESS O_RDONLY
#endif
#define DIR_FLAGS (DIR_ACCESS | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)

static const char SOCKET_NAME[] = "hub.sock";

/* Starts connecting fd to SOCKET_NAME inside dir, and comes back to the working directory. */
static int connect_in(int dir, int fd) {
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  memcpy(addr.sun_path, SOCKET_NAME, sizeof SOCKET_NAME);
  int here = open(".", DIR_FLAGS);
  if (here < 0) return -1;
  if (fchdir(dir) != 0) {
    close(here);
    return -1;
  }
  int rc = connect(fd, (struct sockaddr *)&addr, (socklen_t)(offsetof(struct sockaddr_un, sun_path) + sizeof SOCKET_NAME));
  int err = errno;
  int back = fchdir(here);
  close(here);
  if (back != 0) return -1;
  errno = err;
  return rc;
}

static int connect_checked_hub(void) {
  const char *home = getenv("HOME");
  if (home == NULL || *home == '\0') return -1;
  char dir_path[256];
  int n = snprintf(dir_path, sizeof dir_path, "%s/Library/Application Support/Halvora/channel", home);
  if (n < 0 || (size_t)n >= sizeof dir_path || (size_t)n + 1 + strlen(SOCKET_NAME) > 103) return -1;

  uid_t uid = getuid();
  int dir = open(dir_path, DIR_FLAGS);
  if (dir < 0) return -1;
  struct stat st;
  int fd = -1;
  if (fstat(dir, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != uid || (st.st_mode & 077) != 0) goto fail;
  if (fstatat(dir, SOCKET_NAME, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid != uid)
    goto fail;

  fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || fcntl(fd, F_SETFL, O_NONBLOCK) != 0) goto fail;
  if (connect_in(dir, fd) != 0 && floor_finish_connect(fd) != 0) goto fail;
  close(dir);
  return fd;
fail:
  if (fd >= 0) close(fd);
  close(dir);
  return -1;
}

int main(void) {
  floor_ignore_sigpipe();
  int hub = connect_checked_hub();
  if (hub < 0) return 1;
  char buf[4096];
  for (;;) {
    ssize_t n = read(0, buf, sizeof buf);
    if (n <= 0) return 0;
  }
}
