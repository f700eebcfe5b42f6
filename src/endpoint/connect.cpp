#include "endpoint/connect.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "endpoint/descriptor.h"

namespace halvora {

namespace {

ConnectAttempt failed(ConnectFailure failure, int error) {
  ConnectAttempt attempt;
  attempt.failure = failure;
  attempt.error = error;
  return attempt;
}

// Systems whose address starts with a length byte get 0 there, as the zero fill already gives;
// setting it by name keeps that explicit where the field exists.
template <typename Address>
void clear_length_byte(Address& address) {
  if constexpr (requires { address.sun_len; }) address.sun_len = 0;
}

// Prepares a fresh socket: no signal on a write to a vanished peer where the socket can say so
// (elsewhere every send passes MSG_NOSIGNAL), non-blocking, closed on exec.
ConnectFailure prepare_socket(int fd) {
#ifdef SO_NOSIGPIPE
  const int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on) != 0) {
    return ConnectFailure::NoSigpipe;
  }
#endif
  if (::fcntl(fd, F_SETFL, O_NONBLOCK) != 0) return ConnectFailure::NonBlocking;
  if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return ConnectFailure::CloseOnExec;
  return ConnectFailure::None;
}

// Starts connecting `fd` to `address`, a name in the directory `directory`. No system has a
// connectat, so the process works in that directory for the call. The working directory
// belongs to the whole process, so this is safe only while no other thread runs: the relay
// connects before it starts any (its standard-stream threads come with the browser channel,
// opened only once the hub is connected), and the doctor has none.
//
// With `After::stay` the process stays there: nothing the relay does afterwards resolves a
// relative path, and so connecting needs nothing of the directory it was started in, which the
// browser chose and which the relay may be unable to open, or even to enter. With
// `After::go_back` the process returns to where it was, and the attempt fails if it cannot
// (the doctor's case: its caller may go on to resolve relative paths).
ConnectFailure connect_in(int directory, const HubAddress& address, int fd, After after,
                          int& error) {
  OwnedFd here;
  if (after == After::go_back) {
    here = open_directory(AT_FDCWD, ".");
    if (!here.valid()) {
      error = errno;
      return ConnectFailure::WorkingDirectory;
    }
  }
  if (::fchdir(directory) != 0) {
    error = errno;
    return ConnectFailure::WorkingDirectory;
  }
  const int connected =
      ::connect(fd, reinterpret_cast<const sockaddr*>(&address.address), address.length);
  const int connect_error = errno;
  if (after == After::go_back && ::fchdir(here.get()) != 0) {
    error = errno;
    return ConnectFailure::WorkingDirectory;
  }
  if (connected != 0 && connect_error != EINPROGRESS) {
    error = connect_error;
    return ConnectFailure::Connect;
  }
  return ConnectFailure::None;
}

}  // namespace

ConnectFailure address_problem(std::string_view path) {
  if (path.empty()) return ConnectFailure::PathEmpty;
  if (path.find('\0') != std::string_view::npos) return ConnectFailure::PathHasNul;
  if (path.size() > MAX_SOCKET_PATH_LEN) return ConnectFailure::PathTooLong;
  return ConnectFailure::None;
}

HubAddress hub_address(std::string_view path) {
  HubAddress result{};
  std::memset(&result.address, 0, sizeof result.address);
  clear_length_byte(result.address);
  result.address.sun_family = AF_UNIX;
  std::memcpy(result.address.sun_path, path.data(), path.size());
  result.length = static_cast<socklen_t>(path.size() + 3);
  return result;
}

boost::asio::awaitable<ConnectAttempt> connect_hub_detailed(const CheckedSocket& checked,
                                                           After after) {
  // The whole path keeps the limit it would have as the address, so that where a socket may
  // lie does not depend on how it is reached.
  ConnectFailure problem = address_problem(checked.path);
  if (problem == ConnectFailure::None) problem = address_problem(checked.name);
  if (problem != ConnectFailure::None) co_return failed(problem, 0);
  const HubAddress address = hub_address(checked.name);

  OwnedFd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
  if (fd.get() < 0) co_return failed(ConnectFailure::CreateSocket, errno);
  problem = prepare_socket(fd.get());
  if (problem != ConnectFailure::None) co_return failed(problem, errno);
  int error = 0;
  problem = connect_in(checked.directory.get(), address, fd.get(), after, error);
  if (problem != ConnectFailure::None) co_return failed(problem, error);

  HubSocket socket(co_await boost::asio::this_coro::executor);
  boost::system::error_code registered;
  socket.assign(boost::asio::local::stream_protocol(), fd.get(), registered);
  if (registered) co_return failed(ConnectFailure::Register, registered.value());
  fd.release();  // the socket owns it now and closes it on every later failure

  auto [waited] = co_await socket.async_wait(HubSocket::wait_write,
                                             boost::asio::as_tuple(boost::asio::use_awaitable));
  if (waited) co_return failed(ConnectFailure::Wait, waited.value());

  int pending = 0;
  socklen_t pending_len = sizeof pending;
  if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_ERROR, &pending, &pending_len) != 0) {
    co_return failed(ConnectFailure::ReadSocketError, errno);
  }
  if (pending != 0) co_return failed(ConnectFailure::SocketError, pending);

  ConnectAttempt attempt;
  attempt.socket.emplace(std::move(socket));
  co_return attempt;
}

boost::asio::awaitable<std::optional<HubSocket>> connect_hub(const CheckedSocket& socket) {
  ConnectAttempt attempt = co_await connect_hub_detailed(socket, After::stay);
  co_return std::move(attempt.socket);
}

}  // namespace halvora
