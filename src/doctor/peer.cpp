/*
 * Asks the kernel who holds the other end of a socket: one call gives uid and pid on Linux, while
 * elsewhere the uid comes first.
 */
#include "doctor/peer.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>

namespace halvora {

PeerIdentity peer_identity(int fd) {
  PeerIdentity peer;
#if defined(__linux__)
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
    peer.error = errno;
    return peer;
  }
  peer.known = true;
  peer.uid = credentials.uid;
  peer.pid = credentials.pid;
#else
  uid_t uid = 0;
  gid_t gid = 0;
  if (::getpeereid(fd, &uid, &gid) != 0) {
    peer.error = errno;
    return peer;
  }
  peer.known = true;
  peer.uid = uid;
#if defined(LOCAL_PEERPID)
  pid_t pid = 0;
  socklen_t length = sizeof pid;
  // A failure here only leaves pid unset; known stays true because the uid was obtained.
  if (::getsockopt(fd, SOL_LOCAL, LOCAL_PEERPID, &pid, &length) == 0) peer.pid = pid;
#endif
#endif
  return peer;
}

}  // namespace halvora
