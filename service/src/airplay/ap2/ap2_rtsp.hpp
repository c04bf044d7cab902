// The AirPlay 2 control connection: one TCP connection to the receiver's AirPlay port that
// carries RTSP/1.0 requests and their responses, plain at first and sealed frame by frame
// once a pairing exchange has installed the control-channel keys. It owns this sender's
// random identities for the life of the connection, the session URL, and the one TEARDOWN.
// Responses are read by the RTSP reader both generations share (airplay/rtsp_wire.hpp) from
// the socket, or from the sealed channel over it, with the deadline of rtsp_socket.hpp.
//
// One thread at a time: in a session the connection sits behind one mutex, held for a
// whole request.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "airplay/ap2/ap2_crypto.hpp"
#include "airplay/ap2/ap2_requests.hpp"
#include "airplay/ap2/ap2_rtsp_wire.hpp"
#include "airplay/ap2/hap_pairing.hpp"
#include "airplay/rtsp_socket.hpp"
#include "airplay/rtsp_wire.hpp"
#include "base/error.hpp"
#include "base/net.hpp"
#include "base/socket.hpp"

namespace corvane::ap2 {

class Ap2RtspConnection {
 public:
  // Connects with `timeout`, which also becomes the write time-out of every request and the
  // time within which each whole response must have arrived after its request.
  static Result<std::unique_ptr<Ap2RtspConnection>> connect(const IpAddress& receiver, std::uint16_t port,
                                                            const IpAddress& local_address,
                                                            std::chrono::milliseconds timeout);

  // Sends TEARDOWN once if the connection became encrypted and none was sent, then closes.
  ~Ap2RtspConnection();
  Ap2RtspConnection(const Ap2RtspConnection&) = delete;
  Ap2RtspConnection& operator=(const Ap2RtspConnection&) = delete;
  Ap2RtspConnection(Ap2RtspConnection&&) = delete;
  Ap2RtspConnection& operator=(Ap2RtspConnection&&) = delete;

  // One request and its response; the status is not judged. After a failure once the
  // request was built (time-out, end of stream, a frame that does not open, a refused head
  // or body), the byte stream is out of step and later requests fail at once.
  Result<Ap2RtspResponse> request(std::string_view method, std::string_view url, const RtspHeaders& extra,
                                  std::optional<std::string_view> content_type, std::span<const std::uint8_t> body);

  // TEARDOWN to the session URL at most once; its outcome is ignored.
  void teardown();

  // Transient pair-setup (M1 to M4 with the fixed PIN). On Paired the keys are installed.
  Result<TransientPairResult> pair_setup_transient();

  // POST /pair-pin-start: asks the receiver to show its PIN.
  Result<void> pair_pin_start();
  // PIN pair-setup (M1 to M6) with the PIN as typed and this sender's identity. The
  // connection stays plain.
  Result<PairingCredentials> pair_setup_pin(std::string_view pin, std::string_view controller_id,
                                            std::string_view controller_seed_hex);
  // Pair-verify with a stored pairing. On success the keys are installed and the shared
  // key (the X25519 secret, the audio key) is returned. A status of 500 to 599 is no
  // refusal of the pairing: it fails as a transport failure does.
  std::expected<Key32, PairVerifyError> pair_verify(const PairingCredentials& credentials);

  // The requests outside pairing; each fails on any status but 200 with its own text.
  // GET /info only informs the log.
  Result<void> get_info();
  Result<TimingSetupReply> setup_timing_ntp(std::uint16_t timing_port);
  Result<TimingSetupReply> setup_timing_ptp(std::uint64_t clock_id, std::string_view identity);
  Result<StreamSetupReply> setup_stream(const Key32& shared_key, std::uint16_t control_port, const StreamParams& params);
  Result<StreamSetupReply> setup_buffered_stream(const Key32& shared_key, std::uint16_t control_port, bool use_aac);
  Result<void> record();
  Result<void> set_volume_db(float db);
  Result<void> set_peers(std::span<const IpAddress> addresses);
  Result<void> set_rate_anchor_time(std::uint64_t rate, std::uint32_t rtp_time, std::uint64_t network_time_ns,
                                    std::uint64_t timeline_id);
  Result<void> flush_buffered(std::uint32_t until_seq, std::uint32_t until_ts);
  Result<void> feedback();

  // Both directions' keys, counters at 0; every later request is sealed.
  void install_keys(Key32 write_key, Key32 read_key);
  bool encrypted() const { return keys_.write_key.has_value(); }
  const ControlChannelKeys& keys() const { return keys_; }

  // "rtsp://{local}/{session_number}", an IPv6 address in brackets.
  std::string session_url() const;
  const std::string& device_id() const { return device_id_; }
  const std::string& client_instance() const { return client_instance_; }
  const std::string& active_remote() const { return active_remote_; }
  const std::string& session_uuid() const { return session_uuid_; }
  std::uint32_t session_number() const { return session_number_; }
  std::uint32_t cseq() const { return cseq_; }
  const IpAddress& local_address() const { return local_address_; }
  bool out_of_step() const { return out_of_step_; }

 private:
  Ap2RtspConnection(UniqueFd socket, IpAddress local_address, std::chrono::milliseconds timeout);

  // A request whose only success is 200; other statuses fail with `what` → status reason
  // (and the body summary when asked).
  Result<Ap2RtspResponse> request_ok(std::string_view what, std::string_view method, std::string_view url,
                                     std::optional<std::string_view> content_type, std::span<const std::uint8_t> body,
                                     bool summary = false, const RtspHeaders& extra = {});
  Result<Ap2RtspResponse> exchange(std::string_view method, std::string_view url, const RtspHeaders& extra,
                                   std::optional<std::string_view> content_type, std::span<const std::uint8_t> body);

  // What the reader reads: the socket while the connection is plain; once the keys are in,
  // whole sealed frames from it, opened and handed out.
  class ControlSource final : public airplay::RtspSource {
   public:
    ControlSource(airplay::RtspSocketSource& socket, ControlChannelKeys& keys) : socket_(socket), keys_(keys) {}
    Result<std::size_t> read_some(std::span<char> buffer) override;

   private:
    Result<void> read_exact(std::span<std::uint8_t> out);
    airplay::RtspSocketSource& socket_;
    ControlChannelKeys& keys_;
    std::vector<std::uint8_t> opened_;  // plaintext of the last frame not yet handed out
    std::size_t handed_ = 0;
  };

  ControlChannelKeys keys_;
  std::string device_id_;
  std::string client_instance_;
  std::string active_remote_;
  std::string session_uuid_;
  UniqueFd socket_;
  std::uint32_t cseq_ = 0;
  std::uint32_t session_number_ = 0;
  IpAddress local_address_;
  std::chrono::milliseconds timeout_;
  airplay::RtspSocketSource socket_source_;
  ControlSource control_source_;
  airplay::RtspReader reader_;
  bool torn_down_ = false;
  bool out_of_step_ = false;
};

// The written form of the random device identity (drawn from the system's CSPRNG when a
// connection is made): 3F:0A:91:C2:7B:E4. Client-Instance is `airplay::format_client_instance`'s.
std::string format_device_id(std::span<const std::uint8_t, 6> bytes);

}  // namespace corvane::ap2
