// The AirPlay 1 audio sender: one thread per session regroups the broadcaster's 10 ms PCM
// chunks into packets of 352 stereo frames, makes each an ALAC frame (compressed, or an
// uncompressed escape frame), encrypts it with AES-128-CBC when the session does, puts an
// RTP header in front and sends it over UDP, one packet every 7981859 ns on absolute
// deadlines from its start. Each packet sent goes to the session (for its resend buffer)
// and `rtptime` always holds the RTP timestamp of the next one.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "airplay/crypto.hpp"
#include "airplay/rtp_pacer.hpp"
#include "audio/broadcaster.hpp"
#include "base/channel.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/net.hpp"
#include "base/secret.hpp"
#include "base/socket.hpp"

namespace corvane::airplay {

// The AES-128-CBC key and IV of the session's audio. The sender holds its own copy, and
// it is wiped when the sender ends.
struct RtpCipher {
  SecretBytes<16> key;
  SecretBytes<16> iv;
};

// Everything the sender thread owns or shares, handed over whole by the session.
struct RtpSenderConfig {
  Receiver<PcmChunk> pcm;  // the session's broadcaster subscription
  std::string name;        // the receiver's name, for the thread name
  SocketAddress destination;
  UniqueFd socket;                    // UDP; closed when the thread ends
  std::optional<RtpCipher> cipher;    // none: the audio goes in the clear
  // `stop`, `rtptime` and `dead` must be set.
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<std::atomic<std::uint32_t>> rtptime;  // written by the sender only
  // Called with the sequence number and the whole packet as sent (the resend buffer's push).
  std::function<void(std::uint16_t seq, std::span<const std::uint8_t> packet)> on_sent;
  std::shared_ptr<std::atomic<bool>> dead;  // set when a send fails
  std::uint32_t initial_rtptime = 0;
  std::uint32_t ssrc = 0;
  std::uint16_t initial_seq = 0;
  bool uncompressed_alac = false;  // escape frames ("alac-escape") instead of the encoder's ("alac")
  // Tests only: the packet with this index (0 = the first) is built, stored and counted
  // but not sent, so the receiver asks for it again.
  std::optional<std::uint64_t> withhold_packet;
};

// Starts `corvane-airplay-rtp:{name}` running `rtp_sender_loop`; the session joins it.
// Fails with "spawning AirPlay audio sender" and the cause.
Result<std::thread> spawn_rtp_sender(RtpSenderConfig config, RtpPacing pacing = {});

// The sender itself, on the calling thread, until `stop`, a send failure (which sets
// `dead`) or the end of the broadcaster's audio.
void rtp_sender_loop(RtpSenderConfig config, RtpPacing pacing = {});

// Encrypts the whole 16-byte blocks at the front of `payload` in place with AES-128-CBC,
// the chain starting from `iv` for every payload; the trailing length mod 16 bytes stay in
// the clear and nothing is padded. A payload shorter than 16 bytes stays as it is. Fails
// only when OpenSSL does.
Result<void> aes_cbc_encrypt_payload(std::uint8_t* payload, std::size_t length, std::span<const std::uint8_t, 16> key,
                                     std::span<const std::uint8_t, 16> iv);

// The same with the key schedule kept from packet to packet: one per sender thread.
class AesCbcPayload {
 public:
  AesCbcPayload(std::span<const std::uint8_t, 16> key, std::span<const std::uint8_t, 16> iv);
  // The key schedule is wiped as the context goes, the IV with its SecretBytes.
  Result<void> encrypt(std::uint8_t* payload, std::size_t length);

 private:
  EvpCipherCtx context_;
  SecretBytes<16> iv_;
};

}  // namespace corvane::airplay
