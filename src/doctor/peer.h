// Who is at the other end of a connected Unix-domain socket. The relay never asks (the checks of
// the socket's directory decide whom it talks to); the doctor shows it so that a user can see
// which process holds the hub's socket.
#pragma once

#include <sys/types.h>

#include <optional>

namespace halvora {

struct PeerIdentity {
  bool known = false;  // the system told the uid
  uid_t uid = 0;
  std::optional<pid_t> pid;  // where the system tells it
  int error = 0;             // errno when it did not
};

// The one place that asks the system for a peer's credentials: SO_PEERCRED on Linux,
// getpeereid (and LOCAL_PEERPID on macOS) elsewhere.
PeerIdentity peer_identity(int fd);

}  // namespace halvora
