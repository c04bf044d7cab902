/*
 * Speaks the client side of RTSP to an AirPlay receiver over one TCP connection, one request and
 * its answer at a time. Most calls go through `send_answering_digest`, which takes a new CSeq, has
 * `build_request` make the text and `exchange` send it and read the answer, and repeats the
 * request once when a 401 brings a Digest challenge; `set_metadata` leaves that retry out. What
 * one answer teaches is kept in `state_` for later requests: the challenge's realm and nonce, and
 * the Session id from SETUP. A successful ANNOUNCE makes `drop` send TEARDOWN before it closes the
 * socket. An exchange that breaks off poisons the connection, and later requests then fail without
 * touching the socket.
 */
#include "airplay/rtsp.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include <boost/system/error_code.hpp>
#include <fmt/format.h>

#include "airplay/crypto.hpp"
#include "airplay/rtsp_socket.hpp"
#include "base/base64.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

namespace corvane::airplay {
namespace {

const log::Target kLog{"corvane::airplay::rtsp"};

// A failed receive in the words of the system's error codes ("Connection timed out" once
// the exchange's deadline has passed).
Error receive_error(int error_number) {
  // A socket whose receive time-out runs out reports EAGAIN, whose own text ("Resource temporarily
  // unavailable") would hide that the receiver was too slow, so it is turned into ETIMEDOUT first.
  const int code = error_number == EAGAIN || error_number == EWOULDBLOCK ? ETIMEDOUT : error_number;
  return Error(boost::system::error_code(code, boost::system::system_category()).message());
}

// Error number 0 stands for a send that took no bytes without a system error, so there is no errno
// text to show for it. EAGAIN on a socket with a send time-out means that the time ran out.
Error send_error(int error_number) {
  if (error_number == 0) return Error("the receiver accepted no bytes");
  if (error_number == EAGAIN) return Error("send timed out");
  return errno_error("send", error_number);
}

// Control characters in a value that goes back into a request would let a receiver add
// lines to it (a lone CR survives the head's split at LF), so such values count as absent.
bool has_control(std::string_view text) {
  // The cast matters where `char` is signed: a UTF-8 byte such as 0xC3 would be negative there,
  // hence below 0x20, and an accented realm would count as having a control character.
  return std::ranges::any_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// The status and reason of an answer for a message: the reason comes from the receiver.
std::string status_of(const RtspResponse& response) {
  return fmt::format("{} {}", response.status, sanitize_for_log(response.reason, 128));
}

// The case of the hex digits is part of the result and not just its looks: the Digest response
// hashes the hex text of earlier hashes, so both ends must use the same case. The raw digest sits
// in a SecretBytes because it may come from the password.
std::string md5_hex(std::string_view text, bool upper_case) {
  SecretBytes<16> digest;
  digest_into(DigestKind::Md5, {text_bytes(text)}, digest.span());
  return hex_text(digest.span(), upper_case ? HexCase::Upper : HexCase::Lower);
}

// Holds copies, since the parsed views point into a response header and the values must outlive
// that response in the connection's state.
struct DigestChallenge {
  std::string realm;
  std::string nonce;
};

// Takes off all quotes at both ends, so `"abc"` and `abc` give the same value and `""` gives an
// empty one, which the challenge parser then refuses.
std::string_view strip_quotes(std::string_view text) {
  while (text.starts_with('"')) text.remove_prefix(1);
  while (text.ends_with('"')) text.remove_suffix(1);
  return text;
}

// Only "Digest " challenges are answered; realm and nonce may be quoted or not.
std::optional<DigestChallenge> parse_digest_challenge(const std::string* header) {
  // A missing header and another scheme such as Basic both come out as no challenge, which the
  // caller reports as failed authentication.
  if (header == nullptr || !header->starts_with("Digest ")) return std::nullopt;
  std::string_view rest = std::string_view(*header).substr(7);
  std::optional<std::string_view> realm;
  std::optional<std::string_view> nonce;
  // Each comma-separated piece is trimmed before its name is compared, since a space usually
  // follows the comma: `realm="a", nonce="b"` gives the pieces `realm="a"` and `nonce="b"`. Other
  // parameters are passed over, and if a name comes twice the later value counts.
  while (true) {
    const std::size_t comma = rest.find(',');
    const std::string_view piece = trim_unicode(rest.substr(0, comma));
    if (piece.size() >= 6 && piece.starts_with("realm=")) realm = strip_quotes(trim_unicode(piece.substr(6)));
    if (piece.size() >= 6 && piece.starts_with("nonce=")) nonce = strip_quotes(trim_unicode(piece.substr(6)));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // Both values are needed for the hash and are written back into the Authorization line, so one
  // that is absent, empty or has control characters makes the whole challenge unusable.
  if (!realm || !nonce || realm->empty() || nonce->empty() || has_control(*realm) || has_control(*nonce)) {
    return std::nullopt;
  }
  return DigestChallenge{std::string(*realm), std::string(*nonce)};
}

}  // namespace

// ---- pure parts ----

std::string digest_authorization(std::string_view user, std::string_view realm, std::string_view nonce,
                                 std::string_view password, std::string_view method, std::string_view uri,
                                 bool upper_case) {
  // The response is MD5(HA1:nonce:HA2), with HA1 = MD5(user:realm:password) and HA2 =
  // MD5(method:uri). Method and URI are hashed in, so the line fits one kind of request and has to
  // be worked out anew for each.
  std::string a1 = fmt::format("{}:{}:{}", user, realm, password);
  std::string ha1 = md5_hex(a1, upper_case);
  wipe(a1);
  const std::string ha2 = md5_hex(fmt::format("{}:{}", method, uri), upper_case);
  std::string a3 = fmt::format("{}:{}:{}", ha1, nonce, ha2);
  // HA1 is as good as the password for this realm, and `a3` contains it, so both are wiped like
  // the text with the password itself. HA2 is made of public values and needs no wiping.
  wipe(ha1);
  const std::string response = md5_hex(a3, upper_case);
  wipe(a3);
  return fmt::format(R"(Digest username="{}", realm="{}", nonce="{}", uri="{}", response="{}")", user, realm, nonce,
                     uri, response);
}

// The latency in frames that the receiver states, or nothing when the header is absent, is not a
// number or exceeds `kMaxAudioLatencyFrames`; a bad value is thus no error. The number is parsed
// as 64 bits so that the range check comes before it is narrowed to 32.
std::optional<std::uint32_t> audio_latency(const RtspResponse& response) {
  const std::string* value = response.header("audio-latency");
  if (value == nullptr) return std::nullopt;
  const auto frames = parse_plus_decimal<std::uint64_t>(trim_unicode(*value));
  if (!frames || *frames > kMaxAudioLatencyFrames) return std::nullopt;
  return static_cast<std::uint32_t>(*frames);
}

// Reads the receiver's UDP ports from the Transport header. The server port is required because
// the audio goes there; the other two fall back to it. For example,
// `server_port=6001;control_port=0` gives 6001 for all three, as a port of 0 counts as absent.
Result<SetupReply> setup_reply(const RtspResponse& response) {
  const std::string* transport = response.header("transport");
  if (transport == nullptr) return fail("SETUP response missing Transport header");
  // Port 0 is no port a receiver listens on.
  const auto port = [](std::string_view text) -> std::optional<std::uint16_t> {
    // An unparsable text leaves `value` empty, and an empty optional does not equal 0, so it is
    // returned as it is and still means no port.
    const auto value = parse_plus_decimal<std::uint16_t>(text);
    return value == 0 ? std::nullopt : value;
  };
  std::optional<std::uint16_t> server;
  std::optional<std::uint16_t> control;
  std::optional<std::uint16_t> timing;
  std::string_view rest = *transport;
  while (true) {
    const std::size_t semicolon = rest.find(';');
    const std::string_view piece = rest.substr(0, semicolon);
    // Pieces without `=`, such as `unicast`, carry no port and are passed over.
    if (const std::size_t eq = piece.find('='); eq != std::string_view::npos) {
      const std::string_view key = trim_unicode(piece.substr(0, eq));
      const std::string_view value = piece.substr(eq + 1);
      // A range such as `6001-6002` gives its first port. Without a dash `find` returns npos and
      // `substr` takes the whole value.
      if (key == "server_port") server = port(value.substr(0, value.find('-')));
      if (key == "control_port") control = port(value);
      if (key == "timing_port") timing = port(value);
    }
    if (semicolon == std::string_view::npos) break;
    rest.remove_prefix(semicolon + 1);
  }
  if (!server) return fail("SETUP: no server_port in transport");
  return SetupReply{audio_latency(response), *server, control.value_or(*server), timing.value_or(*server)};
}

// `key_lines` comes last in the body, so it must be empty or made of whole lines that end in CRLF,
// as `sdp_key_lines` returns them.
std::string announce_sdp(std::uint64_t session_id, const IpAddress& local_ip, const IpAddress& remote_ip,
                         std::string_view key_lines) {
  // The fmtp line is the ALAC stream description: 352 frames per packet, compatible
  // version 0, 16 bits, history multiplier 40, initial history 10, Rice limit 14,
  // 2 channels, maximum run 255, maximum frame bytes 0, average bit rate 0, 44100 Hz.
  return fmt::format(
      "v=0\r\n"
      "o=iTunes {} 0 IN IP4 {}\r\n"
      "s=iTunes\r\n"
      "c=IN IP4 {}\r\n"
      "t=0 0\r\n"
      "m=audio 0 RTP/AVP 96\r\n"
      "a=rtpmap:96 AppleLossless\r\n"
      "a=fmtp:96 352 0 16 40 10 14 2 255 0 0 44100\r\n"
      "{}",
      session_id, local_ip.to_string(), remote_ip.to_string(), key_lines);
}

// The SDP lines that tell the receiver the audio key and IV. With AesRsa the plain key is wrapped
// here, which can fail; with AesMfi the cipher already brings its wrapped key. None gives an empty
// string, so the SDP names no key and ends with the fmtp line.
Result<std::string> sdp_key_lines(const Cipher& cipher) {
  const std::string iv = base64_encode(cipher.iv, Base64Padding::Omit);
  switch (cipher.mode) {
    case CipherMode::None: return std::string();
    case CipherMode::AesRsa: {
      auto wrapped = rsa_wrap_key(cipher.key.span());
      if (!wrapped) return std::unexpected(std::move(wrapped.error()));
      return fmt::format("a=rsaaeskey:{}\r\na=aesiv:{}\r\n", base64_encode(*wrapped, Base64Padding::Omit), iv);
    }
    case CipherMode::AesMfi:
      return fmt::format("a=mfiaeskey:{}\r\na=aesiv:{}\r\n", base64_encode(cipher.wrapped_key, Base64Padding::Omit),
                         iv);
  }
  return std::string();
}

// ---- the connection ----

Result<RtspConnection> RtspConnection::connect(RtspConnectConfig config) {
  // Connecting sends no request: it opens the socket, sets its time-outs and draws the ids that
  // stay the same for the life of the connection. The session id is used in both the request URI
  // and the SDP.
  const SocketAddress peer{config.remote_ip, config.port};
  // Rounded up, so a time-out of 1.5 ms becomes 2 ms and a positive one below a millisecond does
  // not become 0.
  const auto timeout = std::chrono::ceil<std::chrono::milliseconds>(config.timeout);
  auto socket = tcp_connect(peer, timeout);
  if (!socket) {
    return std::unexpected(std::move(socket.error()).context(fmt::format("connecting RTSP control TCP to {}", peer.to_string())));
  }
  if (auto set = set_io_timeouts(socket->get(), timeout); !set) return std::unexpected(std::move(set.error()));

  State state;
  state.socket = std::move(*socket);
  state.remote_ip = config.remote_ip;
  state.local_ip = config.local_ip;
  state.session_id = random_value<std::uint32_t>();
  state.client_instance = format_client_instance(random_value<std::uint64_t>());
  state.dacp_id = format_client_instance(random_value<std::uint64_t>());
  state.active_remote = fmt::format("{}", random_value<std::uint32_t>());
  state.timeout = timeout;
  state.password = std::move(config.password);
  state.legacy_digest = config.legacy_digest;
  return RtspConnection(std::move(state));
}

RtspConnection::RtspConnection(RtspConnection&& other) noexcept : state_(std::move(other.state_)) {}

RtspConnection& RtspConnection::operator=(RtspConnection&& other) noexcept {
  if (this != &other) {
    // The old connection is ended first, while its socket and session id are still here for the
    // TEARDOWN. The self-assignment test keeps `x = std::move(x)` from ending a live session.
    drop();
    state_ = std::move(other.state_);
  }
  return *this;
}

std::string RtspConnection::request_uri() const { return rtsp_session_url(state_.local_ip, state_.session_id); }

// Writes the request as one string from the current state. It uses `cseq` as it stands, so the
// caller must raise it first; otherwise two requests would share a number and `exchange` could not
// tell their answers apart.
std::string RtspConnection::build_request(std::string_view method, std::string_view uri,
                                          const RtspHeaders& extra_headers, std::span<const std::uint8_t> body,
                                          const Layout& layout) const {
  const State& s = state_;
  // Room for the whole request up front, so that no reallocation leaves a copy of the
  // Authorization line behind unwiped.
  std::size_t extra_size = 0;
  // The 4 is for the ": " and the CRLF around each header. The URI is counted twice below because
  // it is in the request line and again in the Authorization line.
  for (const auto& [name, value] : extra_headers) extra_size += name.size() + value.size() + 4;
  if (s.digest_realm && s.digest_nonce) extra_size += s.digest_realm->size() + s.digest_nonce->size();
  std::string out;
  out.reserve(1024 + method.size() + 2 * uri.size() + extra_size + body.size());
  auto it = std::back_inserter(out);
  fmt::format_to(it, "{} {} RTSP/1.0\r\nCSeq: {}\r\nUser-Agent: {}\r\n", method, uri, s.cseq, kRtspUserAgent);
  fmt::format_to(it, "Client-Instance: {}\r\nDACP-ID: {}\r\nActive-Remote: {}\r\n", s.client_instance, s.dacp_id,
                 s.active_remote);
  // Once a challenge has been stored, later requests carry the Authorization line at the first try
  // and are spared a 401 round trip. The legacy form goes with the user name "iTunes" and
  // upper-case hex, the other with an empty name and lower-case hex.
  if (s.digest_realm && s.digest_nonce && s.password) {
    std::string authorization = digest_authorization(s.legacy_digest ? "iTunes" : "", *s.digest_realm,
                                                     *s.digest_nonce, s.password->text(), method, uri, s.legacy_digest);
    fmt::format_to(it, "Authorization: {}\r\n", authorization);
    wipe(authorization);
  }
  // Left out until SETUP has given a session id, even when the layout asks for it.
  if (layout.session && s.session) fmt::format_to(it, "Session: {}\r\n", *s.session);
  for (const auto& [name, value] : extra_headers) fmt::format_to(it, "{}: {}\r\n", name, value);
  // An empty body normally goes without the header; `always_length` writes `Content-Length: 0` for
  // it.
  if (layout.always_length || !body.empty()) fmt::format_to(it, "Content-Length: {}\r\n", body.size());
  out += "\r\n";
  out.append(reinterpret_cast<const char*>(body.data()), body.size());
  return out;
}

// Sends one finished request and returns the answer that belongs to it, whatever its status: a 401
// or 500 is a success here. A failed send or read poisons the connection, because part of a
// message may be left on the stream and the next answer could no longer be found reliably.
Result<RtspResponse> RtspConnection::exchange(std::string_view request_bytes) {
  State& s = state_;
  if (s.poisoned) return fail("RTSP connection is poisoned (an earlier request failed mid-response)");
  // The request and its whole answer, stale ones before it included, are due within the
  // time-out of one request, counted from here.
  RtspSocketSource source(s.socket.get(), &receive_error);
  source.hold_to(Deadline::after(s.timeout));
  if (auto sent = source.send(text_bytes(request_bytes)); !sent) {
    s.poisoned = true;
    return std::unexpected(send_error(sent.error()).context("writing RTSP request"));
  }
  // Bytes after a stale answer belong to the next answer; what follows the answer
  // returned is dropped with the reader.
  ResponseReader reader;
  for (int stale = 0;;) {
    auto response = reader.next(source);
    if (!response) {
      s.poisoned = true;
      return std::unexpected(std::move(response.error()).context("reading RTSP response"));
    }
    kLog.debug("RTSP < {} ({} headers, {}B body)", status_of(*response), response->headers.size(),
               response->body.size());
    const std::string* cseq_header = response->header("cseq");
    const auto cseq = cseq_header ? parse_plus_decimal<std::uint32_t>(*cseq_header) : std::nullopt;
    // An answer without a readable CSeq is taken as the current one, since nothing shows it to be
    // old. With `cseq` at 7, answers numbered 5 and 6 are skipped and 7 is returned.
    if (!cseq || *cseq >= s.cseq) return response;
    // An answer to an earlier request (one the receiver answered twice, say) can still
    // be on its way; it is skipped, a few times at most.
    if (++stale > 3) {
      s.poisoned = true;
      return fail("RTSP connection desynced: >3 stale responses in a row");
    }
    kLog.debug("RTSP: discarding stale response (CSeq {} < current {})", *cseq, s.cseq);
  }
}

// Sends a request and answers at most one 401. The second attempt is built from scratch, as it
// needs the new Authorization line, and statuses other than 401 go back to the caller to judge.
Result<RtspResponse> RtspConnection::send_answering_digest(std::string_view method, std::string_view uri,
                                                           const RtspHeaders& extra_headers,
                                                           std::span<const std::uint8_t> body, const Layout& layout) {
  State& s = state_;
  for (int attempt = 0;; ++attempt) {
    // Raised for each attempt and not once per call: the retry then has its own number, and a
    // repeated answer to the first attempt counts as stale.
    ++s.cseq;
    std::string bytes = build_request(method, uri, extra_headers, body, layout);
    kLog.debug("RTSP > {} {} (CSeq={}, body={}B)", method, uri, s.cseq, body.size());
    auto response = exchange(bytes);
    wipe(bytes);  // it may carry the Authorization line
    if (!response || response->status != 401) return response;

    const std::string refused =
        fmt::format("authentication failed for {} — wrong AirPlay password?", s.remote_ip.to_string());
    // A second 401 came although the request was hashed with the receiver's latest challenge, so
    // trying again would not help.
    if (attempt > 0) return std::unexpected(Error(refused));
    auto challenge = parse_digest_challenge(response->header("www-authenticate"));
    if (!challenge) return std::unexpected(Error(refused));
    // Stored over any earlier challenge, so a nonce that the receiver no longer accepts is
    // replaced by the one in its 401 and the retry uses that.
    s.digest_realm = std::move(challenge->realm);
    s.digest_nonce = std::move(challenge->nonce);
    // Tested after the challenge has been understood, so that the message can say a password is
    // missing and not that it is wrong.
    if (!s.password) return fail("{} is password-protected — a password is required", s.remote_ip.to_string());
  }
}

Result<RtspResponse> RtspConnection::request(std::string_view method, std::string_view uri,
                                             const RtspHeaders& extra_headers, std::span<const std::uint8_t> body,
                                             bool include_session) {
  return send_answering_digest(method, uri, extra_headers, body, Layout{.session = include_session});
}

// Checks that the receiver still answers. A 501 counts as alive: the receiver does not implement
// OPTIONS, but it read the request and replied. The Session header is left out.
Result<void> RtspConnection::options_keepalive() {
  auto response = request("OPTIONS", "*", {}, {}, false);
  if (!response) return std::unexpected(std::move(response.error()));
  if (response->status == 200 || response->status == 501) return {};
  return fail("OPTIONS keepalive → {}", status_of(*response));
}

Result<void> RtspConnection::options_challenge() {
  std::array<std::uint8_t, 16> challenge;
  // Fresh random bytes for each call. An exchange that fails, or a 401 that cannot be answered, is
  // still an error of this method; other statuses pass.
  fill_random(challenge);
  auto response =
      request("OPTIONS", "*", {{"Apple-Challenge", base64_encode(challenge, Base64Padding::Omit)}}, {}, true);
  if (!response) return std::unexpected(std::move(response.error()));
  // Neither the status nor the Apple-Response is checked: receivers that answer the
  // challenge badly still play.
  const std::string* public_header = response->header("public");
  kLog.debug("RTSP OPTIONS: Public='{}', Apple-Response present: {}",
             public_header ? sanitize_for_log(*public_header) : std::string(),
             response->header("apple-response") != nullptr);
  return {};
}

// Describes the stream and its key to the receiver. A 403 leads to one `auth_setup` and one more
// try with the same SDP; a second 403 falls through to the status test and fails.
Result<void> RtspConnection::announce(const Cipher& cipher) {
  auto key_lines = sdp_key_lines(cipher);
  if (!key_lines) return std::unexpected(std::move(key_lines.error()));
  const std::string sdp = announce_sdp(state_.session_id, state_.local_ip, state_.remote_ip, *key_lines);
  const std::string uri = request_uri();
  const RtspHeaders headers{{"Content-Type", "application/sdp"}};
  auto response = request("ANNOUNCE", uri, headers, text_bytes(sdp), true);
  if (!response) return std::unexpected(std::move(response.error()));
  if (response->status == 403) {
    // A receiver that refuses ANNOUNCE this way wants the /auth-setup agreement first;
    // only that it was made matters, its secret is not used.
    kLog.warn("ANNOUNCE returned 403; attempting /auth-setup then retrying");
    if (auto secret = auth_setup(); !secret) {
      return std::unexpected(std::move(secret.error()).context("auth-setup after ANNOUNCE 403"));
    }
    response = request("ANNOUNCE", uri, headers, text_bytes(sdp), true);
    if (!response) return std::unexpected(std::move(response.error()));
  }
  if (response->status != 200) return fail("ANNOUNCE failed: {}", status_of(*response));
  // Set after a 200 and not before: from here on the receiver holds a session that `drop` has to
  // end with TEARDOWN.
  state_.announced = true;
  return {};
}

// Tells the receiver our control and timing ports and returns its own. It is also where the
// session id comes from, which later requests then quote.
Result<SetupReply> RtspConnection::setup(std::uint16_t control_port, std::uint16_t timing_port) {
  const std::string transport = fmt::format(
      "RTP/AVP/UDP;unicast;interleaved=0-1;mode=record;control_port={};timing_port={}", control_port, timing_port);
  auto response = request("SETUP", request_uri(), {{"Transport", transport}}, {}, true);
  if (!response) return std::unexpected(std::move(response.error()));
  if (response->status != 200) return fail("SETUP failed: {}", status_of(*response));
  // Stored before the ports are parsed, so that a TEARDOWN after a bad Transport header can still
  // name the session. Parameters after the semicolon are cut off: `1;timeout=60` is kept as `1`.
  // An id with control characters is ignored, and any earlier one stays.
  if (const std::string* session = response->header("session")) {
    const std::string_view id = trim_unicode(std::string_view(*session).substr(0, session->find(';')));
    if (!has_control(id)) state_.session = std::string(id);
  }
  return setup_reply(*response);
}

// Starts playback at the given sequence number and RTP time, which should be those of the first
// audio packet. An empty optional inside a success means that the receiver gave no usable latency.
Result<std::optional<std::uint32_t>> RtspConnection::record(std::uint16_t initial_seq, std::uint32_t initial_rtptime) {
  auto response = request("RECORD", request_uri(),
                          {{"Range", "npt=0-"}, {"RTP-Info", fmt::format("seq={};rtptime={}", initial_seq, initial_rtptime)}},
                          {}, true);
  if (!response) return std::unexpected(std::move(response.error()));
  if (response->status != 200) return fail("RECORD failed: {}", status_of(*response));
  return audio_latency(*response);
}

Result<void> RtspConnection::set_volume(float db) {
  // Six decimals, as in `volume: -20.000000`; the CRLF is part of the body and counts in
  // Content-Length.
  const std::string body = fmt::format("volume: {:.6f}\r\n", db);
  auto response = request("SET_PARAMETER", request_uri(), {{"Content-Type", "text/parameters"}}, text_bytes(body), true);
  if (!response) return std::unexpected(std::move(response.error()));
  if (response->status != 200) return fail("SET_PARAMETER volume failed: {}", status_of(*response));
  return {};
}

Result<void> RtspConnection::set_metadata(std::span<const std::uint8_t> dmap, std::uint32_t rtptime) {
  // `exchange` would refuse too, but testing here keeps `cseq` and the debug log free of a request
  // that is not sent.
  if (state_.poisoned) return fail("RTSP connection is poisoned");
  // This method bypasses `send_answering_digest`, so it has to raise the number itself before the
  // request is built.
  ++state_.cseq;
  const std::string uri = request_uri();
  std::string bytes = build_request(
      "SET_PARAMETER", uri,
      {{"RTP-Info", fmt::format("rtptime={}", rtptime)}, {"Content-Type", "application/x-dmap-tagged"}}, dmap,
      Layout{.session = true, .always_length = true});
  kLog.debug("RTSP > SET_PARAMETER {} (metadata, {}B)", uri, dmap.size());
  auto response = exchange(bytes);
  wipe(bytes);
  if (!response) return std::unexpected(std::move(response.error()));
  // No Digest retry here: a 401 is a failure like any other status.
  if (response->status != 200) return fail("SET_PARAMETER metadata → {}", status_of(*response));
  return {};
}

// Agrees on a secret with the receiver by X25519 and returns it. The request body is one byte of
// value 1 followed by our 32-byte public key, 33 bytes in all.
Result<SecretBytes<32>> RtspConnection::auth_setup() {
  // The scalar lives only in this call; it is wiped when `keys` goes.
  const X25519KeyPair keys = x25519_key_pair();
  std::array<std::uint8_t, 33> body{};
  body[0] = 0x01;
  std::ranges::copy(keys.public_key, body.begin() + 1);
  auto response = send_answering_digest("POST", "/auth-setup", {{"Content-Type", "application/octet-stream"}}, body,
                                        Layout{.session = true, .always_length = true});
  if (!response) return std::unexpected(std::move(response.error()).context("sending /auth-setup"));
  if (response->status != 200) return fail("auth-setup → {}", status_of(*response));
  // The first 32 bytes of the answer are used as the receiver's public key, so a shorter body
  // would be read past its end below. Bytes after them are ignored.
  if (response->body.size() < 32) {
    return fail("auth-setup response too short ({}B, need ≥32 for the receiver pubkey)", response->body.size());
  }
  auto secret = x25519_shared_secret(keys.scalar, std::span<const std::uint8_t, 32>(response->body.data(), 32));
  if (!secret) return std::unexpected(std::move(secret.error()));
  kLog.debug("auth-setup OK ({}B response, ECDH shared secret derived)", response->body.size());
  return secret;
}

// Tells the receiver that the session is over but leaves the socket open; `drop` closes it. A
// failure is just logged, since the session ends on our side either way.
void RtspConnection::teardown() {
  if (state_.torn_down || !state_.socket) return;
  // Set before the request, so that a TEARDOWN that fails is not sent again by `drop` with another
  // wait for the time-out.
  state_.torn_down = true;
  if (auto response = request("TEARDOWN", request_uri(), {}, {}, true); !response) {
    kLog.warn("RTSP TEARDOWN failed (continuing anyway): {}", response.error());
  }
}

void RtspConnection::drop() {
  // Has to come first: TEARDOWN needs the socket, the session id and the Digest values that the
  // lines below clear. Without a successful ANNOUNCE the socket is simply closed.
  if (state_.socket && state_.announced && !state_.torn_down) teardown();
  state_.socket.reset();
  state_.password.reset();  // the Secret wipes itself
  state_.digest_realm.reset();
  state_.digest_nonce.reset();
  state_.session.reset();
}

}  // namespace corvane::airplay
