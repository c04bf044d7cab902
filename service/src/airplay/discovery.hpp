// The airplay/ folder (namespace corvane::airplay): receivers found over mDNS (this file,
// browsing through avahi in mdns); what the senders of both generations share: the RTSP
// response reader and its socket (rtsp_wire, rtsp_socket), the OpenSSL helpers and X25519
// (crypto), the volume in dB (airplay_volume), ALAC frames (alac) and the codec module that
// holds the encoders (codec_module), the RTP header and realtime pacing (rtp_pacer), resend,
// NTP timing and sync (timing) and the PTP timeline (ptp_clock); and the AirPlay 1 sender:
// its RTSP client (rtsp), the audio key exchange (key_exchange), the RTP audio sender (rtp)
// and the session (session). The AirPlay 2 sender is in ap2/.
//
// AirPlay receivers found over mDNS, and what they announce.
//
// Two service types are browsed: "_raop._tcp.local." (AirPlay 1 audio, RAOP) and
// "_airplay._tcp.local." (AirPlay 2). Each resolved announcement is kept in one of two maps
// keyed by the receiver's device id (its hardware address as upper-case hex digits), and
// `lookup`/`list` merge a receiver's two announcements into one `AirplayDevice`, a plain
// value that refers to nothing. A removed instance takes its record with it. The predicates
// on a device decide whether and how the program can stream to it.
//
// Lock order: `raop` before `ap2`; a writer holds only one of them; nothing else is locked
// or waited for while either is held.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "airplay/mdns.hpp"
#include "base/channel.hpp"
#include "base/error.hpp"
#include "base/net.hpp"

namespace corvane::airplay {

inline constexpr std::string_view kRaopServiceType = "_raop._tcp.local.";
inline constexpr std::string_view kAirplayServiceType = "_airplay._tcp.local.";
inline constexpr std::string_view kSpeakerIdPrefix = "airplay:";

// Feature bits of the "features" word (bit 0 is the least significant). Protocol facts as
// receivers announce them: bit 9 audio, bits 46 and 48 the AirPlay 2 (HomeKit-paired)
// audio path, bit 40 buffered audio, bit 41 PTP timing.
inline constexpr std::uint64_t kFeatureAudio = 1ull << 9;
inline constexpr std::uint64_t kFeatureBufferedAudio = 1ull << 40;
inline constexpr std::uint64_t kFeaturePtpTiming = 1ull << 41;
inline constexpr std::uint64_t kFeatureBit46 = 1ull << 46;
inline constexpr std::uint64_t kFeatureBit48 = 1ull << 48;

// Each map keeps at most this many receiver ids (and the AirPlay 2 side as many instance
// names); a LAN has a few dozen at most, and the cap keeps a flood of forged announcements
// from growing the maps without end.
inline constexpr std::size_t kMaxReceivers = 512;

// The path chosen for a device; "none" (an empty optional) means it cannot be streamed to.
enum class AirplayProtocol { RaopLegacy, AirPlay2 };
// "RaopLegacy" or "AirPlay2".
std::string_view to_string(AirplayProtocol protocol);

// One resolved "_raop._tcp.local." announcement.
struct RaopRecord {
  std::string name;              // friendly name from the instance name
  std::vector<std::uint8_t> et;  // encryption types, TXT "et"
  std::vector<std::uint8_t> cn;  // audio codecs, TXT "cn"
  std::optional<std::string> am;  // model, TXT "am"
  std::uint16_t port = 0;
  bool pw = false;  // a password is required
  bool ek = false;
  std::optional<IpAddress> address;  // first IPv4 address resolved
  friend bool operator==(const RaopRecord&, const RaopRecord&) = default;
};

// One resolved "_airplay._tcp.local." announcement.
struct Ap2Record {
  std::optional<std::uint64_t> features;  // TXT "features", or "ft" when that is absent
  std::string name;                       // the instance name
  std::optional<std::string> pk;          // the receiver's public key as announced
  std::optional<std::string> model;
  std::uint16_t port = 0;
  std::optional<IpAddress> address;  // first IPv4 address resolved
  friend bool operator==(const Ap2Record&, const Ap2Record&) = default;
};

// One receiver as the rest of the program sees it, merged from both announcements.
struct AirplayDevice {
  std::optional<std::uint64_t> features;  // from the Ap2Record
  std::string name;
  std::string id;  // the device id, without "airplay:"
  std::vector<std::uint8_t> et;  // from the RaopRecord (empty without one)
  std::vector<std::uint8_t> cn;
  std::optional<std::string> pk;  // from the Ap2Record
  std::optional<std::string> model;
  std::optional<std::uint16_t> airplay_port;  // the AirPlay 2 port (the Ap2Record's)
  std::uint16_t raop_port = 0;                // 0 without a RaopRecord
  IpAddress address;
  bool pw = false;
  bool ek = false;

  // Null pointers stand for absent records. None when neither record has an address.
  static std::optional<AirplayDevice> merge(std::string_view id, const RaopRecord* raop, const Ap2Record* ap2);

  // "airplay:{id}".
  std::string speaker_id() const;
  // `features` is present and has every bit of `mask` set.
  bool has_features(std::uint64_t mask) const;

