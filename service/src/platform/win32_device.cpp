#include "platform/win32_device.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "base/paths.hpp"
#include "base/socket.hpp"
#include "base/text.hpp"
#include "corvane/driver_transport.h"

namespace corvane::win32 {
namespace fs = std::filesystem;

namespace {

thread_local std::uint32_t t_last_error = kErrorSuccess;

// Sets the last error and returns `result`, so that failures read as one statement.
template <class T>
T failed(std::uint32_t error, T result) {
  t_last_error = error;
  return result;
}

// A send that cannot complete within this time means the host has stopped reading.
constexpr timeval kSendTimeout{5, 0};
// The fixed part of the interface detail record on 64-bit Windows: cbSize and one WCHAR.
constexpr std::uint32_t kDetailFixedSize = 8;

struct Connection {
  UniqueFd fd;
  std::mutex io;  // a synchronous handle carries one request at a time
  std::uint32_t next_id = 1;
  std::atomic<std::uint32_t> waiting{0};  // the id of the request in flight, 0 when none
  bool broken = false;
  // Overlapped requests in flight, by id; under `requests` of their own (taken inside `io`
  // where both are held), so that a cancel from another thread can name what waits while
  // a reader waits for replies.
  std::mutex requests;
  std::map<std::uint32_t, Overlapped*> overlapped;
  std::vector<unsigned char> inbox;  // one reply of an overlapped request
};

std::mutex g_handles_mutex;
std::unordered_map<Handle, std::shared_ptr<Connection>> g_handles;
Handle g_next_handle = 0x100;

std::shared_ptr<Connection> find_connection(Handle handle) {
  std::lock_guard lock(g_handles_mutex);
  auto it = g_handles.find(handle);
  return it == g_handles.end() ? nullptr : it->second;
}

std::uint32_t connect_error(int error_number) {
  switch (error_number) {
    case ENOENT:
    case ENOTDIR:
    case ECONNREFUSED:  // a socket file left behind by a host that is gone
    case EPROTOTYPE:    // something else than a device socket
      return kErrorFileNotFound;
    case EACCES:
    case EPERM:
      return kErrorAccessDenied;
    case ENAMETOOLONG:
      return kErrorFilenameTooLong;
    case EAGAIN:  // the host's backlog is full: it has stopped taking connections
      return kErrorBusy;
    default:
      return kErrorGenFailure;
  }
}

// The socket a Win32 device name stands for, or none with the error in `error`.
std::optional<fs::path> socket_for(std::u16string_view path, std::uint32_t& error) {
  constexpr std::u16string_view kDosDevices = u"\\\\.\\";
  if (path.starts_with(kDosDevices)) {
    // Object names are case-insensitive; the driver creates one link.
    if (ascii_lower(utf16_to_utf8(path.substr(kDosDevices.size()))) != "corvane") {
      error = kErrorFileNotFound;
      return std::nullopt;
    }
    auto dir = runtime_dir();
    if (!dir) {
      error = kErrorAccessDenied;
      return std::nullopt;
    }
    return control_device_socket(*dir);
  }
  if (path.starts_with(u"/")) return fs::path(utf16_to_utf8(path));
  error = kErrorInvalidName;
  return std::nullopt;
}

bool send_request(Connection& c, const DriverRequestHeader& request, const void* input) {
  iovec parts[2] = {{const_cast<DriverRequestHeader*>(&request), sizeof request},
                    {const_cast<void*>(input), request.input_length}};
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = request.input_length > 0 ? 2 : 1;
  ssize_t sent;
  do {
    sent = ::sendmsg(c.fd.get(), &message, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent >= 0) return true;
  const bool timed_out = errno == EAGAIN || errno == EWOULDBLOCK;
  c.broken = true;
  return failed(timed_out ? kErrorTimeout : kErrorDeviceNotConnected, false);
}

// A reply that did not come within the handle's deadline: the connection is given up (the
// host then cancels what it still had waiting, as for a closed handle), since a late reply
// could no longer be told from the next one.
bool give_up(Connection& c, std::uint32_t error) {
  ::shutdown(c.fd.get(), SHUT_RDWR);
  c.broken = true;
  return failed(error, false);
}

// Receives the reply to `id`; its data land straight in `output`.
bool receive_reply(Connection& c, std::uint32_t id, void* output, std::uint32_t output_size,
                   DriverReplyHeader& reply) {
  iovec parts[2] = {{&reply, sizeof reply}, {output, output_size}};
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = output_size > 0 ? 2 : 1;
  ssize_t n;
  do {
    n = ::recvmsg(c.fd.get(), &message, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return give_up(c, kErrorTimeout);
  if (n <= 0) {
    c.broken = true;
    return failed(kErrorDeviceNotConnected, false);
  }
  const auto length = static_cast<std::size_t>(n);
  const bool well_formed = (message.msg_flags & MSG_TRUNC) == 0 && length >= sizeof reply &&
                           reply.magic == CORVANE_MSG_MAGIC && reply.version == CORVANE_MSG_VERSION &&
                           reply.type == CORVANE_MSG_REPLY && reply.id == id && reply.information <= output_size &&
                           length == sizeof reply + reply.information;
  if (well_formed) return true;
  // A host that breaks the framing is not talked to any further, as the host treats us.
  ::shutdown(c.fd.get(), SHUT_RDWR);
  c.broken = true;
  return failed(kErrorInvalidData, false);
}

void fail_overlapped(Connection& c, std::uint32_t error) {
  std::lock_guard lock(c.requests);
  for (auto& [id, request] : c.overlapped) {
    request->done = true;
    request->error = error;
    request->information = 0;
  }
  c.overlapped.clear();
}

enum class Received { Some, None, Broken };

// Replies taken off the socket in one system call at most.
constexpr std::size_t kReceiveBatch = 16;

// Completes the overlapped request a reply belongs to; false for a reply that breaks the
// framing.
bool complete_overlapped(Connection& c, const unsigned char* message, std::size_t length, bool truncated) {
  DriverReplyHeader reply{};
  if (truncated || length < sizeof reply) return false;
  std::memcpy(&reply, message, sizeof reply);
  std::lock_guard lock(c.requests);
  const auto it = c.overlapped.find(reply.id);
  if (it == c.overlapped.end() || reply.magic != CORVANE_MSG_MAGIC || reply.version != CORVANE_MSG_VERSION ||
      reply.type != CORVANE_MSG_REPLY || reply.information > it->second->output_size ||
      length != sizeof reply + reply.information) {
    return false;
  }
  Overlapped& request = *it->second;
  c.overlapped.erase(it);
  if (reply.information > 0) std::memcpy(request.output, message + sizeof reply, reply.information);
  request.information = reply.information;
  request.error = reply.win32_error;
  if (request.error == kErrorSuccess && reply.status < 0) request.error = corvane_win32_error_from_status(reply.status);
  request.done = true;
  return true;
}

// Takes the replies that are there off the connection (with `block`, waits for the first)
// and completes the overlapped requests they belong to; None when no reply is there yet.
// Caller holds the connection's io lock.
Received receive_overlapped(Connection& c, bool block) {
  if (c.broken) {
    fail_overlapped(c, kErrorDeviceNotConnected);
    return Received::Broken;
  }
  std::uint32_t largest = 0;
  std::size_t in_flight = 0;
  {
    std::lock_guard lock(c.requests);
    for (const auto& [id, request] : c.overlapped) largest = std::max(largest, request->output_size);
    in_flight = c.overlapped.size();
  }
  const std::size_t slot = sizeof(DriverReplyHeader) + largest + 1;  // one more byte shows an oversized reply
  const std::size_t count = std::clamp<std::size_t>(in_flight, 1, kReceiveBatch);
  if (c.inbox.size() < slot * count) c.inbox.resize(slot * count);
  iovec parts[kReceiveBatch];
  mmsghdr messages[kReceiveBatch]{};
  for (std::size_t i = 0; i < count; ++i) {
    parts[i] = {c.inbox.data() + i * slot, slot};
    messages[i].msg_hdr.msg_iov = &parts[i];
    messages[i].msg_hdr.msg_iovlen = 1;
  }
  int n;
  do {
    n = ::recvmmsg(c.fd.get(), messages, static_cast<unsigned>(count), block ? MSG_WAITFORONE : MSG_DONTWAIT, nullptr);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    if (!block) return Received::None;
    // Nothing came within the handle's deadline: every request still waiting fails.
    give_up(c, kErrorTimeout);
    fail_overlapped(c, kErrorTimeout);
    return Received::Broken;
  }
  std::uint32_t error = kErrorDeviceNotConnected;
  bool framed = n > 0;
  for (int i = 0; i < n && framed; ++i) {
    const mmsghdr& m = messages[i];
    framed = m.msg_len > 0 && complete_overlapped(c, c.inbox.data() + static_cast<std::size_t>(i) * slot, m.msg_len,
                                                  (m.msg_hdr.msg_flags & MSG_TRUNC) != 0 || m.msg_len >= slot);
    if (!framed && m.msg_len > 0) error = kErrorInvalidData;  // a host that breaks the framing is not talked to
  }
  if (framed) return Received::Some;
  ::shutdown(c.fd.get(), SHUT_RDWR);
  c.broken = true;
  fail_overlapped(c, error);
  return Received::Broken;
}

bool peer_is_this_user(int fd) {
  ucred peer{};
  socklen_t length = sizeof peer;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && peer.uid == ::geteuid();
}

}  // namespace

std::uint32_t get_last_error() { return t_last_error; }
void set_last_error(std::uint32_t code) { t_last_error = code; }

std::string guid_text(const Guid& g) {
  return fmt::format("{{{:08x}-{:04x}-{:04x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}}}", g.data1, g.data2,
                     g.data3, g.data4[0], g.data4[1], g.data4[2], g.data4[3], g.data4[4], g.data4[5], g.data4[6],
                     g.data4[7]);
}

fs::path control_device_socket(const fs::path& runtime_dir) { return runtime_dir / CORVANE_DRIVER_SOCKET_NAME; }

fs::path interface_class_folder(const fs::path& runtime_dir, const Guid& interface_class) {
  return runtime_dir / "interfaces" / guid_text(interface_class);
}

// ---- Device interfaces ----

struct DeviceInfoSet {
  Guid interface_class;
  std::vector<std::u16string> paths;
};

DeviceInfoSet* setup_di_get_class_devs(const Guid& interface_class, std::uint32_t flags) {
  if ((flags & kDigcfDeviceInterface) == 0 || (flags & ~(kDigcfDeviceInterface | kDigcfPresent)) != 0) {
    return failed(kErrorInvalidFlags, nullptr);
  }
  auto dir = runtime_dir();
  if (!dir) return failed(kErrorAccessDenied, nullptr);
  auto set = std::make_unique<DeviceInfoSet>();
  set->interface_class = interface_class;
  std::error_code ec;
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(interface_class_folder(*dir, interface_class), ec)) {
    std::error_code status_ec;
    // Only sockets count; a link could point anywhere.
    if (!fs::is_socket(entry.symlink_status(status_ec))) continue;
    std::string path = entry.path().string();
    if (is_valid_utf8(path)) names.push_back(std::move(path));
  }
  std::sort(names.begin(), names.end());
  for (const auto& name : names) set->paths.push_back(utf8_to_utf16(name));
  t_last_error = kErrorSuccess;
  return set.release();
}

bool setup_di_enum_device_interfaces(DeviceInfoSet* set, const Guid& interface_class, std::uint32_t index,
                                     DeviceInterfaceData* data) {
  if (set == nullptr) return failed(kErrorInvalidHandle, false);
  if (data == nullptr) return failed(kErrorInvalidParameter, false);
  if (!(interface_class == set->interface_class) || index >= set->paths.size()) {
    return failed(kErrorNoMoreItems, false);
  }
  *data = DeviceInterfaceData{interface_class, 0, index};
  t_last_error = kErrorSuccess;
  return true;
}

bool setup_di_get_device_interface_detail(DeviceInfoSet* set, const DeviceInterfaceData& data, void* detail,
                                          std::uint32_t detail_size, std::uint32_t* required_size) {
  if (set == nullptr) return failed(kErrorInvalidHandle, false);
  if (data.index >= set->paths.size()) return failed(kErrorInvalidParameter, false);
  const std::u16string& path = set->paths[data.index];
  const auto required = static_cast<std::uint32_t>(4 + 2 * (path.size() + 1));
  if (required_size) *required_size = required;
  if (detail == nullptr) return failed(detail_size == 0 ? kErrorInsufficientBuffer : kErrorInvalidUserBuffer, false);
  if (detail_size < 4) return failed(kErrorInvalidUserBuffer, false);
  auto* bytes = static_cast<unsigned char*>(detail);
  std::uint32_t cb_size = 0;
  std::memcpy(&cb_size, bytes, 4);
  if (cb_size != kDetailFixedSize) return failed(kErrorInvalidUserBuffer, false);
  if (detail_size < required) return failed(kErrorInsufficientBuffer, false);
  for (std::size_t i = 0; i <= path.size(); ++i) {
    const char16_t unit = i < path.size() ? path[i] : u'\0';
    bytes[4 + 2 * i] = static_cast<unsigned char>(unit & 0xFF);
    bytes[4 + 2 * i + 1] = static_cast<unsigned char>(unit >> 8);
  }
  t_last_error = kErrorSuccess;
  return true;
}

bool setup_di_destroy_device_info_list(DeviceInfoSet* set) {
  if (set == nullptr) return failed(kErrorInvalidHandle, false);
  delete set;
  t_last_error = kErrorSuccess;
  return true;
}

// ---- Handles ----

Handle create_file(std::u16string_view path, std::uint32_t access, std::uint32_t /*share_mode*/,
                   std::uint32_t creation_disposition, std::uint32_t /*flags_and_attributes*/) {
  // The host opens every connection for reading and writing; nothing else is offered.
  if (creation_disposition != kOpenExisting || (access & ~(kGenericRead | kGenericWrite)) != 0) {
    return failed(kErrorInvalidParameter, kInvalidHandle);
  }
  std::uint32_t error = kErrorSuccess;
  auto socket_path = socket_for(path, error);
  if (!socket_path) return failed(error, kInvalidHandle);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string native = socket_path->string();
  if (native.size() >= sizeof address.sun_path) return failed(kErrorFilenameTooLong, kInvalidHandle);
  std::memcpy(address.sun_path, native.c_str(), native.size() + 1);

  // Connected without blocking: a host that has stopped taking connections (its backlog
  // full) is refused at once instead of holding the caller (the audio thread reopening the
  // driver) for as long as it is stopped. Blocking from then on.
  UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return failed(kErrorGenFailure, kInvalidHandle);
  int rc;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return failed(connect_error(errno), kInvalidHandle);
  if (::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK) != 0) {
    return failed(kErrorGenFailure, kInvalidHandle);
  }
  // The host checks that we are its user; we check the same of it.
  if (!peer_is_this_user(fd.get())) return failed(kErrorAccessDenied, kInvalidHandle);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &kSendTimeout, sizeof kSendTimeout);

