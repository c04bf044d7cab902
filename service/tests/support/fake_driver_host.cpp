/*
 * Serves the driver's request protocol on a Unix socket, with one thread that accepts and one more
 * for each connection. Version and volume requests are answered at once; audio and event reads
 * wait in queues until the test supplies data, and match_locked pairs the two whichever side comes
 * first. The queues, the connection list and the recorded pushes are shared under mutex_, which is
 * also held while replies are sent. changed_ wakes a test that waits for a new state.
 */
#include "support/fake_driver_host.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace corvane::test {

namespace {

// The casts keep the bit pattern, so these values are negative, which is how an NTSTATUS marks an
// error.
constexpr std::int32_t kStatusCancelled = static_cast<std::int32_t>(0xC0000120u);
constexpr std::int32_t kStatusInvalidDeviceRequest = static_cast<std::int32_t>(0xC0000010u);
constexpr std::int32_t kStatusBufferTooSmall = static_cast<std::int32_t>(0xC0000023u);

// Writes the value low byte first, whatever the machine's byte order: the 16-bit value -2 is
// 0xFFFE and becomes FE FF. `out` must already reach to offset + sizeof(T).
template <class T>
void put_le(std::vector<std::uint8_t>& out, std::size_t offset, T value) {
  auto u = static_cast<std::make_unsigned_t<T>>(value);
  for (std::size_t i = 0; i < sizeof(T); ++i) out[offset + i] = static_cast<std::uint8_t>(u >> (8 * i));
}

}  // namespace

// Held jointly by the connection list, the serving thread and the waiting reads. Its address tells
// connections apart, as request ids may repeat between them.
struct FakeDriverHost::Connection {
  int fd = -1;
  bool open = true;
};

FakeDriverHost::FakeDriverHost(std::filesystem::path socket_path) : FakeDriverHost(std::move(socket_path), Options{}) {}

FakeDriverHost::FakeDriverHost(std::filesystem::path socket_path, Options options)
    : path_(std::move(socket_path)), options_(std::move(options)) {
  std::filesystem::create_directories(path_.parent_path());
  // Sets exactly mode 0700, also on a folder that was there before, so the socket needs a folder
  // of its own.
  std::filesystem::permissions(path_.parent_path(), std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace);
  listen_fd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string native = path_.string();
  // A path as long as sun_path is refused too, because the terminating zero copied below needs the
  // last byte.
  if (native.size() >= sizeof address.sun_path) throw std::runtime_error("socket path too long");
  std::memcpy(address.sun_path, native.c_str(), native.size() + 1);
  ::unlink(native.c_str());
  // bind fails when the name exists, so a socket file left by an earlier run had to be unlinked
  // first.
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listen_fd_, 16) != 0) {
    throw std::runtime_error("fake driver host: cannot listen on " + native);
  }
  // Started last, when the socket listens and every member that the thread uses is ready.
  acceptor_ = std::thread([this] { accept_loop(); });
}

// The order matters: shutting down the listener wakes accept4, and joining the acceptor ensures
// that no connection or thread is added while the steps below go through the lists.
FakeDriverHost::~FakeDriverHost() {
  ::shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  ::close(listen_fd_);
  {
    // Wakes the threads blocked in recv. The lock must be released before the joins, since each
    // thread takes it to clean up after itself.
    std::lock_guard lock(mutex_);
    for (auto& c : connections_) ::shutdown(c->fd, SHUT_RDWR);
  }
  for (auto& t : servers_) t.join();
  ::unlink(path_.c_str());
}

void FakeDriverHost::accept_loop() {
  for (;;) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // Any error but an interruption ends the loop; the destructor's shutdown comes out here.
      if (errno == EINTR) continue;
      return;
    }
    // The client's connect succeeds all the same; it notices the close only when it uses the
    // socket.
    if (options_.close_on_accept) {
      ::close(fd);
      continue;
    }
    auto connection = std::make_shared<Connection>();
    connection->fd = fd;
    std::lock_guard lock(mutex_);
    connections_.push_back(connection);
    servers_.emplace_back([this, connection] { serve(connection); });
    changed_.notify_all();
  }
}

