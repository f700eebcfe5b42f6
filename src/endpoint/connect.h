// Opening the Unix-domain stream connection to the hub, in the directory its checks examined.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "endpoint/checks.h"

namespace halvora {

using HubSocket = boost::asio::local::stream_protocol::socket;

// The longest socket path that can be connected, in bytes before the terminating NUL. The same
// on every system, though some have room for more.
inline constexpr std::size_t MAX_SOCKET_PATH_LEN = 103;

// The step at which a connection attempt stopped.
enum class ConnectFailure {
  None,
  PathEmpty,       // names no file (on some systems it would name an abstract socket)
  PathHasNul,
  PathTooLong,     // MAX_SOCKET_PATH_LEN exceeded
  CreateSocket,    // socket
  NoSigpipe,       // setsockopt SO_NOSIGPIPE, where the system has it
  NonBlocking,     // fcntl F_SETFL
  CloseOnExec,     // fcntl F_SETFD
  // The working directory could not be changed to the socket's directory, or (when asked to
  // go back) kept or restored.
  WorkingDirectory,
  Connect,         // connect, with anything but EINPROGRESS
  Register,        // the runtime refused the descriptor
  Wait,            // the wait for writability ended with an error
  ReadSocketError, // getsockopt SO_ERROR failed
  SocketError,     // SO_ERROR was not 0: the connection was refused or broke
};

// Why `path` cannot be an address (None when it can); no system call is made.
ConnectFailure address_problem(std::string_view path);

struct HubAddress {
  sockaddr_un address;
  socklen_t length;  // the path length plus 3: the family bytes, the path and its NUL
};

// The address for a path that `address_problem` accepts: path bytes, a NUL, zero fill. The
// relay connects to the socket's name within its directory.
HubAddress hub_address(std::string_view path);

struct ConnectAttempt {
  std::optional<HubSocket> socket;  // present only when connected
  ConnectFailure failure = ConnectFailure::None;
  int error = 0;  // errno, SO_ERROR or the runtime's error value of the failed step
};

// Where the process works once the attempt has been made: connect is called in the socket's
// directory, since only the socket's name is handed to it.
enum class After {
  stay,     // in the socket's directory, whatever the outcome
  go_back,  // where it was before; the attempt fails if it cannot open or return there
};

// The whole attempt, with the step that failed. The descriptor is closed on every failure.
// `socket` must outlive the attempt (the coroutine starts when awaited). The whole path must be
// one that could be connected (at most MAX_SOCKET_PATH_LEN bytes), though only the name is
// handed to connect.
boost::asio::awaitable<ConnectAttempt> connect_hub_detailed(const CheckedSocket& socket,
                                                           After after = After::go_back);

// Connects a non-blocking socket to the checked socket on the current coroutine's executor,
// waiting without a time limit for the attempt to complete. Nothing on any failure. The
// process stays in the socket's directory: the working directory it had, which it need not be
// able to open, plays no part.
boost::asio::awaitable<std::optional<HubSocket>> connect_hub(const CheckedSocket& socket);

}  // namespace halvora
