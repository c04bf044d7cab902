/*
 * Carries one RTSP request at a time over a TCP connection and waits for its response before
 * returning. Each request is numbered, built, sealed if a write key is present, sent, and answered
 * through a reader that pulls from either the raw socket or opened frames. Both paths look at the
 * same key store, so installing the keys after the last plain response switches sending and
 * reading together. The first failed exchange closes the connection to further requests, including
 * the final TEARDOWN.
 */
#include "airplay/ap2/ap2_rtsp.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "airplay/ap2/tlv8.hpp"
#include "base/log.hpp"
#include "base/secret.hpp"
#include "base/text.hpp"

namespace corvane::ap2 {
namespace {

const log::Target kLog{"corvane::airplay::ap2_rtsp"};

}  // namespace

std::string format_device_id(std::span<const std::uint8_t, 6> bytes) {
  std::string out;
  for (const std::uint8_t byte : bytes) {
    if (!out.empty()) out += ':';
    out += hex_text(std::span(&byte, 1), HexCase::Upper);
  }
  return out;
}

Result<std::unique_ptr<Ap2RtspConnection>> Ap2RtspConnection::connect(const IpAddress& receiver, std::uint16_t port,
                                                                       const IpAddress& local_address,
                                                                       std::chrono::milliseconds timeout) {
  const SocketAddress peer{receiver, port};
  const auto context = [&](Error error) {
    return std::unexpected(std::move(error).context(fmt::format("connecting AirPlay 2 RTSP to {}", peer.to_string())));
  };
  auto socket = tcp_connect(peer, timeout);
  if (!socket) return context(std::move(socket.error()));
  if (auto set = set_io_timeouts(socket->get(), timeout); !set) return context(std::move(set.error()));
  set_no_delay(socket->get());
  // The constructor is private, which make_unique cannot reach. Ownership of the descriptor moves
  // in here; on the earlier failure returns the local socket still owns it and closes it.
  return std::unique_ptr<Ap2RtspConnection>(new Ap2RtspConnection(std::move(*socket), local_address, timeout));
}

// Member order matters: socket_ is initialised before socket_source_ reads its descriptor, since
// the parameter has been moved from by then. control_source_ keeps references to socket_source_
// and keys_, so both must be declared before it and the object must stay at one address.
Ap2RtspConnection::Ap2RtspConnection(UniqueFd socket, IpAddress local_address, std::chrono::milliseconds timeout)
    : socket_(std::move(socket)),
      local_address_(std::move(local_address)),
      timeout_(timeout),
      socket_source_(socket_.get(),
                     [timeout](int error_number) {
                       // With an I/O time-out set on a socket, an expired wait is reported as one
                       // of these two codes, so they become a time-out message.
                       if (error_number == EAGAIN || error_number == EWOULDBLOCK) {
                         return Error(fmt::format("AP2 RTSP: read timed out after {}", debug_duration(timeout)));
                       }
                       return errno_error("AP2 RTSP: read", error_number);
                     }),
      control_source_(socket_source_, keys_),
      reader_(kAp2ReadLimits, &parse_ap2_response_head) {
  session_number_ = random_value<std::uint32_t>();
  std::array<std::uint8_t, 6> device{};
  fill_random(device);
  device_id_ = format_device_id(device);
  client_instance_ = airplay::format_client_instance(random_value<std::uint64_t>());
  active_remote_ = fmt::format("{}", random_value<std::uint32_t>());
  std::array<std::uint8_t, 16> uuid{};
  fill_random(uuid);
  session_uuid_ = format_uuid(uuid);
}

// The TEARDOWN is sent from the destructor body, while the socket, reader and keys still exist. It
// also waits for the response, so destruction can block for about the time-out.
Ap2RtspConnection::~Ap2RtspConnection() {
  // A connection that never became encrypted sends no TEARDOWN: the receiver has no session.
  if (keys_.write_key) teardown();
  // The keys wipe themselves as the members go.
}

std::string Ap2RtspConnection::session_url() const {
  return airplay::rtsp_session_url(local_address_, session_number_);
}

// Call this only between exchanges: with keys set while a plain response is still due, its text
// would be read as frame lengths and sealed bytes.
void Ap2RtspConnection::install_keys(Key32 write_key, Key32 read_key) {
  install_control_keys(keys_, std::move(write_key), std::move(read_key));
}

void Ap2RtspConnection::teardown() {
  if (torn_down_) return;
  // Set before sending, so a TEARDOWN that fails is not tried again by the destructor.
  torn_down_ = true;
  (void)request("TEARDOWN", session_url(), {}, std::nullopt, {});
}

Result<Ap2RtspResponse> Ap2RtspConnection::request(std::string_view method, std::string_view url,
                                                   const RtspHeaders& extra,
                                                   std::optional<std::string_view> content_type,
                                                   std::span<const std::uint8_t> body) {
  // Responses carry no request identity that is checked, so after a broken exchange the
  // next response read could belong to the earlier request.
  if (out_of_step_) return fail("AP2 RTSP connection out of step after an earlier failure");
  auto response = exchange(method, url, extra, content_type, body);
  // Only a failed exchange sets this, and nothing here clears it. A complete response with a
  // status such as 470 leaves the connection usable.
  if (!response) out_of_step_ = true;
  return response;
}

Result<Ap2RtspResponse> Ap2RtspConnection::exchange(std::string_view method, std::string_view url,
                                                    const RtspHeaders& extra,
                                                    std::optional<std::string_view> content_type,
                                                    std::span<const std::uint8_t> body) {
  // The count rises before the request is built, so the first request carries CSeq 1 and a failed
  // one uses up its number.
  ++cseq_;
  // The request and its whole response are due within the time-out of one request, counted
  // from here: a receiver that trickles either in byte by byte is cut off like one that
  // says nothing.
  socket_source_.hold_to(Deadline::after(timeout_));
  const auto bytes = build_request(method, url, {cseq_, client_instance_, active_remote_}, extra, content_type, body);
  kLog.debug("AP2 RTSP > {} {} (CSeq={}, body={}B, enc={})", method, url, cseq_, body.size(), encrypted());
  const auto sent =
      keys_.write_key ? socket_source_.send(seal_control(*keys_.write_key, bytes)) : socket_source_.send(bytes);
  if (!sent) {
    // An error number of 0 means the write took no bytes without a system error, so there is no
    // errno text to report.
    if (sent.error() == 0) return fail("AP2 RTSP: write accepted no bytes");
    if (sent.error() == EAGAIN) return fail("AP2 RTSP: write timed out after {}", debug_duration(timeout_));
    return std::unexpected(errno_error("AP2 RTSP: write", sent.error()));
  }
  auto response = reader_.next(control_source_);
  if (!response) return std::unexpected(ap2_read_error(std::move(response.error())));
  kLog.debug("AP2 RTSP < {} {} ({}B body)", response->status, sanitize_for_log(response->reason),
             response->body.size());
  return std::move(*response);
}

// In sealed mode an end of stream is an error even between two frames, because the length read
// needs both bytes. For a non-empty buffer a successful sealed read therefore hands out at least
// one byte.
Result<std::size_t> Ap2RtspConnection::ControlSource::read_some(std::span<char> buffer) {
  if (!keys_.read_key) return socket_.read_some(buffer);
  // One frame at a time, read whole: its length (little-endian, also its additional data),
  // then the sealed bytes and the tag. A frame may open to nothing; the next one follows.
  while (handed_ == opened_.size()) {
    std::array<std::uint8_t, 2> length_bytes{};
    if (auto read = read_exact(length_bytes); !read) return std::unexpected(std::move(read.error()));
    // The low byte comes first: 0x2C 0x01 gives 300, and the next read then takes 300 sealed bytes
    // plus the tag.
    const auto n = static_cast<std::uint16_t>(length_bytes[0] | length_bytes[1] << 8);
    std::vector<std::uint8_t> frame(std::size_t{n} + kAeadTagBytes);
    if (auto read = read_exact(frame); !read) return std::unexpected(std::move(read.error()));
    auto plain = open_control_block(*keys_.read_key, n, frame);
    if (!plain) return std::unexpected(std::move(plain.error()));
    opened_ = std::move(*plain);
    handed_ = 0;
  }
  // Plaintext larger than the buffer is kept for later calls: 300 bytes into a 128-byte buffer go
  // out as 128, 128 and 44.
  const std::size_t n = std::min(buffer.size(), opened_.size() - handed_);
  std::copy_n(opened_.begin() + static_cast<std::ptrdiff_t>(handed_), n, buffer.begin());
  handed_ += n;
  return n;
}

Result<void> Ap2RtspConnection::ControlSource::read_exact(std::span<std::uint8_t> out) {
  // A read may return fewer bytes than asked for, so the span shrinks by what arrived until
  // nothing is left to fill.
  while (!out.empty()) {
    auto n = socket_.read_some(std::span(reinterpret_cast<char*>(out.data()), out.size()));
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n == 0) return fail("AP2 RTSP: unexpected end of stream inside a sealed frame");
    out = out.subspan(*n);
  }
  return {};
}

