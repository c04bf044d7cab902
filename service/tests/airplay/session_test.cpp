/*
 * Exercises the DMAP now-playing encoder, the keepalive logic and whole AirPlay sessions against a
 * scripted RTSP receiver on the loopback address. The receiver takes one responder from its script
 * for each request, so a responder's index is the request's place in the conversation, and the
 * recorded requests serve as the evidence of what was sent. UDP sockets owned by the tests stand
 * in for the receiver's audio and control ports, and SETUP hands their port numbers to the
 * session. The keepalive loop tests run on a stepped clock and need the order stop flag, clock
 * release, join at the end; the session tests run in real time.
 */
#include "airplay/session.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/fake_raop.hpp"
#include "support/log_capture.hpp"
#include "support/step_clock.hpp"

namespace corvane::airplay {
namespace {

using namespace std::chrono_literals;
using testing::FakeRaopReceiver;
using testing::RaopReply;
using testing::RaopRequest;
using testing::RaopResponder;
using testing::reply_with;
using testing::rtsp_reply;

const IpAddress kLoopback = boost::asio::ip::make_address("127.0.0.1");

// Keeps embedded zero bytes, so DMAP bodies can be compared with literals that are given an
// explicit length.
std::string text(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// ---- DMAP ----

TEST(AirplayNowPlaying, DmapBodies) {
  // Empty fields are left out altogether, so three empty strings give a bare mlit container with
  // length 0.
  EXPECT_EQ(dmap_now_playing("", "", ""), (std::vector<std::uint8_t>{'m', 'l', 'i', 't', 0, 0, 0, 0}));
  // The container length counts the item's own header: 8 bytes of tag and length plus 4 of text
  // make 12, or 0x0c. The literal needs its length of 20 spelled out, or it would end at the first
  // zero byte.
  EXPECT_EQ(text(dmap_now_playing("Song", "", "")), std::string("mlit\0\0\0\x0cminm\0\0\0\x04Song", 20));
  // The items take 9, 10 and 11 bytes, together 30 or 0x1e, and 38 with the container header. The
  // literals are split after \x02 and \x03 because a hex escape would otherwise take the following
  // A as another digit.
  EXPECT_EQ(text(dmap_now_playing("T", "Ar", "Alb")),
            std::string("mlit\0\0\0\x1e"
                        "minm\0\0\0\x01T"
                        "asar\0\0\0\x02"
                        "Ar"
                        "asal\0\0\0\x03"
                        "Alb",
                        38));
  // UTF-8 is counted in bytes.
  EXPECT_EQ(text(dmap_now_playing("", "Björk", "")).substr(8, 8), std::string("asar\0\0\0\x06", 8));
}

// ---- keepalive ----

TEST(AirplayKeepalive, StateMachine) {
  // One turn of the keepalive: its outcome, the wait that precedes it and the verdict it must
  // give. The cases share one state, so their order matters.
  struct Case {
    bool ok;
    int steps_before;  // the wait before this turn
    bool warn, recovered, dead;
  };
  // Only the first failure of a row warns; later ones report dead, and go on doing so until an
  // answer arrives. A success after a failure reports recovered once, even after dead. The wait
  // depends on the turn before: 20 steps after a success, 100 after a failure, which the loop
  // tests see as 2 s and 10 s.
  const Case cases[] = {
      {true, 20, false, false, false},  {false, 20, true, false, false}, {true, 100, false, true, false},
      {false, 20, true, false, false},  {false, 100, false, false, true}, {false, 100, false, false, true},
      {true, 100, false, true, false},  {true, 20, false, false, false},
  };
  KeepaliveState state;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    // Asked before record, because recording this turn's outcome sets the wait for the next one.
    EXPECT_EQ(state.wait_steps(), c.steps_before) << i;
    const auto verdict = state.record(c.ok);
    EXPECT_EQ(verdict.warn, c.warn) << i;
    EXPECT_EQ(verdict.recovered, c.recovered) << i;
    EXPECT_EQ(verdict.dead, c.dead) << i;
  }
}

// Throws on a failed connect because gtest's fatal assertions work only in functions returning
// void; the exception then fails the calling test.
std::shared_ptr<SharedRtspConnection> open_shared(const FakeRaopReceiver& fake) {
  RtspConnectConfig config;
  config.remote_ip = kLoopback;
  config.port = fake.port();
  config.local_ip = kLoopback;
  config.timeout = 2s;
  auto connection = RtspConnection::connect(std::move(config));
  if (!connection) throw std::runtime_error(connection.error().chain());
  return std::make_shared<SharedRtspConnection>(std::move(*connection));
}

// The keepalive on a scripted clock: 2 s, then 10 s after a failure; one failure warns,
// the second in a row sets `dead`, an answer in between resets the count.
TEST(AirplayKeepalive, LoopOnAScriptedClock) {
  test::LogCapture log;
  FakeRaopReceiver fake({reply_with(200, "OK"), reply_with(500, "Oops"), reply_with(200, "OK"),
                         reply_with(500, "Oops"), reply_with(500, "Oops")});
  auto connection = open_shared(fake);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto dead = std::make_shared<std::atomic<bool>>(false);
  testing::StepClock clock;
  std::thread loop([&] { keepalive_loop("Kitchen", stop, connection, dead, clock); });

  // Moves the scripted clock to the absolute time t and counts the requests so far. Counting waits
  // until the loop sleeps again, so a request still in progress cannot make the number vary from
  // run to run.
  const auto requests_at = [&](std::chrono::milliseconds t) {
    clock.run_to(t);
    const std::uint64_t parks = clock.parks();
    clock.wait_parked(parks);  // it sleeps again: the turn, if any, is over
    return fake.requests().size();
  };
  EXPECT_EQ(requests_at(1900ms), 0u);
  EXPECT_EQ(requests_at(2000ms), 1u);   // answered
  EXPECT_EQ(requests_at(4000ms), 2u);   // 500: first failure
  EXPECT_FALSE(dead->load());
  // The failure at 4 s moves the next turn to 14 s. Looking just before and exactly at that time
  // pins the wait from both sides.
  EXPECT_EQ(requests_at(13900ms), 2u);  // 10 s after a failure
  EXPECT_EQ(requests_at(14000ms), 3u);  // answered: recovered
  EXPECT_EQ(requests_at(16000ms), 4u);  // failure, count back to 1
  EXPECT_FALSE(dead->load());
  // The failure at 16 s was the first since the recovery, so only this one, 10 s later, completes
  // two in a row.
  EXPECT_EQ(requests_at(26000ms), 5u);  // second in a row
  EXPECT_TRUE(dead->load());

  // A request in progress elsewhere: the turn is skipped, not queued.
  {
    // Holding the mutex over the turn at 36 s makes the loop find the connection busy. It must
    // give up that turn without blocking, and the next one comes a full 10 s later, at 46 s, not
    // as soon as the mutex is free.
    std::lock_guard busy(connection->mutex);
    EXPECT_EQ(requests_at(36000ms), 5u);
  }
  EXPECT_EQ(requests_at(45900ms), 5u);
  EXPECT_EQ(requests_at(46000ms), 6u);
  // The flag is set before the clock lets go, so the loop sees it on waking. The join must come
  // before the locals go out of scope, since the loop's lambda holds references to them.
  stop->store(true);
  clock.release();
  loop.join();
  // Two, not three: the failures at 4 s and 16 s warn, while the one at 26 s is the second in a
  // row and does not repeat this text. The recoveries are those at 14 s and 46 s.
  EXPECT_EQ(log.count("AirPlay keepalive to Kitchen failed (OPTIONS keepalive → 500 Oops)"), 2);
  EXPECT_EQ(log.count("AirPlay keepalive to Kitchen recovered"), 2);
  for (const RaopRequest& request : fake.requests()) EXPECT_EQ(request.method, "OPTIONS");
}

// A keepalive whose answer trickles in fails once the request time-out has passed since
// the request; that poisons the connection, so the next turn fails at once and the session
// is marked dead.
TEST(AirplayKeepalive, AnAnswerThatTricklesInFails) {
  test::LogCapture log;
  // One byte every 40 ms lasts 16 s for 400 bytes. The gaps are far shorter than the 300 ms
  // time-out, so a limit that started afresh with each read would not fire; only one counted from
  // the request does.
  FakeRaopReceiver fake({testing::trickle(40ms, std::string(400, 'x'))});
  RtspConnectConfig config{kLoopback, fake.port(), kLoopback, 300ms, std::nullopt, false};
  auto connected = RtspConnection::connect(std::move(config));
  ASSERT_TRUE(connected);
  auto connection = std::make_shared<SharedRtspConnection>(std::move(*connected));
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto dead = std::make_shared<std::atomic<bool>>(false);
  testing::StepClock clock;
  std::thread loop([&] { keepalive_loop("Kitchen", stop, connection, dead, clock); });
  const auto turn_at = [&](std::chrono::milliseconds t) {
    clock.run_to(t);
    clock.wait_parked(clock.parks());
  };
  turn_at(2000ms);
  EXPECT_FALSE(dead->load());
  EXPECT_TRUE(connection->connection.poisoned());
  turn_at(12000ms);
  EXPECT_TRUE(dead->load());
  stop->store(true);
  clock.release();
  loop.join();
  EXPECT_EQ(log.count("AirPlay keepalive to Kitchen failed (reading RTSP response); receiver may have dropped the "
                      "session — retrying every 10 s"),
            1)
      << log.text();
  EXPECT_EQ(fake.requests().size(), 1u);  // the poisoned connection sends nothing more
}

// ---- the session against a scripted receiver ----

struct ReceiverScript {
  // Ports announced in the SETUP answer; a test fills them from its UdpPeer sockets.
  std::uint16_t server_port = 0;
  std::uint16_t control_port = 0;
  // An unset latency leaves the Audio-Latency header out of that answer, which differs from
  // announcing 0.
  std::optional<std::uint32_t> setup_latency;
  std::optional<std::uint32_t> record_latency;
  int auth_setup_status = 200;
  bool auth_setup_closes = false;  // the connection closes after a refused /auth-setup
};

// Answers by method, whatever the order: SETUP with the ports, RECORD with its latency,
// /auth-setup with a status; everything else 200.
std::vector<RaopResponder> receiver(ReceiverScript s) {
  // The script is captured by value because the responders outlive this function's parameter.
  RaopResponder answer = [s](const RaopRequest& request) -> RaopReply {
    std::string headers;
    if (request.method == "SETUP") {
      headers = fmt::format("Transport: RTP/AVP/UDP;unicast;mode=record;server_port={};control_port={};timing_port={}\r\n"
                            "Session: 1\r\n",
                            s.server_port, s.control_port, s.control_port);
      if (s.setup_latency) headers += fmt::format("Audio-Latency: {}\r\n", *s.setup_latency);
    }
    if (request.method == "RECORD" && s.record_latency) headers = fmt::format("Audio-Latency: {}\r\n", *s.record_latency);
    // Told apart by its URI, as /auth-setup is sent as a POST; methods() lists it the same way.
    if (request.uri == "/auth-setup") {
      if (s.auth_setup_status != 200) {
        return {{rtsp_reply(s.auth_setup_status, "Nope", request.cseq())}, 0ms, s.auth_setup_closes};
      }
      // A valid X25519 public key (the base point's multiple for scalar 9 is fine as any peer key).
      std::string body(32, '\0');
      // X25519 reads coordinates in little-endian order, so setting the first byte alone gives the
      // number 9.
      body[0] = 9;
      return {{rtsp_reply(200, "OK", request.cseq(), "", body)}};
    }
    return {{rtsp_reply(200, "OK", request.cseq(), headers)}};
  };
  // One copy per request, enough for start-up, volume changes, keepalives and teardown. A test can
  // replace a single entry to make just that request behave differently.
  return std::vector<RaopResponder>(200, answer);
}

// The defaults describe a speaker that the session accepts with cipher none. Adding 4 to et makes
// the MFi attempt possible, and cutting cn down to 0 takes part in the refusal test.
AirplayDevice device_for(const FakeRaopReceiver& fake, std::vector<std::uint8_t> et = {0, 1}) {
  AirplayDevice device;
  device.name = "Kitchen";
  device.id = "AABBCCDDEEFF";
  device.et = std::move(et);
  device.cn = {0, 1};
  device.model = "TestSpeaker";
  device.raop_port = fake.port();
  device.address = kLoopback;
  return device;
}

// A UDP socket standing in for the receiver's audio and control ports.
struct UdpPeer {
  UniqueFd fd;
  std::uint16_t port = 0;
  UdpPeer() {
    fd = std::move(*udp_socket_for(kLoopback));
    // Port 0 lets the kernel pick a free port, which is read back after the bind, so tests running
    // side by side do not collide.
    const Sockaddr any = to_sockaddr(SocketAddress{kLoopback, 0});
    if (::bind(fd.get(), any.get(), any.length) != 0) throw std::runtime_error("bind");
    port = local_address_of(fd.get())->port;
  }
  // The datagrams that arrive within `wait`.
  std::vector<std::vector<std::uint8_t>> receive(std::chrono::milliseconds wait, std::size_t at_most = 1000) {
    std::vector<std::vector<std::uint8_t>> out;
    const auto until = std::chrono::steady_clock::now() + wait;
    while (out.size() < at_most && std::chrono::steady_clock::now() < until) {
      pollfd p{fd.get(), POLLIN, 0};
      // Short polls bring the loop back to its deadline check, so silence overruns the wait by
      // about 20 ms at most.
      if (::poll(&p, 1, 20) <= 0) continue;
      std::vector<std::uint8_t> buffer(2048);
      const ssize_t n = ::recv(fd.get(), buffer.data(), buffer.size(), 0);
      if (n <= 0) continue;
      buffer.resize(static_cast<std::size_t>(n));
      out.push_back(std::move(buffer));
    }
    return out;
  }
};

// Owns the broadcaster for the length of a test. The subscription is made when config() is called,
// so audio broadcast after the session has started has a subscriber to go to.
struct Started {
  std::shared_ptr<Broadcaster> broadcaster = std::make_shared<Broadcaster>();
  AirplaySessionConfig config(AirplayDevice device) {
    return AirplaySessionConfig{.device = std::move(device),
                                .pcm = broadcaster->subscribe(std::nullopt),
                                .password = std::nullopt,
                                .initial_volume = 80,
                                .rtsp_timeout = 2s,
                                .latency_ms = 200,
                                .local_ip = kLoopback};
  }
};

std::vector<std::string> methods(const FakeRaopReceiver& fake) {
  std::vector<std::string> out;
  for (const RaopRequest& request : fake.requests()) out.push_back(request.method == "POST" ? request.uri : request.method);
  return out;
}

TEST(AirplaySession, RefusesAnUnsupportedDeviceBeforeAnySocket) {
  FakeRaopReceiver fake({});
  Started s;
  AirplayDevice device = device_for(fake);
  device.cn = {0};
  device.pw = true;
  auto session = AirplaySession::start(s.config(device));
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().chain(),
            "speaker Kitchen doesn't advertise a codec/encryption pair we support (codecs=[0], et=[0, 1], "
            "password=true)");
  // The refusal came before any request was sent.
  EXPECT_TRUE(fake.requests().empty());
}

TEST(AirplaySession, StartsStreamsSetsVolumeAndStopsWithOneTeardown) {
  test::LogCapture log;
  UdpPeer audio;
  UdpPeer control;
  // Audio and control get separate sockets here, so that a sync packet cannot be mistaken for an
  // audio packet.
  FakeRaopReceiver fake(receiver({.server_port = audio.port, .control_port = control.port, .setup_latency = 11025}));
  Started s;
  auto session = AirplaySession::start(s.config(device_for(fake)));
  ASSERT_TRUE(session) << session.error().chain();
  EXPECT_EQ(session->volume(), 80u);
  EXPECT_EQ(methods(fake), (std::vector<std::string>{"OPTIONS", "ANNOUNCE", "SETUP", "RECORD", "SET_PARAMETER"}));
  // Volumes 1 to 100 map linearly onto -30 to 0 dB: 80 gives -30 * 20 / 99 = -6.060606. Volume 0
  // stands outside that line and is sent as -144, the same value as mute.
  EXPECT_EQ(fake.requests()[4].body, "volume: -6.060606\r\n");
  // 200 ms is 8820 frames; the receiver's 11025 is larger.
  EXPECT_EQ(log.count("AirPlay: sync anchor 11025 samples (~250 ms) — configured 200 ms, receiver Audio-Latency: "
                      "SETUP Some(11025) / RECORD None"),
            1);
  EXPECT_EQ(log.count("AirPlay: cipher=none (receiver et=[0, 1], mfi_experiment=false)"), 1);
  EXPECT_EQ(log.count("AirPlay: session up — 127.0.0.1 ↔ 127.0.0.1:"), 1);

  // Audio flows: RTP packets with payload type 96, a sync packet on the control port.
  s.broadcaster->broadcast(std::make_shared<const std::vector<std::uint8_t>>(1764 * 4, 0));
  const auto packets = audio.receive(300ms, 3);
  ASSERT_FALSE(packets.empty());
  // The top bit of this byte is the RTP marker, so it is masked off before the payload type is
  // compared.
  EXPECT_EQ(packets[0][1] & 0x7f, 96);
  const auto sync = control.receive(300ms, 1);
  ASSERT_EQ(sync.size(), 1u);
  EXPECT_EQ(sync[0][1], 0xD4);

  // Volume and mute.
  const std::size_t before = fake.requests().size();
  ASSERT_TRUE(session->set_volume(0));
  ASSERT_TRUE(session->set_mute(false));  // volume 0 stays silent
  ASSERT_TRUE(session->set_volume(1));
  // Clamped to 100, which is sent as 0 dB.
  ASSERT_TRUE(session->set_volume(150));
  EXPECT_EQ(session->volume(), 100u);
  ASSERT_TRUE(session->set_volume(50));
  ASSERT_TRUE(session->set_mute(true));
  // Unmuting sends the remembered volume 50 again: -30 * 50 / 99 = -15.151515.
  ASSERT_TRUE(session->set_mute(false));
  ASSERT_TRUE(send_now_playing(*session->connection(), *session->rtptime(), "Song", "", ""));
  const auto requests = fake.requests();
  std::vector<std::string> bodies;
  for (std::size_t i = before; i < requests.size(); ++i) bodies.push_back(requests[i].body);
  EXPECT_EQ(bodies, (std::vector<std::string>{"volume: -144.000000\r\n", "volume: -144.000000\r\n",
                                              "volume: -30.000000\r\n", "volume: 0.000000\r\n",
                                              "volume: -15.151515\r\n", "volume: -144.000000\r\n",
                                              "volume: -15.151515\r\n", std::string("mlit\0\0\0\x0cminm\0\0\0\x04Song", 20)}));
  EXPECT_TRUE(requests.back().header("RTP-Info")->starts_with("rtptime="));

  // Fetched before the stop and kept past it, to show that a holder of the volume control cannot
  // reach the receiver once the session has ended.
  const std::shared_ptr<AirplayVolume> volume_control = session->volume_control();
  const auto t0 = std::chrono::steady_clock::now();
  session->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  session->stop();
  // A volume request that comes after the stop reaches no receiver.
  EXPECT_FALSE(volume_control->set_volume(30));
  EXPECT_FALSE(session->set_mute(true));
  { auto gone = std::move(*session); }
  // Two calls to stop and the destruction of the moved session must yield a single TEARDOWN. That
  // it is also the last request shows that the late volume and mute calls sent nothing.
  const auto all = methods(fake);
  EXPECT_EQ(std::ranges::count(all, "TEARDOWN"), 1);
  EXPECT_EQ(all.back(), "TEARDOWN");
}

// A receiver that trickles the answer to a keepalive (the first one goes 2 s after the
// start) holds neither the keepalive nor stop for longer than the request time-out.
TEST(AirplaySession, StopReturnsWhileTheReceiverTricklesAKeepaliveAnswer) {
  UdpPeer audio;
  auto script = receiver({.server_port = audio.port, .control_port = audio.port});
  // After OPTIONS, ANNOUNCE, SETUP, RECORD and the initial volume: a minute of trickle.
  script[5] = testing::trickle(40ms, std::string(1500, 'x'));
  FakeRaopReceiver fake(std::move(script));
  Started s;
  auto config = s.config(device_for(fake));
  config.rtsp_timeout = 500ms;
  auto session = AirplaySession::start(std::move(config));
  ASSERT_TRUE(session) << session.error().chain();
  // This session runs on the real clock and its keepalive is due 2 s after the start, so the wait
  // is repeated in case one call gives up before then.
  for (int i = 0; i < 5 && fake.requests().size() < 6; ++i) fake.wait_for_requests(6);
  ASSERT_EQ(fake.requests().size(), 6u);
  const auto t0 = std::chrono::steady_clock::now();
  session->stop();
  // The bound lies far above the 500 ms time-out and far below the 60 s of trickle, so a slow
  // machine passes while a stop that sits out the answer fails.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s) << "stop waited for the trickle";
  // The keepalive's failure poisoned the connection: no TEARDOWN could follow it.
  EXPECT_EQ(std::ranges::count(methods(fake), "TEARDOWN"), 0);
}

TEST(AirplaySession, DroppedWithoutStopStillSendsOneTeardown) {
  UdpPeer audio;
  FakeRaopReceiver fake(receiver({.server_port = audio.port, .control_port = audio.port}));
  Started s;
  {
    auto session = AirplaySession::start(s.config(device_for(fake)));
    ASSERT_TRUE(session) << session.error().chain();
  }
  // Five start-up requests and the TEARDOWN make six. The destructor at the end of the block above
  // has to send it, as nothing called stop.
  ASSERT_TRUE(fake.wait_for_requests(6));
  EXPECT_EQ(std::ranges::count(methods(fake), "TEARDOWN"), 1);
}

TEST(AirplaySession, LargerConfiguredLatencyWinsAndNoInitialVolumeSendsNone) {
  test::LogCapture log;
  UdpPeer audio;
  FakeRaopReceiver fake(receiver({.server_port = audio.port, .control_port = audio.port, .setup_latency = 11025}));
  Started s;
  auto config = s.config(device_for(fake));
  // 2000 ms at 44100 Hz is 88200 frames, more than the receiver's 11025, so the configured value
  // sets the anchor this time.
  config.latency_ms = 2000;
  config.initial_volume.reset();
  auto session = AirplaySession::start(std::move(config));
  ASSERT_TRUE(session) << session.error().chain();
  // Without an initial volume the session reports 100 yet sends no SET_PARAMETER, leaving the
  // receiver's own level alone.
  EXPECT_EQ(session->volume(), 100u);
  EXPECT_EQ(methods(fake), (std::vector<std::string>{"OPTIONS", "ANNOUNCE", "SETUP", "RECORD"}));
  EXPECT_EQ(log.count("AirPlay: sync anchor 88200 samples (~2000 ms)"), 1);
  session->stop();
}

// et 0,1,4 with the experiment on: /auth-setup opens the first attempt; when that fails, a
// new connection takes the plain choice, where a refused /auth-setup does not matter.
TEST(AirplaySession, MfiAttemptFallsBackOnAFreshConnection) {
  test::LogCapture log;
  UdpPeer audio;
  FakeRaopReceiver fake(receiver({.server_port = audio.port, .control_port = audio.port, .auth_setup_status = 470}));
  Started s;
  auto config = s.config(device_for(fake, {0, 1, 4}));
  config.mfi_experiment = true;
  auto session = AirplaySession::start(std::move(config));
  ASSERT_TRUE(session) << session.error().chain();
  // The first /auth-setup belongs to the failed MFi attempt. The second opens the new connection
  // in the place of OPTIONS, is refused with 470 as well, and ANNOUNCE follows all the same.
  EXPECT_EQ(methods(fake), (std::vector<std::string>{"/auth-setup", "/auth-setup", "ANNOUNCE", "SETUP", "RECORD",
                                                     "SET_PARAMETER"}));
  // Two connections: each opens with CSeq 1.
  EXPECT_EQ(fake.requests()[1].cseq(), 1u);
  EXPECT_EQ(log.count("AirPlay: et=4 MFi handshake to Kitchen failed (RTSP auth-setup (MFi opener): auth-setup → "
                      "470 Nope); retrying with plaintext/RSA"),
            1);
  EXPECT_EQ(log.count("AirPlay: cipher=none (receiver et=[0, 1, 4], mfi_experiment=true)"), 1);
  session->stop();
}

TEST(AirplaySession, FailedFallbackCarriesItsContext) {
  UdpPeer audio;
  // The plain choice ignores a refused /auth-setup, but here the receiver also closes the
  // connection after it, so the fallback fails at the next request, ANNOUNCE.
  FakeRaopReceiver fake(receiver(
      {.server_port = audio.port, .control_port = audio.port, .auth_setup_status = 470, .auth_setup_closes = true}));
  Started s;
  auto config = s.config(device_for(fake, {0, 1, 4}));
  config.mfi_experiment = true;
  auto session = AirplaySession::start(std::move(config));
  ASSERT_FALSE(session);
  // The texts run from the outermost context inwards: first the fallback, then the RTSP step that
  // failed.
  EXPECT_EQ(session.error().texts().front(), "plaintext fallback after MFi handshake failed");
  EXPECT_EQ(session.error().texts()[1], "RTSP ANNOUNCE");
}

TEST(AirplaySession, WithheldPacketIsResentOnRequest) {
  UdpPeer audio;
  UdpPeer control;
  FakeRaopReceiver fake(receiver({.server_port = audio.port, .control_port = control.port}));
  Started s;
  auto config = s.config(device_for(fake));
  // Counted from zero: two packets arrive, the third is held back, and the next one received shows
  // the gap.
  config.withhold_packet = 2;
  auto session = AirplaySession::start(std::move(config));
  ASSERT_TRUE(session) << session.error().chain();
  for (int i = 0; i < 3; ++i) s.broadcaster->broadcast(std::make_shared<const std::vector<std::uint8_t>>(1764 * 4, 7));
  const auto packets = audio.receive(500ms, 4);
  ASSERT_EQ(packets.size(), 4u);
  // The RTP sequence number sits in bytes 2 and 3, high byte first.
  const auto seq = [](const std::vector<std::uint8_t>& p) { return static_cast<std::uint16_t>(p[2] << 8 | p[3]); };
  // The cast keeps the sum in 16 bits, so a sequence number of 65535 is followed by 0.
  const std::uint16_t missing = static_cast<std::uint16_t>(seq(packets[1]) + 1);
  EXPECT_EQ(seq(packets[2]), static_cast<std::uint16_t>(missing + 1));

  // The receiver's request goes to the session's control port, where the sync packets
  // come from.
  const std::array<std::uint8_t, 8> request{0x80, 0xD5, 0, 1, static_cast<std::uint8_t>(missing >> 8),
                                            static_cast<std::uint8_t>(missing), 0, 1};
  sockaddr_storage from{};
  socklen_t from_length = sizeof from;
  std::vector<std::uint8_t> buffer(64);
  pollfd p{control.fd.get(), POLLIN, 0};
  // A sync packet has to arrive first, since its sender address is the only way the test learns
  // where to send the request.
  ASSERT_GT(::poll(&p, 1, 1500), 0);
  ASSERT_GT(::recvfrom(control.fd.get(), buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from),
                       &from_length),
            0);
  ASSERT_EQ(::sendto(control.fd.get(), request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&from),
                     from_length),
            8);
  std::vector<std::vector<std::uint8_t>> replies;
  for (int i = 0; i < 10 && replies.empty(); ++i) {
    // Sync packets keep arriving on this socket, so only type 0xD6 counts as a reply. A round
    // collects for its full 100 ms, which lets a duplicate resend show up in the size check.
    for (auto& datagram : control.receive(100ms)) {
      if (datagram.size() > 4 && datagram[1] == 0xD6) replies.push_back(std::move(datagram));
    }
  }
  ASSERT_EQ(replies.size(), 1u);
  // The resent packet follows a 4-byte header, which is cut off so that seq() finds the original
  // sequence number.
  EXPECT_EQ(seq(std::vector<std::uint8_t>(replies[0].begin() + 4, replies[0].end())), missing);
  EXPECT_EQ(session->resend_stats()->requests.load(), 1u);
  EXPECT_EQ(session->resend_stats()->resent.load(), 1u);
  session->stop();
}

}  // namespace
}  // namespace corvane::airplay