  auto connection = std::make_shared<Connection>();
  connection->fd = std::move(fd);
  std::lock_guard lock(g_handles_mutex);
  const Handle handle = g_next_handle;
  g_next_handle += 4;
  g_handles.emplace(handle, std::move(connection));
  t_last_error = kErrorSuccess;
  return handle;
}

bool device_io_control(Handle handle, std::uint32_t code, const void* input, std::uint32_t input_size, void* output,
                       std::uint32_t output_size, std::uint32_t* bytes_returned) {
  if (bytes_returned) *bytes_returned = 0;
  std::shared_ptr<Connection> connection = find_connection(handle);
  if (!connection) return failed(kErrorInvalidHandle, false);
  if (input_size > CORVANE_MSG_MAX_PAYLOAD || output_size > CORVANE_MSG_MAX_PAYLOAD ||
      (input_size > 0 && input == nullptr) || (output_size > 0 && output == nullptr)) {
    return failed(kErrorInvalidParameter, false);
  }
  std::lock_guard io(connection->io);
  if (connection->broken) return failed(kErrorDeviceNotConnected, false);
  if (std::lock_guard requests(connection->requests); !connection->overlapped.empty()) {
    return failed(kErrorInvalidParameter, false);
  }
  const std::uint32_t id = connection->next_id++;
  const DriverRequestHeader request{CORVANE_MSG_MAGIC, CORVANE_MSG_VERSION, CORVANE_MSG_IOCTL, id, code,
                                    input_size,        output_size};
  connection->waiting.store(id);
  struct Done {
    Connection& c;
    ~Done() { c.waiting.store(0); }
  } done{*connection};
  if (!send_request(*connection, request, input)) return false;
  DriverReplyHeader reply{};
  if (!receive_reply(*connection, id, output, output_size, reply)) return false;
  if (bytes_returned) *bytes_returned = reply.information;
  std::uint32_t error = reply.win32_error;
  if (error == kErrorSuccess && reply.status < 0) error = corvane_win32_error_from_status(reply.status);
  if (error != kErrorSuccess) return failed(error, false);
  t_last_error = kErrorSuccess;
  return true;
}

std::size_t device_io_control_overlapped(Handle handle, std::uint32_t code, std::span<const OverlappedRequest> requests) {
  std::shared_ptr<Connection> connection = find_connection(handle);
  if (!connection) return failed(kErrorInvalidHandle, std::size_t{0});
  for (const OverlappedRequest& r : requests) {
    if (r.overlapped == nullptr || r.output_size > CORVANE_MSG_MAX_PAYLOAD || (r.output_size > 0 && r.output == nullptr)) {
      return failed(kErrorInvalidParameter, std::size_t{0});
    }
  }
  std::lock_guard io(connection->io);
  if (connection->broken) return failed(kErrorDeviceNotConnected, std::size_t{0});
  std::size_t sent = 0;
  while (sent < requests.size()) {
    constexpr std::size_t kBatch = 16;
    const std::size_t count = std::min(kBatch, requests.size() - sent);
    DriverRequestHeader headers[kBatch];
    iovec parts[kBatch];
    mmsghdr messages[kBatch]{};
    for (std::size_t i = 0; i < count; ++i) {
      const OverlappedRequest& r = requests[sent + i];
      headers[i] = {CORVANE_MSG_MAGIC, CORVANE_MSG_VERSION, CORVANE_MSG_IOCTL, connection->next_id++, code, 0,
                    r.output_size};
      *r.overlapped = Overlapped{headers[i].id, false, kErrorSuccess, 0, r.output, r.output_size};
      parts[i] = {&headers[i], sizeof headers[i]};
      messages[i].msg_hdr.msg_iov = &parts[i];
      messages[i].msg_hdr.msg_iovlen = 1;
    }
    int n;
    do {
      n = ::sendmmsg(connection->fd.get(), messages, static_cast<unsigned>(count), MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    const std::size_t accepted = n > 0 ? static_cast<std::size_t>(n) : 0;
    {
      std::lock_guard lock(connection->requests);
      for (std::size_t i = 0; i < accepted; ++i) connection->overlapped.emplace(headers[i].id, requests[sent + i].overlapped);
    }
    sent += accepted;
    if (accepted < count) {
      const bool timed_out = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
      if (n < 0) connection->broken = true;
      const std::uint32_t error = n < 0 ? (timed_out ? kErrorTimeout : kErrorDeviceNotConnected) : kErrorGenFailure;
      for (std::size_t i = accepted; i < count; ++i) {
        requests[sent - accepted + i].overlapped->done = true;
        requests[sent - accepted + i].overlapped->error = error;
      }
      return failed(error, sent);
    }
  }
  return failed(kErrorIoPending, sent);
}

bool get_overlapped_result(Handle handle, Overlapped* overlapped, std::uint32_t* bytes_returned, bool wait) {
  if (bytes_returned) *bytes_returned = 0;
  if (overlapped == nullptr) return failed(kErrorInvalidParameter, false);
  if (!overlapped->done) {
    std::shared_ptr<Connection> connection = find_connection(handle);
    if (!connection) return failed(kErrorInvalidHandle, false);
    std::lock_guard io(connection->io);
    while (!overlapped->done) {
      if (std::lock_guard lock(connection->requests); !connection->overlapped.contains(overlapped->id)) {
        return failed(kErrorInvalidParameter, false);
      }
      if (receive_overlapped(*connection, wait) == Received::None) return failed(kErrorIoIncomplete, false);
    }
  }
  if (bytes_returned) *bytes_returned = overlapped->information;
  if (overlapped->error != kErrorSuccess) return failed(overlapped->error, false);
  t_last_error = kErrorSuccess;
  return true;
}

bool close_handle(Handle handle) {
  std::shared_ptr<Connection> connection;
  {
    std::lock_guard lock(g_handles_mutex);
    auto it = g_handles.find(handle);
    if (it == g_handles.end()) return failed(kErrorInvalidHandle, false);
    connection = std::move(it->second);
    g_handles.erase(it);
  }
  // The socket closes when the last call still running on it has returned; the host then
  // cancels whatever the handle still had waiting.
  t_last_error = kErrorSuccess;
  return true;
}

bool cancel_io_ex(Handle handle) {
  std::shared_ptr<Connection> connection = find_connection(handle);
  if (!connection) return failed(kErrorInvalidHandle, false);
  std::vector<std::uint32_t> ids;
  if (const std::uint32_t id = connection->waiting.load(); id != 0) ids.push_back(id);
  {
    std::lock_guard lock(connection->requests);
    for (const auto& [id, request] : connection->overlapped) ids.push_back(id);
  }
  if (ids.empty()) return failed(kErrorNotFound, false);
  // Sent beside the waiting calls (datagrams of their own, so they never mix); the host
  // answers each request with STATUS_CANCELLED, and a cancel of a request already answered
  // is ignored there.
  for (const std::uint32_t id : ids) {
    const DriverRequestHeader cancel{CORVANE_MSG_MAGIC, CORVANE_MSG_VERSION, CORVANE_MSG_CANCEL, id, 0, 0, 0};
    ssize_t sent;
    do {
      sent = ::send(connection->fd.get(), &cancel, sizeof cancel, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) return failed(kErrorDeviceNotConnected, false);
  }
  t_last_error = kErrorSuccess;
  return true;
}

bool set_reply_timeout(Handle handle, std::chrono::milliseconds timeout) {
  std::shared_ptr<Connection> connection = find_connection(handle);
  if (!connection) return failed(kErrorInvalidHandle, false);
  if (timeout.count() < 0) return failed(kErrorInvalidParameter, false);
  // The socket's receive time-out: every wait for a reply ends by it, at no cost per call.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout);
  const timeval limit{static_cast<time_t>(seconds.count()),
                      static_cast<suseconds_t>(std::chrono::microseconds(timeout - seconds).count())};
  if (::setsockopt(connection->fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0) {
    return failed(kErrorInvalidParameter, false);
  }
  t_last_error = kErrorSuccess;
  return true;
}

// ---- The "Pro Audio" thread class ----

struct MmcssHandle {
  pid_t thread = 0;
  bool realtime = false;
  int policy = SCHED_OTHER;
  sched_param param{};
  int nice = 0;
};

namespace {

// Pro Audio runs above every ordinary thread; 20 stays below the kernel's interrupt
// threads (50) and within what desktop real-time limits usually grant.
constexpr int kProAudioPriority = 20;
constexpr int kProAudioNice = -10;
std::atomic<std::uint32_t> g_next_task_index{1};

std::uint32_t scheduling_error(int error_number) {
  return error_number == EPERM || error_number == EACCES ? kErrorAccessDenied : kErrorGenFailure;
}

}  // namespace

MmcssHandle* av_set_mm_thread_characteristics(std::u16string_view task_name, std::uint32_t* task_index) {
  if (task_name != u"Pro Audio") return failed(kErrorInvalidTaskName, nullptr);
  if (task_index == nullptr) return failed(kErrorInvalidParameter, nullptr);
  auto handle = std::make_unique<MmcssHandle>();
  handle->thread = ::gettid();
  ::pthread_getschedparam(::pthread_self(), &handle->policy, &handle->param);
  errno = 0;
  handle->nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(handle->thread));

  int priority = std::clamp(kProAudioPriority, ::sched_get_priority_min(SCHED_FIFO), ::sched_get_priority_max(SCHED_FIFO));
  rlimit limit{};
  if (::geteuid() != 0 && ::getrlimit(RLIMIT_RTPRIO, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      limit.rlim_cur > 0 && static_cast<int>(limit.rlim_cur) < priority) {
    priority = static_cast<int>(limit.rlim_cur);
  }
  const sched_param realtime{priority};
  const int rt_error = ::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &realtime);
  if (rt_error == 0) {
    handle->realtime = true;
  } else if (::setpriority(PRIO_PROCESS, static_cast<id_t>(handle->thread), kProAudioNice) != 0) {
    return failed(scheduling_error(rt_error), nullptr);
  }
  *task_index = g_next_task_index.fetch_add(1);
  t_last_error = kErrorSuccess;
  return handle.release();
}

bool av_revert_mm_thread_characteristics(MmcssHandle* handle) {
  if (handle == nullptr) return failed(kErrorInvalidHandle, false);
  std::unique_ptr<MmcssHandle> owned(handle);
  if (owned->thread != ::gettid()) return failed(kErrorInvalidHandle, false);
  if (owned->realtime) {
    if (::pthread_setschedparam(::pthread_self(), owned->policy, &owned->param) != 0) {
      return failed(kErrorGenFailure, false);
    }
  } else if (::setpriority(PRIO_PROCESS, static_cast<id_t>(owned->thread), owned->nice) != 0) {
    return failed(scheduling_error(errno), false);
  }
  t_last_error = kErrorSuccess;
  return true;
}

// ---- Text ----

std::u16string utf8_to_utf16(std::string_view text) {
  const std::string valid = utf8_lossy(text);
  std::u16string out;
  out.reserve(valid.size());
  for (std::size_t i = 0; i < valid.size();) {
    const auto b = static_cast<unsigned char>(valid[i]);
    char32_t cp;
    std::size_t length;
    if (b < 0x80) {
      cp = b;
      length = 1;
    } else if (b < 0xE0) {
      cp = b & 0x1F;
      length = 2;
    } else if (b < 0xF0) {
      cp = b & 0x0F;
      length = 3;
    } else {
      cp = b & 0x07;
      length = 4;
    }
    for (std::size_t k = 1; k < length; ++k) cp = (cp << 6) | (static_cast<unsigned char>(valid[i + k]) & 0x3F);
    i += length;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

std::string utf16_to_utf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t cp = text[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;  // a lone surrogate
    }
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

}  // namespace corvane::win32