  // AirPlay 1 streaming: a RAOP port, ALAC (cn 1) and no or RSA encryption (et 0 or 1).
  bool raop_supported() const;
  // AirPlay 2 audio: features with bit 9 and bit 46 or 48, and an AirPlay 2 port.
  bool supports_ap2() const;
  // Only AirPlay 2 will do: an "AudioAccessory" model, or AirPlay 2 without RAOP.
  bool needs_airplay2() const;
  // RaopLegacy where RAOP works (except for "AudioAccessory" models), else AirPlay2 where
  // that works, else none.
  std::optional<AirplayProtocol> protocol() const;
  // The RSA-wrapped AES key is wanted: et has 1 and not 4, and ek is set or the model
  // starts with "AirPort4".
  bool needs_rsa() const;

  friend bool operator==(const AirplayDevice&, const AirplayDevice&) = default;
};

// (device id, name) of a RAOP instance "AABBCC001122@Living Room._raop._tcp.local.".
struct RaopInstance {
  std::string id;
  std::string name;
  friend bool operator==(const RaopInstance&, const RaopInstance&) = default;
};
std::optional<RaopInstance> parse_raop_instance(std::string_view fullname);

// TXT helpers over a resolved service.
bool txt_bool(const ResolvedService& service, std::string_view key);
std::vector<std::uint8_t> txt_u8_list(const ResolvedService& service, std::string_view key);
// "0x1C", "1C" and "28" all give 28; "10" gives ten.
std::optional<std::uint64_t> parse_feature_word(std::string_view text);
// The features of an AirPlay 2 announcement: "features" (or "ft" when it is absent),
// one word, or two comma-separated 32-bit halves, low half first.
std::optional<std::uint64_t> parse_features(const ResolvedService& service);

class AirplayBrowsing;

class AirplayDiscovery {
 public:
  // A new, empty discovery state.
  static std::shared_ptr<AirplayDiscovery> create();

  // Connects to the mDNS daemon and starts one browse thread per service type. `hint` is
  // only logged. Fails with "mdns daemon init: {}", "mdns browse {}: {}" or a thread-start
  // error; the returned owner stops and joins the threads when it goes.
  static Result<std::unique_ptr<AirplayBrowsing>> start(const std::shared_ptr<AirplayDiscovery>& discovery,
                                                        std::optional<Ipv4Address> hint);

  // The device of "airplay:{device id}" (the id compared byte for byte), if known.
  std::optional<AirplayDevice> lookup(std::string_view speaker_id) const;
  // Every device with an address, sorted by name bytewise.
  std::vector<AirplayDevice> list() const;

  // Called by the browse threads (and tests).
  void upsert(std::string_view service_type, const ResolvedService& service);
  // The record of `device_id` (and, for AirPlay 2, every instance name of it) goes.
  void remove(std::string_view device_id, std::string_view service_type);
  // An instance the browser reports removed. A RAOP name carries its device id; an AirPlay 2
  // one is found among the names resolved so far, and its record goes once no other
  // instance announces the same id. The device id whose instance went, or none when the
  // name was never stored.
  std::optional<std::string> remove_instance(std::string_view service_type, std::string_view fullname);

 private:
  AirplayDiscovery() = default;
  // Forgets one AirPlay 2 instance name, and the record of its id when no other name has
  // it. Caller holds `ap2_mutex_`.
  void forget_ap2_name(std::unordered_map<std::string, std::string>::iterator name);

  mutable std::mutex raop_mutex_;
  std::unordered_map<std::string, RaopRecord> raop_;
  mutable std::mutex ap2_mutex_;
  std::unordered_map<std::string, Ap2Record> ap2_;
  // The AirPlay 2 instance names resolved, each with its device id (the TXT "deviceid",
  // which the name itself does not carry), so that a removal finds its record.
  std::unordered_map<std::string, std::string> ap2_names_;
};

// One browse thread's work: events from `events` into `discovery` until the receiver
// closes. `daemon` is the thread's handle on the mDNS daemon (may be null in tests).
// A close while `stop` is set is a shutdown (a debug line); any other close logs
// "AirPlay mDNS daemon disconnected ({}); discovery stops".
void browse_loop(std::shared_ptr<AirplayDiscovery> discovery, std::shared_ptr<MdnsDaemon> daemon,
                 Receiver<BrowseEvent> events, std::string service_type, const std::atomic<bool>& stop);

// Owns the browse threads and the daemon handle: stopping sets the stop flag, shuts the
// daemon down (which closes the event receivers and so wakes the threads at once) and
// joins them. Dropping it stops it.
class AirplayBrowsing {
 public:
  explicit AirplayBrowsing(std::shared_ptr<MdnsDaemon> daemon);
  ~AirplayBrowsing();
  AirplayBrowsing(const AirplayBrowsing&) = delete;
  AirplayBrowsing& operator=(const AirplayBrowsing&) = delete;

  // Starts one thread running browse_loop over `events`.
  Result<void> spawn(std::string thread_name, std::shared_ptr<AirplayDiscovery> discovery, Receiver<BrowseEvent> events,
                     std::string service_type);
  // How many browse threads are still running (they end by themselves when the daemon
  // goes away).
  int running_threads() const;
  void stop();

 private:
  std::shared_ptr<MdnsDaemon> daemon_;
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<int>> live_ = std::make_shared<std::atomic<int>>(0);
  std::vector<std::thread> threads_;
};

}  // namespace corvane::airplay
