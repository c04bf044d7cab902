// The control device served over a Unix SOCK_SEQPACKET socket: one connection per open
// handle, one message per I/O control, replies when the driver completes the request,
// cancellation when the connection ends. Framing: corvane/driver_transport.h.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <map>

#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/thread.hpp"
#include "corvane/driver_transport.h"
#include "host.h"
#include "kernel/kx.h"

namespace corvane::host {
namespace {

// Carries I/O control requests from client processes to the driver and sends the results back.
// listen() binds the socket and starts an accept thread, which gives each accepted client its own
// Connection and its own thread in serve(). That thread opens the device, turns each message into
// an asynchronous request or a cancel, and closes the handle when the client goes. Replies leave
// from the completion callback, or through the connection's queue and writer thread when the
// socket would block. Replies may overtake one another, so the id pairs them with requests.
const log::Target kLog{"corvane::driver_host::server"};
// A program keeps a handful of requests waiting per handle; more is a misbehaving peer.
constexpr std::size_t kMaxOutstanding = 64;
constexpr std::size_t kMaxMessage = sizeof(DriverRequestHeader) + CORVANE_MSG_MAX_PAYLOAD;

}  // namespace

// Shared by the server's list, the serving thread, the writer and every pending completion
// callback, so it lives until the last of them lets go. The mutex guards replies, outstanding and
// closed.
struct ControlServer::Connection {
  int fd = -1;
  KxFile* file = nullptr;
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::vector<unsigned char>> replies;
  // Requests still with the driver, under the id the client chose; serve() adds them and the
  // completion callback removes them.
  std::map<std::uint32_t, KxIo> outstanding;
  bool closed = false;
};

Result<std::string> default_socket_path() {
  auto dir = runtime_dir();
  if (!dir) return std::unexpected(std::move(dir.error()));
  return (*dir / CORVANE_DRIVER_SOCKET_NAME).string();
}

ControlServer::~ControlServer() { stop(); }

Result<void> ControlServer::listen(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The terminating zero must fit too: with the 108 bytes Linux gives sun_path, the longest path
  // is 107 characters.
  if (path.size() >= sizeof address.sun_path) return fail("socket path too long: {}", path);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  std::filesystem::path folder = std::filesystem::path(path).parent_path();
  if (auto ok = ensure_private_dir(folder); !ok) return ok;
  fd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return std::unexpected(errno_error("socket"));
  // A socket file left by a host that is gone is replaced; a live one is not.
  struct stat st {};
  // lstat judges the entry itself, so a symbolic link is refused even when it points to a socket.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return fail("{} exists and is not a socket", path);
    int probe = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    bool live = ::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(probe);
    if (live) return fail("another driver host serves {}", path);
    ::unlink(path.c_str());
  }
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return std::unexpected(errno_error(fmt::format("binding {}", path)));
  }
  ::chmod(path.c_str(), 0600);
  // Clients can connect only from here on, so the chmod above comes before the first of them.
  if (::listen(fd_, 16) != 0) return std::unexpected(errno_error("listen"));
  // Set only once listening works: after a refusal because another host is live, stop() finds no
  // path and leaves that host's file alone.
  path_ = path;
  acceptor_ = std::thread([this] { accept_loop(); });
  return {};
}

void ControlServer::stop() {
  if (stopping_.exchange(true)) return;
  // The shutdown makes a blocked accept4 fail, which lets the join return. The descriptor is
  // closed only after that, so the accept thread can't use a number the system has given out
  // again.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  std::vector<std::shared_ptr<Connection>> connections;
  {
    std::lock_guard lock(mutex_);
    connections.swap(connections_);
  }
  for (auto& c : connections) ::shutdown(c->fd, SHUT_RDWR);
  // Each connection's thread closes its handle, which ends its waiting requests.
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (connections_.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!path_.empty()) ::unlink(path_.c_str());
}

void ControlServer::accept_loop() {
  set_current_thread_name("corvane-host-accept");
  while (!stopping_.load()) {
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      break;
    }
    ucred peer{};
    socklen_t length = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != ::geteuid()) {
      kLog.warn("refused a connection from uid {}", peer.uid);
      ::close(fd);
      continue;
    }
    // Bounds the writer's blocking send to 5 s; when it fails, the writer shuts the socket down,
    // which also ends the recv in serve().
    timeval timeout{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    auto connection = std::make_shared<Connection>();
    connection->fd = fd;
    {
      std::lock_guard lock(mutex_);
      // Listed before its thread starts, since serve() removes the entry at its end and one added
      // later would stay.
      connections_.push_back(connection);
    }
    std::thread([this, connection] { serve(connection); }).detach();
  }
}