void FakeDriverHost::reply(Connection& c, std::uint32_t id, std::int32_t status, const void* data,
                           std::size_t length, std::uint32_t output_length) {
  // Never sends more than the request has room for: 48 bytes of data for an output length of 16 go
  // out as 16, and the header says 16 as well.
  length = std::min<std::size_t>(length, output_length);
  // Header and data go out in one send, because on a SOCK_SEQPACKET socket each send is one
  // message.
  std::vector<std::uint8_t> message(sizeof(DriverReplyHeader) + length);
  const DriverReplyHeader header{CORVANE_MSG_MAGIC,
                                 CORVANE_MSG_VERSION,
                                 CORVANE_MSG_REPLY,
                                 id,
                                 status,
                                 corvane_win32_error_from_status(status),
                                 static_cast<std::uint32_t>(length)};
  std::memcpy(message.data(), &header, sizeof header);
  if (length > 0) std::memcpy(message.data() + sizeof header, data, length);
  ::send(c.fd, message.data(), message.size(), MSG_NOSIGNAL);
}

// Call with mutex_ held. The oldest read gets the oldest queued reply: with two reads waiting and
// one reply queued, the first read is answered and the second stays. A queued reply without bytes
// still uses up a read. The read may belong to another connection than the one whose thread runs
// this.
void FakeDriverHost::match_locked() {
  while (!audio_reads_.empty() && !audio_.empty()) {
    Pending p = audio_reads_.front();
    audio_reads_.pop_front();
    const auto data = std::move(audio_.front());
    audio_.pop_front();
    reply(*p.connection, p.id, 0, data.data(), data.size(), p.output_length);
  }
  while (!event_reads_.empty() && !events_.empty()) {
    Pending p = event_reads_.front();
    event_reads_.pop_front();
    const auto data = std::move(events_.front());
    events_.pop_front();
    reply(*p.connection, p.id, 0, data.data(), data.size(), p.output_length);
  }
  changed_.notify_all();
}

void FakeDriverHost::serve(std::shared_ptr<Connection> c) {
  std::vector<std::uint8_t> message(sizeof(DriverRequestHeader) + CORVANE_MSG_MAX_PAYLOAD);
  for (;;) {
    const ssize_t n = ::recv(c->fd, message.data(), message.size(), 0);
    // One recv takes one whole message. A closed socket (0), an error (-1) and a message too short
    // for a header all end the connection.
    if (n < static_cast<ssize_t>(sizeof(DriverRequestHeader))) break;
    DriverRequestHeader request;
    std::memcpy(&request, message.data(), sizeof request);
    // Taken only after recv, so a thread that waits for input holds up nobody.
    std::lock_guard lock(mutex_);
    // Runs under mutex_, so the callback must not call the accessors or queue functions of this
    // object, which would lock it again. It takes precedence over cancels too.
    if (options_.raw_reply) {
      const auto raw = options_.raw_reply(request);
      ::send(c->fd, raw.data(), raw.size(), MSG_NOSIGNAL);
      continue;
    }
    if (request.type == CORVANE_MSG_CANCEL) {
      for (auto* queue : {&audio_reads_, &event_reads_}) {
        // Only a read of the same connection is cancelled, and the answer carries that read's id.
        // When the read was answered before, nothing matches and the cancel gets no reply.
        std::erase_if(*queue, [&](const Pending& p) {
          if (p.connection != c || p.id != request.id) return false;
          reply(*c, p.id, kStatusCancelled, nullptr, 0, 0);
          return true;
        });
      }
      continue;
    }
    const Pending pending{c, request.id, request.output_length};
    switch (request.ioctl_code) {
      case IOCTL_CORVANE_GET_VERSION: {
        std::vector<std::uint8_t> info(8);
        put_le(info, 0, options_.protocol);
        // version_bytes below 8 cuts the answer short: with 4 only the protocol number is sent. It
        // must not exceed the 8 bytes of `info`.
        put_le(info, 4, options_.build);
        reply(*c, request.id, options_.version_status, info.data(),
              options_.version_status < 0 ? 0 : options_.version_bytes, request.output_length);
        break;
      }
      case IOCTL_CORVANE_PUSH_VOLUME: {
        if (request.input_length < sizeof(PushVolumeRequest)) {
          reply(*c, request.id, kStatusBufferTooSmall, nullptr, 0, 0);
          break;
        }
        PushVolumeRequest push;
        std::memcpy(&push, message.data() + sizeof request, sizeof push);
        // Recorded even when push_status reports an error, so a test can count failed attempts.
        pushes_.push_back(push);
        reply(*c, request.id, options_.push_status, nullptr, 0, 0);
        break;
      }
      // No reply here: the read joins the queue, and match_locked below answers it at once if data
      // is ready.
      case IOCTL_CORVANE_GET_AUDIO_PACKET:
        audio_reads_.push_back(pending);
        break;
      case IOCTL_CORVANE_GET_CONTROL_EVENT:
        event_reads_.push_back(pending);
        break;
      default:
        reply(*c, request.id, kStatusInvalidDeviceRequest, nullptr, 0, 0);
    }
    match_locked();
  }
  // Drops the reads of the closed connection, or they would swallow replies meant for a later one.
  std::lock_guard lock(mutex_);
  for (auto* queue : {&audio_reads_, &event_reads_}) {
    std::erase_if(*queue, [&](const Pending& p) { return p.connection == c; });
  }
  c->open = false;
  // Removed before the close and under the lock; otherwise the destructor could shut down a
  // descriptor number already in use elsewhere.
  std::erase(connections_, c);
  ::close(c->fd);
  changed_.notify_all();
}