Result<TransientPairResult> Ap2RtspConnection::pair_setup_transient() {
  static constexpr std::string_view kPath = "/pair-setup";
  static constexpr std::string_view kType = "application/octet-stream";
  const RtspHeaders headers{{"X-Apple-HKP", "4"}};

  SrpClient srp(kTransientPin);
  auto m2 = request("POST", kPath, headers, kType, transient_m1());
  if (!m2) return std::unexpected(std::move(m2.error()));
  // This is a regular result and not an error, so the caller can turn to PIN pairing. No keys have
  // been installed at this point.
  if (m2->status == 470) {
    kLog.debug("AirPlay 2: transient pair-setup got 470 — receiver requires PIN pairing");
    return TransientNeedsPin{};
  }
  if (m2->status != 200) return fail("pair-setup M1 → {} {}", m2->status, sanitize_for_log(m2->reason));
  auto m3 = transient_handle_m2(srp, m2->body);
  if (!m3) return std::unexpected(std::move(m3.error()));
  auto m4 = request("POST", kPath, headers, kType, *m3);
  if (!m4) return std::unexpected(std::move(m4.error()));
  if (m4->status != 200) return fail("pair-setup M3 → {} {}", m4->status, sanitize_for_log(m4->reason));
  // srp carries the state from M2 to M4 and is given up here, so it must not be used afterwards.
  auto keys = transient_handle_m4(std::move(srp), m4->body);
  if (!keys) return std::unexpected(std::move(keys.error()));
  // M1 to M4 all travel in plain form. The keys go in only after the M4 response has been read and
  // accepted, and the next request is the first sealed one.
  install_keys(std::move(keys->write_key), std::move(keys->read_key));
  kLog.debug("AirPlay 2: transient pairing complete, channel encrypted");
  return TransientPaired{std::move(keys->shared_key)};
}

}  // namespace corvane::ap2
