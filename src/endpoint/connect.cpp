#include "endpoint/connect.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace halvora {

namespace {

// Owns a descriptor until the runtime takes it over.
class OwnedFd {
 public:
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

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

boost::asio::awaitable<ConnectAttempt> connect_hub_detailed(std::string_view path) {
  if (const ConnectFailure problem = address_problem(path); problem != ConnectFailure::None) {
    co_return failed(problem, 0);
  }
  const HubAddress address = hub_address(path);

  OwnedFd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
  if (fd.get() < 0) co_return failed(ConnectFailure::CreateSocket, errno);
  if (const ConnectFailure problem = prepare_socket(fd.get()); problem != ConnectFailure::None) {
    co_return failed(problem, errno);
  }
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address.address), address.length) !=
          0 &&
      errno != EINPROGRESS) {
    co_return failed(ConnectFailure::Connect, errno);
  }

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

boost::asio::awaitable<std::optional<HubSocket>> connect_hub(std::string_view path) {
  ConnectAttempt attempt = co_await connect_hub_detailed(path);
  co_return std::move(attempt.socket);
}

}  // namespace halvora
