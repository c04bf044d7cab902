/*
 * Keeps the program to one copy per user and lets a later copy bring the first one's window
 * forward. acquire_single_instance tries a file lock; a copy that finds it held can call
 * raise_existing_window, which connects to a Unix socket and sends one short request. The holder
 * runs RaiseServer, whose thread waits on that socket and on a pipe: a valid request runs the
 * callback, and a byte in the pipe, written by the destructor, ends the thread. Both sides get the
 * socket's address from raise_socket_address, so they meet at the same path.
 */
#include "platform/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/thread.hpp"

namespace corvane {
namespace {

const log::Target kLog{"corvane"};
constexpr char kRaiseRequest[] = "raise\n";

// Fails when there is no runtime folder, or when the path and its NUL do not fit into sun_path.
Result<sockaddr_un> raise_socket_address() {
  auto dir = runtime_dir();
  if (!dir) return std::unexpected(std::move(dir.error()));
  const std::string path = (*dir / "raise.sock").string();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof(address.sun_path)) return fail("socket path too long: {}", path);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

}  // namespace

bool acquire_single_instance() {
  bool another = false;
  if (auto dir = runtime_dir()) {
    // Never closed: the lock lives as long as the process and goes with it.
    const int fd = ::open((*dir / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    // LOCK_NB makes a held lock show at once as EWOULDBLOCK instead of waiting for the other copy
    // to end.
    if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) another = true;
  }
  kLog.info("singleton: another_instance_running={}", another);
  return another;
}

void raise_existing_window() {
  auto address = raise_socket_address();
  bool raised = false;
  if (address) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) == 0) {
        // The size leaves out the array's NUL, so six bytes go out. MSG_NOSIGNAL turns a
        // connection closed by the other side into an error instead of a SIGPIPE. Success means
        // the bytes were sent, not that the window has moved.
        raised = ::send(fd, kRaiseRequest, sizeof(kRaiseRequest) - 1, MSG_NOSIGNAL) > 0;
      }
      ::close(fd);
    }
  }
  if (!raised) kLog.info("another instance is running but its window isn't findable yet");
}

struct RaiseServer::Impl {
  int listen_fd = -1;
  int wake_pipe[2] = {-1, -1};
  std::thread thread;
  std::string path;
};

Result<std::unique_ptr<RaiseServer>> RaiseServer::start(std::function<void()> on_raise) {
  auto address = raise_socket_address();
  if (!address) return std::unexpected(std::move(address.error()));
  auto impl = std::make_unique<Impl>();
  // Kept so that the destructor can remove the socket file.
  impl->path = address->sun_path;
  // Only the holder of the instance lock serves, so a leftover socket file is stale.
  ::unlink(impl->path.c_str());
  impl->listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (impl->listen_fd < 0) return std::unexpected(errno_error("raise socket"));
  if (::bind(impl->listen_fd, reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) != 0 ||
      ::listen(impl->listen_fd, 4) != 0) {
    // The error is taken before the close, which may overwrite errno.
    auto error = errno_error(fmt::format("listening on {}", impl->path));
    ::close(impl->listen_fd);
    return std::unexpected(std::move(error));
  }
  ::chmod(impl->path.c_str(), 0600);
  if (::pipe2(impl->wake_pipe, O_CLOEXEC) != 0) return std::unexpected(errno_error("raise pipe"));

  // The thread gets copies of the two descriptors and never touches Impl, which is moved into the
  // server object after the thread has started.
  const int listen_fd = impl->listen_fd;
  const int wake_fd = impl->wake_pipe[0];
  auto thread = spawn_thread("corvane-raise", [listen_fd, wake_fd, on_raise = std::move(on_raise)] {
    for (;;) {
      pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // The pipe is looked at first, so a stop wins over a client that is waiting as well.
      if (fds[1].revents != 0) return;
      const int client = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      ucred peer{};
      socklen_t length = sizeof(peer);
      // The kernel supplies the peer's user id, so the client cannot choose it.
      const bool same_user =
          ::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && peer.uid == ::geteuid();
      char buffer[16] = {};
      // Clients are served one at a time; a silent one holds up the next, and the destructor, for
      // a second at most.
      timeval timeout{1, 0};
      ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
      const ssize_t n = ::recv(client, buffer, sizeof(buffer) - 1, 0);
      ::close(client);
      // The whole request must arrive in one read and match exactly: "raise" without its line
      // break, or with more text behind it, is ignored.
      if (same_user && n > 0 && std::string_view(buffer, static_cast<std::size_t>(n)) == kRaiseRequest) on_raise();
    }
  });
  if (!thread) return std::unexpected(std::move(thread.error()));
  impl->thread = std::move(*thread);
  return std::unique_ptr<RaiseServer>(new RaiseServer(std::move(impl)));
}

RaiseServer::RaiseServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Wakes the thread and waits for it, including a callback still running, so `on_raise` must not
// destroy the server: the thread would be joining itself.
RaiseServer::~RaiseServer() {
  (void)!::write(impl_->wake_pipe[1], "x", 1);
  // The descriptors are closed only after the join, because the thread polls them until it ends.
  if (impl_->thread.joinable()) impl_->thread.join();
  ::close(impl_->listen_fd);
  ::close(impl_->wake_pipe[0]);
  ::close(impl_->wake_pipe[1]);
  ::unlink(impl_->path.c_str());
}

}  // namespace corvane
