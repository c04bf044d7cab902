// The controller's AirPlay 2 sessions through App::select against a scripted receiver on
// loopback: an "AudioAccessory" receiver tried over AirPlay 2 first, playing, with the
// computer's volume and mute reaching it, resynced and stopped; a refused transient pairing (470) and the texts
// of a user-initiated and of another selection, alone and after a failed AirPlay 1
// attempt; a stored pairing the receiver rejects, cleared from the settings file.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>

#include <unistd.h>

#include <mutex>

#include "airplay/ap2/bplist.hpp"
#include "airplay/ap2/fake_ap2_receiver.hpp"
#include "airplay/ap2/hap_pairing.hpp"
#include "airplay/ap2/srp_server.hpp"
#include "app/app.hpp"
#include "app/volume_events.hpp"
#include "support/log_capture.hpp"
#include "support/private_env.hpp"
#include "support/loopback_app.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using ap2::test::FakeAp2Receiver;
using ap2::test::FakePeer;
using ap2::test::kLoopback;

constexpr std::string_view kId = "AABBCCDDEE01";
// Audio (bit 9) and the AirPlay 2 audio path (bit 48); no PTP, so the session uses NTP.
constexpr std::uint64_t kAp2Features = airplay::kFeatureAudio | airplay::kFeatureBit48;

