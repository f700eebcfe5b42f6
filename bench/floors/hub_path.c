/*
 * Finds the hub socket under HOME, checks its directory and then the socket by path, and connects
 * a non-blocking stream socket to it. The floor programs share this start-up. A failure at any
 * step gives -1, and a descriptor already opened is closed first.
 */
#define _GNU_SOURCE
#include "hub_path.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

/* Uses lstat, so a symbolic link fails the type comparison instead of being followed. */
static int owned(const char *path, mode_t type, uid_t uid, int private_dir) {
  struct stat st;
  if (lstat(path, &st) != 0) return 0;
  if ((st.st_mode & S_IFMT) != type || st.st_uid != uid) return 0;
  return !private_dir || (st.st_mode & 077) == 0;
}

/* Reads the errno that connect left, so call it straight after the failed connect. */
int floor_finish_connect(int fd) {
  if (errno != EINPROGRESS && errno != EAGAIN) return -1;
  struct pollfd p = {.fd = fd, .events = POLLOUT};
  if (poll(&p, 1, -1) != 1) return -1;
  int err = 0;
  socklen_t el = sizeof err;
  return getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el) != 0 || err != 0 ? -1 : 0;
}

int floor_connect_hub(void) {
  const char *home = getenv("HOME");
  if (home == NULL || *home == '\0') return -1;
  char dir[256];
  char path[300];
  if (snprintf(dir, sizeof dir, "%s/Library/Application Support/Halvora/channel", home) >= (int)sizeof dir)
    return -1;
  snprintf(path, sizeof path, "%s/hub.sock", dir);
  uid_t uid = getuid();
  if (!owned(dir, S_IFDIR, uid, 1) || !owned(path, S_IFSOCK, uid, 0)) return -1;

  struct sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  size_t len = strlen(path);
  /* Strictly shorter, because the terminating zero from memset is counted in the address length
     below. */
  if (len >= sizeof addr.sun_path) return -1;
  memcpy(addr.sun_path, path, len);

  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (fcntl(fd, F_SETFL, O_NONBLOCK) != 0) goto fail;
  if (connect(fd, (struct sockaddr *)&addr, (socklen_t)(offsetof(struct sockaddr_un, sun_path) + len + 1)) != 0 &&
      floor_finish_connect(fd) != 0)
    goto fail;
  return fd;
fail:
  close(fd);
  return -1;
}

void floor_ignore_sigpipe(void) { signal(SIGPIPE, SIG_IGN); }
