// The AirPlay 1 RTSP client: one TCP control connection to a receiver's RAOP service,
// requests in a fixed header layout, one Digest retry after a 401, and an operation per
// request a session needs (OPTIONS, ANNOUNCE, SETUP, RECORD, SET_PARAMETER, /auth-setup,
// TEARDOWN). Responses are read by `ResponseReader` (rtsp_wire.hpp).
//
// One caller at a time: the connection has no lock of its own. A request that fails after
// it was written, or while its answer was read, poisons the connection; every later
// request then fails at once. Dropping a connection that completed ANNOUNCE sends its
// TEARDOWN (once) and wipes the password.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "airplay/key_exchange.hpp"
#include "airplay/rtsp_wire.hpp"
#include "base/error.hpp"
#include "base/net.hpp"
#include "base/secret.hpp"
#include "base/socket.hpp"

namespace corvane::airplay {

// The user agent of every request: unlike the program's other requests, these present
// themselves as the desktop sender that receivers know.
inline constexpr std::string_view kRtspUserAgent =
    "iTunes/12.13.10 (Windows; Microsoft Windows 11 x64 (Build 26200); x64) (dt:2)";

// Receivers answer Audio-Latency in frames at 44100 Hz; anything above 10 s is no
// latency a receiver means, and counts as absent.
inline constexpr std::uint32_t kMaxAudioLatencyFrames = 441000;

// What a connection needs to know of the receiver and of this computer.
struct RtspConnectConfig {
  IpAddress remote_ip;
  std::uint16_t port = 0;  // the receiver's RAOP port
  IpAddress local_ip;      // this computer's address as the session advertises it
  // Connect, send and receive time-out (receive and send in whole milliseconds, rounded up);
  // also the time within which a whole exchange (the request and its answer) must be over.
  std::chrono::nanoseconds timeout = std::chrono::seconds(3);
  std::optional<Secret> password;
  // The Digest form: true (receivers that announce no model) gives the user "iTunes" and
  // upper-case hex digits, false an empty user and lower-case digits.
  bool legacy_digest = false;
};

struct SetupReply {
  std::optional<std::uint32_t> audio_latency;  // frames at 44100 Hz
  std::uint16_t server_port = 0;               // the receiver's audio UDP port
  std::uint16_t control_port = 0;
  std::uint16_t timing_port = 0;
};

using RtspHeaders = std::vector<std::pair<std::string, std::string>>;

class RtspConnection {
 public:
  // Opens the connection ("connecting RTSP control TCP to {address:port}") and draws the
  // session's random identity.
  static Result<RtspConnection> connect(RtspConnectConfig config);

  RtspConnection(RtspConnection&& other) noexcept;
  RtspConnection& operator=(RtspConnection&& other) noexcept;  // drops this one first
  RtspConnection(const RtspConnection&) = delete;
  RtspConnection& operator=(const RtspConnection&) = delete;
  ~RtspConnection() { drop(); }

  // One request in the common layout; a 401 with a Digest challenge is answered once.
  Result<RtspResponse> request(std::string_view method, std::string_view uri, const RtspHeaders& extra_headers,
                               std::span<const std::uint8_t> body, bool include_session);
  // Writes complete request bytes and reads the answer, discarding up to three stale ones.
  Result<RtspResponse> exchange(std::string_view request_bytes);

  Result<void> options_keepalive();
  Result<void> options_challenge();
  Result<void> announce(const Cipher& cipher);
  Result<SetupReply> setup(std::uint16_t control_port, std::uint16_t timing_port);
  // The receiver's Audio-Latency, when it names one.
  Result<std::optional<std::uint32_t>> record(std::uint16_t initial_seq, std::uint32_t initial_rtptime);
  Result<void> set_volume(float db);
  Result<void> set_metadata(std::span<const std::uint8_t> dmap, std::uint32_t rtptime);
  // The X25519 agreement of /auth-setup: the 32-byte shared secret.
  Result<SecretBytes<32>> auth_setup();
  // Sent at most once; a failure is only logged.
  void teardown();
  // TEARDOWN when ANNOUNCE succeeded and none was sent, then close and wipe the password.
  void drop();

  // "rtsp://{local_ip}/{session_id}", the URI of every request but OPTIONS and /auth-setup.
  std::string request_uri() const;
  std::uint32_t cseq() const { return state_.cseq; }
  std::uint64_t session_id() const { return state_.session_id; }
  const std::optional<std::string>& session() const { return state_.session; }
  bool poisoned() const { return state_.poisoned; }
  bool announced() const { return state_.announced; }
  const IpAddress& remote_ip() const { return state_.remote_ip; }

 private:
  struct State {
    UniqueFd socket;
    IpAddress remote_ip;
    IpAddress local_ip;
    std::chrono::milliseconds timeout{0};
    std::uint64_t session_id = 0;
    std::uint32_t cseq = 0;
    std::string client_instance;
    std::string dacp_id;
    std::string active_remote;
    std::optional<std::string> session;
    std::optional<Secret> password;
    std::optional<std::string> digest_realm;
    std::optional<std::string> digest_nonce;
    bool announced = false;
    bool torn_down = false;
    bool poisoned = false;
    bool legacy_digest = false;
  };
  // Where the request variants differ: the Session line only when asked (or whenever a
  // session is known), the Content-Length line only for a body (or always).
  struct Layout {
    bool session = false;
    bool always_length = false;
  };

  explicit RtspConnection(State state) : state_(std::move(state)) {}
  std::string build_request(std::string_view method, std::string_view uri, const RtspHeaders& extra_headers,
                            std::span<const std::uint8_t> body, const Layout& layout) const;
  Result<RtspResponse> send_answering_digest(std::string_view method, std::string_view uri,
                                             const RtspHeaders& extra_headers, std::span<const std::uint8_t> body,
                                             const Layout& layout);

  State state_;
};

// The Authorization value of RFC 2617 Digest without qop: username, realm, nonce, uri and
// response, each quoted; MD5 hex digits in upper or lower case.
std::string digest_authorization(std::string_view user, std::string_view realm, std::string_view nonce,
                                 std::string_view password, std::string_view method, std::string_view uri,
                                 bool upper_case);

// The "audio-latency" header in frames; absent, unparsable or above 10 s gives none.
std::optional<std::uint32_t> audio_latency(const RtspResponse& response);

// The ports of a SETUP answer's "transport" header and its Audio-Latency; a port of 0
// counts as unknown. Fails without a Transport header or a server_port.
Result<SetupReply> setup_reply(const RtspResponse& response);

// The ANNOUNCE body: the SDP lines of the ALAC stream, then the cipher's key lines.
std::string announce_sdp(std::uint64_t session_id, const IpAddress& local_ip, const IpAddress& remote_ip,
                         std::string_view key_lines);
// "a=rsaaeskey:"/"a=mfiaeskey:" and "a=aesiv:" lines for a cipher (none for plain audio).
Result<std::string> sdp_key_lines(const Cipher& cipher);

}  // namespace corvane::airplay