// A UDP socket on loopback whose port nothing else uses: the receiver's data and control
// ports, and (for TCP) a port where no one listens.
struct UdpPort {
  UniqueFd fd = std::move(*udp_socket_for(kLoopback));
  std::uint16_t port = [this] {
    const Sockaddr any = to_sockaddr(SocketAddress{kLoopback, 0});
    if (::bind(fd.get(), any.get(), any.length) != 0) throw std::runtime_error("bind");
    return local_address_of(fd.get())->port;
  }();
  // RTP audio packets (payload type 96) that arrive within `within`.
  int count_rtp(int wanted, std::chrono::milliseconds within) {
    int count = 0;
    const auto until = std::chrono::steady_clock::now() + within;
    while (count < wanted && std::chrono::steady_clock::now() < until) {
      pollfd p{fd.get(), POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      std::uint8_t buffer[2048];
      const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
      if (n > 12 && (buffer[1] & 0x7F) == 96) ++count;
    }
    return count;
  }
};

// What the scripted receiver saw.
struct Seen {
  std::mutex mutex;
  std::vector<std::string> requests;  // "METHOD path"
  std::vector<std::string> volumes;   // SET_PARAMETER bodies
  std::vector<std::string> snapshot_requests() {
    std::lock_guard lock(mutex);
    return requests;
  }
  std::vector<std::string> snapshot_volumes() {
    std::lock_guard lock(mutex);
    return volumes;
  }
};

enum class Pairing { Transient, Refuse470, RejectVerify, BusyVerify };

std::string plist_reply(const ap2::PlistValue& value) {
  const auto body = ap2::write_binary_plist(value);
  return fmt::format("RTSP/1.0 200 OK\r\nContent-Type: application/x-apple-binary-plist\r\nContent-Length: {}\r\n\r\n",
                     body.size()) +
         std::string(body.begin(), body.end());
}

// A receiver that pairs as `pairing` says, answers the timing SETUP without an event port
// and the stream SETUP with `data_port`, and every other request with 200, until TEARDOWN.
void run_receiver(FakePeer& peer, Seen& seen, Pairing pairing, std::uint16_t data_port, std::uint16_t control_port) {
  ap2::test::SrpServer server;
  while (auto request = peer.read_request()) {
    const std::string line = request->line();
    const std::string method = line.substr(0, line.find(' '));
    const std::string path = line.substr(method.size() + 1, line.find(' ', method.size() + 1) - method.size() - 1);
    {
      std::lock_guard lock(seen.mutex);
      seen.requests.push_back(method + " " + path);
      if (method == "SET_PARAMETER") seen.volumes.emplace_back(request->body.begin(), request->body.end());
    }
    if (path == "/pair-setup" && pairing == Pairing::Refuse470) {
      peer.send("RTSP/1.0 470 Connection Authorization Required\r\nContent-Length: 0\r\n\r\n");
    } else if (path == "/pair-verify" && pairing == Pairing::RejectVerify) {
      // What a receiver that no longer knows the controller may answer.
      peer.send("RTSP/1.0 470 Connection Authorization Required\r\nContent-Length: 0\r\n\r\n");
    } else if (path == "/pair-verify" && pairing == Pairing::BusyVerify) {
      peer.send("RTSP/1.0 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n");
    } else if (path == "/pair-setup") {
      const bool m1 = request->body.size() < 20;
      const auto reply = m1 ? server.m2() : server.m4(request->body, false);
      peer.send(fmt::format("RTSP/1.0 200 OK\r\nContent-Length: {}\r\n\r\n", reply.size()), reply);
      if (!m1) {
        const auto keys = ap2::derive_control_keys(server.session_key());
        peer.seal_with(keys.write_key, keys.read_key);
      }
    } else if (method == "SETUP") {
      const auto body = ap2::read_binary_plist(request->body);
      if (body && body->find("timingProtocol")) {
        peer.send(plist_reply(ap2::PlistValue(ap2::PlistDict{{"eventPort", ap2::PlistValue(0)}})));
      } else {
        peer.send(plist_reply(ap2::PlistValue(
            ap2::PlistDict{{"streams", ap2::PlistValue(ap2::PlistArray{ap2::PlistValue(ap2::PlistDict{
                                           {"dataPort", ap2::PlistValue(static_cast<int>(data_port))},
                                           {"controlPort", ap2::PlistValue(static_cast<int>(control_port))},
                                           {"type", ap2::PlistValue(96)}})})}})));
      }
    } else if (line.starts_with("GET /info")) {
      peer.send("RTSP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n");
    } else {
      peer.send("RTSP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n");
      if (method == "TEARDOWN") return;
    }
  }
}

std::vector<airplay::TxtProperty> txt(std::vector<std::pair<std::string, std::string>> pairs) {
  std::vector<airplay::TxtProperty> out;
  for (auto& [key, value] : pairs) out.push_back({key, value});
  return out;
}

class AppAirplay2 : public ::testing::Test {
 protected:
  std::shared_ptr<App> make_app() {
    AppConfig config = corvane::test::loopback_app_config();
    return App::create(config, std::make_shared<RendererList>(), discovery_);
  }
  // The receiver's AirPlay 2 announcement, and its AirPlay 1 one when `raop_port` is given.
  void announce(const std::string& name, const std::string& model, std::uint16_t ap2_port,
                std::optional<std::uint16_t> raop_port = std::nullopt, const std::string& device_id = "AA:BB:CC:DD:EE:01",
                std::uint64_t features = kAp2Features) {
    discovery_->upsert(airplay::kAirplayServiceType,
                       {name + "._airplay._tcp.local.", ap2_port, {kLoopback},
                        txt({{"deviceid", device_id},
                             {"features", fmt::format("{:#x},{:#x}", features & 0xFFFFFFFF, features >> 32)},
                             {"model", model}})});
    if (raop_port) {
      discovery_->upsert(airplay::kRaopServiceType, {fmt::format("{}@{}._raop._tcp.local.", kId, name), *raop_port,
                                                     {kLoopback}, txt({{"cn", "0,1"}, {"et", "0,1"}})});
    }
  }
  const std::string id_ = fmt::format("airplay:{}", kId);
  test::PrivateEnv env_;
  std::shared_ptr<airplay::AirplayDiscovery> discovery_ = airplay::AirplayDiscovery::create();
};

TEST_F(AppAirplay2, AudioAccessoryPlaysOverAirPlay2WithTheComputersVolume) {
  UdpPort data;
  UdpPort control;
  UdpPort no_raop;
  Seen seen;
  FakeAp2Receiver fake([&](FakePeer& peer) { run_receiver(peer, seen, Pairing::Transient, data.port, control.port); });
  announce("Lounge", "AudioAccessory6,1", fake.port(), no_raop.port);
  // Before the controller, so that it goes after the controller's workers, which log.
  test::LogCapture log;
  auto app = make_app();

  ASSERT_TRUE(app->select(id_, true));
  EXPECT_EQ(app->active_speaker_id(), id_);
  EXPECT_EQ(log.count("AirPlay: attempting AirPlay 2 to Lounge"), 1) << log.text();
  EXPECT_EQ(log.count("attempting AirPlay/RAOP"), 0);
  const auto requests = seen.snapshot_requests();
  EXPECT_NE(std::ranges::find(requests, "POST /pair-setup"), requests.end());
  EXPECT_EQ(std::ranges::find(requests, "POST /pair-verify"), requests.end());
  EXPECT_EQ(app->resend_stats(), (std::pair<std::uint64_t, std::uint64_t>{0, 0}));

  // The audio the broadcaster carries goes out as RTP to the receiver's data port.
  const auto chunk = std::make_shared<const std::vector<std::uint8_t>>(441 * 4, 0x11);
  for (int i = 0; i < 60; ++i) app->broadcaster->broadcast(chunk);
  EXPECT_GE(data.count_rtp(5, 5s), 5);

  // -4800 mB is 50 %; each goes through the volume worker.
  for (const DriverEvent& event : {DriverEvent{VolumeChanged{-4800}}, DriverEvent{MuteChanged{true}},
                                   DriverEvent{MuteChanged{false}}}) {
    handle_driver_event(*app, event);
    ASSERT_TRUE(app->volume_worker()->wait_idle(5s));
  }
  EXPECT_EQ(seen.snapshot_volumes(),
            (std::vector<std::string>{"volume: -6.060606\r\n", "volume: -15.151515\r\n", "volume: -144.000000\r\n",
                                      "volume: -15.151515\r\n"}));
  EXPECT_EQ(log.count("set_volume failed"), 0);
  EXPECT_EQ(log.count("set_mute failed"), 0);

  // Resync: a new session in place of the old one, which is torn down before the new one
  // opens (the receiver now announces a second fake's port, and both write into `seen`).
  const auto control_of_first = app->active_volume_control();
  FakeAp2Receiver again([&](FakePeer& peer) { run_receiver(peer, seen, Pairing::Transient, data.port, control.port); });
  announce("Lounge", "AudioAccessory6,1", again.port(), no_raop.port);
  ASSERT_TRUE(app->resync());
  fake.join();
  EXPECT_EQ(app->active_speaker_id(), id_);
  const auto both = seen.snapshot_requests();
  const auto teardown = std::ranges::find_if(both, [](const std::string& r) { return r.starts_with("TEARDOWN "); });
  ASSERT_NE(teardown, both.end());
  EXPECT_EQ(std::count(both.begin(), teardown, std::string("GET /info")), 1);
  EXPECT_EQ(*(teardown + 1), "GET /info");
  // The volume control of a stopped session fails plainly and sends nothing.
  EXPECT_FALSE(control_of_first->set_volume(30));
  EXPECT_EQ(seen.snapshot_volumes().size(), 5u);  // the new session's initial volume

  auto session = app->take_session();
  ASSERT_TRUE(session);
  app->stop_session(std::move(*session));
  again.join();
  EXPECT_TRUE(seen.snapshot_requests().back().starts_with("TEARDOWN ")) << seen.snapshot_requests().back();
  EXPECT_EQ(std::ranges::count_if(seen.snapshot_requests(), [](const std::string& r) { return r.starts_with("TEARDOWN "); }),
            2);
}

// Now playing goes to AirPlay 1 sessions only: with forwarding on, an AirPlay 2 session
// gets no now-playing speaker.
TEST_F(AppAirplay2, NowPlayingIsNotForwardedToAnAirPlay2Session) {
  UdpPort data;
  UdpPort control;
  Seen seen;
  FakeAp2Receiver fake([&](FakePeer& peer) { run_receiver(peer, seen, Pairing::Transient, data.port, control.port); });
  announce("Lounge", "AudioAccessory6,1", fake.port());
  test::LogCapture log;
  auto app = make_app();
  ASSERT_TRUE(app->select(id_, true)) << log.text();
  ASSERT_TRUE(app->with_session([](std::optional<ActiveSession>& s) { return s && std::holds_alternative<Ap2SessionPtr>(*s); }));
  app->set_forward_now_playing(true);
  EXPECT_FALSE(app->now_playing_target());
  auto session = app->take_session();
  ASSERT_TRUE(session);
  app->stop_session(std::move(*session));
  fake.join();
}

// A switch from one PTP receiver to another: the new session starts while the old one is
// still running (it stops afterwards, in the background), and shares its grandmaster, so it
// has ports 319 and 320 and the same clock at once.
TEST_F(AppAirplay2, ASwitchBetweenPtpReceiversKeepsTheGrandmastersPorts) {
  if (::geteuid() != 0) GTEST_SKIP() << "ports 319/320 need root";
  constexpr std::uint64_t kPtpFeatures = kAp2Features | airplay::kFeaturePtpTiming;
  UdpPort data;
  UdpPort control;
  Seen first_seen;
  Seen second_seen;
  FakeAp2Receiver first(
      [&](FakePeer& peer) { run_receiver(peer, first_seen, Pairing::Transient, data.port, control.port); });
  FakeAp2Receiver second(
      [&](FakePeer& peer) { run_receiver(peer, second_seen, Pairing::Transient, data.port, control.port); });
  announce("Den", "Speaker1,1", first.port(), std::nullopt, "AA:BB:CC:DD:EE:01", kPtpFeatures);
  announce("Loft", "Speaker1,1", second.port(), std::nullopt, "AA:BB:CC:DD:EE:02", kPtpFeatures);
  AppConfig config;
  config.advertise_ip = "127.0.27.10";
  config.bind = {boost::asio::ip::make_address("127.0.27.10"), 0};  // this test's own, for 319/320
  auto app = App::create(config, std::make_shared<RendererList>(), discovery_);
  test::LogCapture log;

  ASSERT_TRUE(app->select("airplay:AABBCCDDEE01", false));
  ASSERT_TRUE(app->select("airplay:AABBCCDDEE02", false));
  ASSERT_TRUE(app->wait_for_session_stops(15s));
  first.join();
  EXPECT_EQ(app->active_speaker_id(), "airplay:AABBCCDDEE02");
  EXPECT_EQ(log.count("PTP: bind"), 0) << log.text();
  const std::string serving = "AirPlay 2 PTP: serving as grandmaster for 127.0.0.1 (clock_id=";
  const auto at = log.text().find(serving);
  ASSERT_NE(at, std::string::npos) << log.text();
  const std::string line = log.text().substr(at, log.text().find('\n', at) - at);
  EXPECT_EQ(log.count(line), 2) << "the second session has a clock of its own\n" << log.text();
  auto session = app->take_session();
  ASSERT_TRUE(session);
  app->stop_session(std::move(*session));
  second.join();
}

struct PinCase {
  const char* what;
  bool user_initiated;
  bool with_raop;  // a RAOP announcement whose port refuses, so AirPlay/RAOP is tried and fails first
  std::string text;
};

TEST_F(AppAirplay2, ARefusedTransientPairingAsksForThePin) {
  const std::vector<PinCase> cases = {
      {"window", true, false, "Den needs one-time pairing — enter the PIN shown on its screen."},
      {"other", false, false,
       "Den needs one-time PIN pairing — open the Corvane window and click it in the speaker list to pair."},
      {"window, after AirPlay/RAOP", true, true,
       "Den needs one-time pairing — enter the PIN shown on its screen.  (Other paths tried: AirPlay/RAOP: "},
      {"other, after AirPlay/RAOP", false, true,
       "Den needs one-time PIN pairing — open the Corvane window and click it in the speaker list to pair.  (Other "
       "paths tried: AirPlay/RAOP: "},
  };
  for (const PinCase& c : cases) {
    SCOPED_TRACE(c.what);
    UdpPort unused;
    Seen seen;
    std::optional<FakeAp2Receiver> fake(
        std::in_place, [&](FakePeer& peer) { run_receiver(peer, seen, Pairing::Refuse470, unused.port, unused.port); });
    discovery_ = airplay::AirplayDiscovery::create();
    announce("Den", "Speaker1,1", fake->port(), c.with_raop ? std::optional(unused.port) : std::nullopt);
    test::LogCapture log;
    auto app = make_app();
    const auto selected = app->select(id_, c.user_initiated);
    fake.reset();  // the pairing the window's selection starts finds the receiver gone
    if (c.user_initiated) {
      for (int i = 0; i < 500 && app->with_pending_pairing([](auto& p) { return p.has_value(); }); ++i) {
        std::this_thread::sleep_for(10ms);
      }
      ASSERT_TRUE(app->status_message());
      EXPECT_TRUE(app->status_message()->starts_with("Couldn't start pairing on Den: "))
          << *app->status_message();
    } else {
      EXPECT_FALSE(app->with_pending_pairing([](auto& p) { return p.has_value(); }));
    }
    app->shutdown.store(true);
    ASSERT_TRUE(app->wait_for_service_threads(5s));
    ASSERT_FALSE(selected);
    EXPECT_TRUE(selected.error().starts_with(c.text)) << selected.error();
    if (c.with_raop) {
      EXPECT_NE(selected.error().find("connecting RTSP control TCP to 127.0.0.1:"), std::string::npos);
      EXPECT_TRUE(selected.error().ends_with(")")) << selected.error();
      EXPECT_LT(log.text().find("AirPlay: attempting AirPlay/RAOP to Den"),
                log.text().find("AirPlay: attempting AirPlay 2 to Den"));
    } else {
      EXPECT_EQ(selected.error(), c.text);
    }
    EXPECT_EQ(log.count("WARN  corvane::app] AirPlay AirPlay 2 to Den needs one-time PIN pairing"), 1) << log.text();
    EXPECT_FALSE(app->active_speaker_id());
  }
}

// The pairing is tried with pair-verify; the receiver's refusal removes it from the settings
// file (other receivers' pairings stay), and the selection asks for PIN pairing.
TEST_F(AppAirplay2, AStoredPairingTheReceiverRejectsIsCleared) {
  const auto pairing = [](std::string accessory) {
    const auto identity = ap2::new_controller_identity();
    return PairingCredentials{identity.controller_id, identity.controller_seed_hex, std::move(accessory),
                              std::string(64, 'a')};
  };
  const PairingCredentials rejected = pairing("AA:BB:CC:DD:EE:01");
  const PairingCredentials other = pairing("other");
  {
    UserConfig config;
    config.airplay_pairings[id_] = rejected;
    config.airplay_pairings["airplay:OTHER"] = other;
    std::filesystem::create_directories(env_.config_file().parent_path());
    config.save(env_.config_file());
  }
  UdpPort unused;
  Seen seen;
  FakeAp2Receiver fake([&](FakePeer& peer) { run_receiver(peer, seen, Pairing::RejectVerify, unused.port, unused.port); });
  announce("Den", "Speaker1,1", fake.port());
  auto app = make_app();
  test::LogCapture log(log::Level::Trace);
  const auto selected = app->select(id_, false);
  fake.join();
  ASSERT_FALSE(selected);
  EXPECT_EQ(selected.error(),
            "Den needs one-time PIN pairing — open the Corvane window and click it in the speaker list to pair.");
  const auto requests = seen.snapshot_requests();
  EXPECT_NE(std::ranges::find(requests, "POST /pair-verify"), requests.end());
  EXPECT_EQ(std::ranges::find(requests, "POST /pair-setup"), requests.end());
  EXPECT_EQ(log.count("WARN  corvane::app] stored pairing rejected by the receiver (pair-verify M1 → 470 "), 1)
      << log.text();
  EXPECT_EQ(log.count(") — clearing it"), 1);
  // The controller seeds of the pairings never reach the log.
  EXPECT_EQ(log.text().find(rejected.controller_seed_hex), std::string::npos);
  EXPECT_EQ(log.text().find(other.controller_seed_hex), std::string::npos);

  const UserConfig saved = UserConfig::load_from(env_.config_file());
  EXPECT_EQ(saved.airplay_pairings.count(id_), 0u);
  EXPECT_EQ(saved.airplay_pairings.count("airplay:OTHER"), 1u);
  EXPECT_EQ(app->read_settings([&](const UserConfig& s) { return s.airplay_pairings.count(id_); }), 0u);
}

// A receiver that is busy or rebooting answers pair-verify with a 5xx: the selection fails,
// but the stored pairing is kept for the next try.
TEST_F(AppAirplay2, AStoredPairingAnsweredWithAServerErrorIsKept) {
  {
    UserConfig config;
    const auto identity = ap2::new_controller_identity();
    config.airplay_pairings[id_] = PairingCredentials{identity.controller_id, identity.controller_seed_hex,
                                                      "AA:BB:CC:DD:EE:01", std::string(64, 'a')};
    std::filesystem::create_directories(env_.config_file().parent_path());
    config.save(env_.config_file());
  }
  UdpPort unused;
  Seen seen;
  FakeAp2Receiver fake([&](FakePeer& peer) { run_receiver(peer, seen, Pairing::BusyVerify, unused.port, unused.port); });
  announce("Den", "Speaker1,1", fake.port());
  auto app = make_app();
  test::LogCapture log;
  const auto selected = app->select(id_, false);
  fake.join();
  ASSERT_FALSE(selected);
  EXPECT_EQ(selected.error(),
            "AirPlay 2: AirPlay 2 HomeKit pair-verify (transport): pair-verify M1 → 503 Service Unavailable");
  EXPECT_EQ(log.count("stored pairing rejected"), 0) << log.text();
  EXPECT_EQ(UserConfig::load_from(env_.config_file()).airplay_pairings.count(id_), 1u);
  EXPECT_EQ(app->read_settings([&](const UserConfig& s) { return s.airplay_pairings.count(id_); }), 1u);
}

}  // namespace
}  // namespace corvane