void FakeDriverHost::queue_audio(std::vector<std::uint8_t> reply) {
  std::lock_guard lock(mutex_);
  audio_.push_back(std::move(reply));
  match_locked();
}

void FakeDriverHost::queue_event(std::vector<std::uint8_t> record) {
  std::lock_guard lock(mutex_);
  events_.push_back(std::move(record));
  match_locked();
}

std::size_t FakeDriverHost::waiting_audio_reads() const {
  std::lock_guard lock(mutex_);
  return audio_reads_.size();
}

std::size_t FakeDriverHost::waiting_event_reads() const {
  std::lock_guard lock(mutex_);
  return event_reads_.size();
}

bool FakeDriverHost::wait_until(const std::function<bool()>& predicate, std::chrono::milliseconds timeout) const {
  // Polled, so that the predicate may use the accessors, which take the lock themselves.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::unique_lock lock(mutex_);
    // The short time-out also catches changes that nobody signals, or that came between the
    // predicate and this wait.
    changed_.wait_for(lock, std::chrono::milliseconds(5));
  }
  return true;
}

std::size_t FakeDriverHost::open_connections() const {
  std::lock_guard lock(mutex_);
  return connections_.size();
}

std::vector<PushVolumeRequest> FakeDriverHost::pushes() const {
  std::lock_guard lock(mutex_);
  return pushes_;
}

std::vector<std::uint8_t> AudioReply::bytes() const {
  std::vector<std::uint8_t> out(CORVANE_AUDIO_HEADER_BYTES + pcm.size() * 2);
  put_le(out, 0, sample_rate);
  put_le(out, 4, bits_per_sample);
  put_le(out, 6, channels);
  // data_bytes changes the header alone. Four samples with data_bytes 100 give a header of 25
  // frames and 100 bytes, followed by 8 bytes of PCM.
  const std::uint32_t bytes = data_bytes.value_or(static_cast<std::uint32_t>(pcm.size() * 2));
  put_le(out, 8, bytes / 4);
  put_le(out, 12, bytes);
  put_le(out, 16, flags);
  put_le(out, 24, qpc);
  put_le(out, 32, frames_since_start);
  for (std::size_t i = 0; i < pcm.size(); ++i) put_le(out, CORVANE_AUDIO_HEADER_BYTES + 2 * i, pcm[i]);
  return out;
}

std::vector<std::uint8_t> control_event(std::uint32_t type, std::uint32_t value, std::uint16_t bits,
                                        std::uint16_t channels) {
  // Starts zeroed, so the bytes that no field below covers, such as 4 to 7, stay zero.
  std::vector<std::uint8_t> out(sizeof(ControlEvent));
  put_le(out, 0, type);
  put_le(out, 8, value);
  put_le(out, 12, bits);
  put_le(out, 14, channels);
  return out;
}

}  // namespace corvane::test