void ControlServer::serve(std::shared_ptr<Connection> c) {
  set_current_thread_name("corvane-host-conn");
  NTSTATUS status = KxCreateFile(u"\\\\.\\Corvane", GENERIC_READ | GENERIC_WRITE, &c->file);
  std::thread writer;
  if (NT_SUCCESS(status)) {
    writer = std::thread([c] {
      std::unique_lock lock(c->mutex);
      for (;;) {
        c->wake.wait(lock, [&] { return !c->replies.empty() || c->closed; });
        // Tested on the queue alone, so replies still queued at closing are sent before the writer
        // ends.
        if (c->replies.empty()) return;
        std::vector<unsigned char> reply = std::move(c->replies.front());
        c->replies.pop_front();
        lock.unlock();
        ssize_t sent = ::send(c->fd, reply.data(), reply.size(), MSG_NOSIGNAL);
        if (sent < 0) ::shutdown(c->fd, SHUT_RDWR);  // a peer that stopped reading is dropped
        lock.lock();
      }
    });
    std::vector<unsigned char> message(kMaxMessage + 1);
    for (;;) {
      // MSG_TRUNC returns the message's full length even when it exceeds the buffer, so an
      // oversized message is detected, not handled cut short.
      ssize_t n = ::recv(c->fd, message.data(), message.size(), MSG_TRUNC);
      if (n <= 0) break;
      if (static_cast<std::size_t>(n) > kMaxMessage || static_cast<std::size_t>(n) < sizeof(DriverRequestHeader)) break;
      DriverRequestHeader header;
      std::memcpy(&header, message.data(), sizeof header);
      if (header.magic != CORVANE_MSG_MAGIC || header.version != CORVANE_MSG_VERSION) break;
      if (header.type == CORVANE_MSG_CANCEL) {
        KxIo target;
        {
          std::lock_guard lock(c->mutex);
          if (auto it = c->outstanding.find(header.id); it != c->outstanding.end()) target = it->second;
        }
        // Called without the mutex: the completion callback locks it, so a cancel that completed
        // the request on this thread would deadlock. An id no longer listed is ignored.
        if (target) KxCancelIo(c->file, target.get());
        continue;
      }
      if (header.type != CORVANE_MSG_IOCTL || header.input_length > CORVANE_MSG_MAX_PAYLOAD ||
          header.output_length > CORVANE_MSG_MAX_PAYLOAD ||
          static_cast<std::size_t>(n) != sizeof header + header.input_length) {
        break;
      }
      // One buffer for header and payload, so the reply goes out as a single message. With room
      // for 100 payload bytes and 20 reported in information, the callback shrinks it to the
      // header plus 20.
      auto output = std::make_shared<std::vector<unsigned char>>(sizeof(DriverReplyHeader) + header.output_length);
      {
        std::lock_guard lock(c->mutex);
        // An id still in use, or a 65th waiting request, ends the connection. Only this thread
        // adds entries, so the answer still holds when the request is listed below.
        if (c->outstanding.contains(header.id) || c->outstanding.size() >= kMaxOutstanding) break;
      }
      std::uint32_t id = header.id;
      auto on_done = [c, output, id](KxIoRequest& request) {
        DriverReplyHeader reply{CORVANE_MSG_MAGIC, CORVANE_MSG_VERSION, CORVANE_MSG_REPLY, id, request.status,
                                corvane_win32_error_from_status(request.status),
                                static_cast<std::uint32_t>(request.information)};
        std::memcpy(output->data(), &reply, sizeof reply);
        output->resize(sizeof reply + request.information);
        std::lock_guard lock(c->mutex);
        c->outstanding.erase(id);
        // Sent at once when nothing waits before it and the socket takes it without
        // blocking (this may run in the timer DPC); else the writer thread sends it.
        if (c->replies.empty() && !c->closed &&
            ::send(c->fd, output->data(), output->size(), MSG_NOSIGNAL | MSG_DONTWAIT) ==
                static_cast<ssize_t>(output->size())) {
          return;
        }
        c->replies.push_back(std::move(*output));
        c->wake.notify_all();
      };
      KxIo io = KxDeviceIoControlAsync(c->file, header.ioctl_code, message.data() + sizeof header, header.input_length,
                                       output->data() + sizeof(DriverReplyHeader), header.output_length, on_done);
      std::lock_guard lock(c->mutex);
      // A request may complete before the call returns; listed after its callback's erase, it
      // would keep its id and one of the 64 places for good.
      if (!io->done()) c->outstanding[id] = io;
    }
    KxCloseHandle(c->file);  // cleanup: the driver ends this handle's waiting requests
  } else {
    kLog.warn("opening the control device for a client failed 0x{:08x}", static_cast<std::uint32_t>(status));
  }
  {
    std::lock_guard lock(c->mutex);
    // Set after the handle is closed, so replies to requests that end during the close still find
    // the writer running. The socket is closed only once the writer has been joined.
    c->closed = true;
    c->wake.notify_all();
  }
  if (writer.joinable()) writer.join();
  ::close(c->fd);
  std::lock_guard lock(mutex_);
  std::erase(connections_, c);
}

}  // namespace corvane::host
