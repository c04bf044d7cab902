// The rules of the AirPlay 2 start's steps, each on its own: the RTSP port, the timing, the
// stream kind and its SETUP fallbacks; then, against a scripted receiver, what each step's
// failure makes of the start (which end it gives, with which context) and which steps only
// log and go on.
#include "airplay/ap2/ap2_session.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "airplay/ap2/bplist.hpp"
#include "airplay/ap2/fake_ap2_receiver.hpp"
#include "airplay/ap2/srp_server.hpp"
#include "support/log_capture.hpp"

namespace corvane::ap2 {
namespace {

using namespace std::chrono_literals;
using test::FakeAp2Receiver;
using test::FakePeer;
using test::kLoopback;
using test::SrpServer;

constexpr std::uint64_t kBit40 = airplay::kFeatureBufferedAudio;
constexpr std::uint64_t kBit41 = airplay::kFeaturePtpTiming;

airplay::AirplayDevice device(std::optional<std::uint64_t> features, std::optional<std::uint16_t> port = {}) {
  airplay::AirplayDevice out;
  out.name = "Fake";
  out.address = kLoopback;
  out.features = features;
  out.airplay_port = port;
  return out;
}

TEST(Ap2SessionSteps, RtspPortAndTiming) {
  EXPECT_EQ(ap2_rtsp_port(device(std::nullopt)), 7000);
  EXPECT_EQ(ap2_rtsp_port(device(std::nullopt, 7100)), 7100);
  const struct {
    std::optional<std::uint64_t> features;
    bool ptp;
  } cases[] = {{std::nullopt, false}, {0, false}, {kBit40, false}, {kBit41, true}, {kBit40 | kBit41, true}};
  for (const auto& c : cases) EXPECT_EQ(uses_ptp_timing(device(c.features)), c.ptp) << c.features.value_or(999);
}

TEST(Ap2SessionSteps, StreamKindAndItsNote) {
  const std::string prefer = "AirPlay 2: prefer_realtime_airplay set — using the realtime stream";
  const std::string below =
      "AirPlay 2: airplay_latency_ms=999 is below 1000 ms — using the realtime stream "
      "(buffered holds seconds regardless)";
  const struct {
    std::optional<std::uint64_t> features;
    std::uint32_t latency_ms;
    bool prefer_realtime;
    bool buffered;
    std::optional<std::string> note;
  } cases[] = {
      {kBit40 | kBit41, 1000, false, true, std::nullopt},
      {kBit40 | kBit41, 999, false, false, below},
      {kBit40 | kBit41, 2000, true, false, prefer},
      // A preference for realtime is noted whatever the timing.
      {std::nullopt, 2000, true, false, prefer},
      // Without PTP or without bit 40 the buffered stream was never possible: no note.
      {kBit40, 999, false, false, std::nullopt},
      {kBit41, 999, false, false, std::nullopt},
      {std::nullopt, 2000, false, false, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto d = device(c.features);
    const StreamChoice choice = choose_stream(d, uses_ptp_timing(d), c.latency_ms, c.prefer_realtime);
    EXPECT_EQ(choice.buffered, c.buffered)
        << c.features.value_or(999) << " " << c.latency_ms << " " << c.prefer_realtime;
    EXPECT_EQ(choice.note, c.note) << c.features.value_or(999) << " " << c.latency_ms << " " << c.prefer_realtime;
  }
}

// Every chain ends with the realtime SETUP, whose rejection ends the start; without the AAC
// encoder the first buffered SETUP already asks for ALAC.
TEST(Ap2SessionSteps, StreamSetupFallbacks) {
  const struct {
    bool buffered;
    bool aac;
    std::vector<StreamKind> kinds;
    std::string last_context;
  } cases[] = {
      {false, true, {StreamKind::RealtimeAlac}, "AP2 SETUP(stream)"},
      {false, false, {StreamKind::RealtimeAlac}, "AP2 SETUP(stream)"},
      {true,
       true,
       {StreamKind::BufferedAac, StreamKind::BufferedAlac, StreamKind::RealtimeAlac},
       "AP2 SETUP(stream, realtime fallback)"},
      {true, false, {StreamKind::BufferedAlac, StreamKind::RealtimeAlac}, "AP2 SETUP(stream, realtime fallback)"},
  };
  for (const auto& c : cases) {
    const auto attempts = stream_attempts(c.buffered, c.aac);
    std::vector<StreamKind> kinds;
    for (const auto& attempt : attempts) kinds.push_back(attempt.kind);
    EXPECT_EQ(kinds, c.kinds);
    EXPECT_EQ(attempts.back().on_rejection, c.last_context);
    // Each earlier rejection is a warning that names the error.
    for (const auto& attempt : attempts.first(attempts.size() - 1)) {
      EXPECT_NE(attempt.on_rejection.find("({:#})"), std::string_view::npos) << attempt.on_rejection;
    }
  }
}

// Pairs transiently, then answers as a receiver does, except that the request whose line
// starts with `fails`, after `skip` such requests, gets a 500; the stream SETUP names
// `data_port`.
void answer_all_but(FakePeer& peer, std::string_view fails, int skip, std::uint16_t data_port) {
  SrpServer server;
  while (auto request = peer.read_request()) {
    const std::string line = request->line();
    if (!fails.empty() && line.starts_with(fails) && skip-- == 0) {
      peer.send("RTSP/1.0 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n");
    } else if (line.starts_with("POST /pair-setup")) {
      test::answer_transient_pair_setup(peer, server, *request);
    } else if (line.starts_with("SETUP")) {
      const auto body = read_binary_plist(request->body);
      const bool timing = body && body->find("timingProtocol");
      const auto reply = write_binary_plist(
          timing ? PlistValue(PlistDict{{"eventPort", PlistValue(0)}})
                 : PlistValue(PlistDict{{"streams", PlistValue(PlistArray{PlistValue(PlistDict{
                                                        {"dataPort", PlistValue(static_cast<int>(data_port))},
                                                        {"controlPort", PlistValue(static_cast<int>(data_port))},
                                                        {"type", PlistValue(96)}})})}}));
      peer.send(test::plist_reply_head(reply.size()), reply);
    } else {
      peer.send("RTSP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n");
      if (line.starts_with("TEARDOWN")) return;
    }
  }
}

// A step that fails ends the start with its context; the optional ones only log.
TEST(Ap2SessionSteps, EachStepsFailure) {
  // A port that takes no connection: the buffered data connection fails on it.
  std::uint16_t closed_port = 0;
  {
    FakeAp2Receiver taken([](FakePeer&) {});
    closed_port = taken.port();
  }
  const struct {
    const char* what;
    std::string fails;
    int skip;
    std::optional<std::uint64_t> features;
    std::string error;  // empty: the session starts, with `line` in the log
    std::string line;
  } cases[] = {
      {"transient pairing", "POST /pair-setup", 0, std::nullopt,
       "AirPlay 2 HomeKit transient pairing: pair-setup M1 → 500 Internal Server Error", ""},
      {"NTP timing", "SETUP", 0, std::nullopt, "AP2 SETUP(timing/NTP): SETUP(timing) → 500 Internal Server Error", ""},
      {"realtime stream", "SETUP", 1, std::nullopt,
       "AP2 SETUP(stream): SETUP(stream type 96) → 500 Internal Server Error", ""},
      {"record", "RECORD", 0, std::nullopt, "AP2 RECORD: RECORD → 500 Internal Server Error", ""},
      {"buffered data connection", "", 0, kBit40 | kBit41,
       fmt::format("connecting AP2 buffered data TCP to 127.0.0.1:{}: connect: Connection refused", closed_port), ""},
      {"peers", "SETPEERS", 0, kBit41, "",
       "AirPlay 2 SETPEERS failed (PTP may not lock): SETPEERS → 500 Internal Server Error"},
      {"initial volume", "SET_PARAMETER", 0, std::nullopt, "",
       "AirPlay 2 initial volume failed: SET_PARAMETER(volume) → 500 Internal Server Error"},
      {"info", "GET /info", 0, std::nullopt, "", "AirPlay 2 GET /info failed (continuing): GET /info → 500"},
  };
  for (const auto& c : cases) {
    corvane::test::LogCapture log;
    FakeAp2Receiver fake([&](FakePeer& peer) { answer_all_but(peer, c.fails, c.skip, closed_port); });
    auto [tx, rx] = make_channel<PcmChunk>(128);
    auto session = Ap2Session::start(
        Ap2SessionConfig{device(c.features, fake.port()), std::move(rx), std::nullopt, 80, 2000, kLoopback, false});
    if (c.error.empty()) {
      ASSERT_TRUE(session) << c.what << ": " << (session.error().error ? session.error().error->chain() : "needs PIN");
      EXPECT_GE(log.count(c.line), 1) << c.what << "\n" << log.text();
      (*session)->stop();
    } else {
      ASSERT_FALSE(session) << c.what;
      EXPECT_EQ(session.error().kind, Ap2StartError::Kind::Other) << c.what;
      ASSERT_TRUE(session.error().error) << c.what;
      EXPECT_EQ(session.error().error->chain(), c.error) << c.what;
    }
    session = std::unexpected(Ap2StartError{});
    fake.join();
  }
}

// A stored pairing the receiver refuses at protocol level ends the start as PairingRejected
// (the controller then forgets it); a receiver's own trouble (5xx) or a broken connection
// is no judgement on the pairing and ends it as Other.
TEST(Ap2SessionSteps, PairVerifyOutcomes) {
  const struct {
    const char* what;
    std::string answer;  // empty: the receiver closes the connection
    Ap2StartError::Kind kind;
    std::string error;
  } cases[] = {
      {"refused", "RTSP/1.0 470 Connection Authorization Required\r\nContent-Length: 0\r\n\r\n",
       Ap2StartError::Kind::PairingRejected, "pair-verify M1 → 470 Connection Authorization Required"},
      {"busy", "RTSP/1.0 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n", Ap2StartError::Kind::Other,
       "AirPlay 2 HomeKit pair-verify (transport): pair-verify M1 → 503 Service Unavailable"},
      {"gone", "", Ap2StartError::Kind::Other,
       "AirPlay 2 HomeKit pair-verify (transport): AP2 RTSP: connection closed"},
  };
  PairingCredentials stored{"controller", std::string(64, '1'), "accessory", std::string(64, '2')};
  for (const auto& c : cases) {
    corvane::test::LogCapture log;
    FakeAp2Receiver fake([&](FakePeer& peer) {
      while (auto request = peer.read_request()) {
        if (!request->line().starts_with("POST /pair-verify")) {
          peer.send("RTSP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n");
          continue;
        }
        if (!c.answer.empty()) peer.send(c.answer);
        return;
      }
    });
    auto [tx, rx] = make_channel<PcmChunk>(128);
    auto session = Ap2Session::start(
        Ap2SessionConfig{device(std::nullopt, fake.port()), std::move(rx), stored, 80, 2000, kLoopback, false});
    ASSERT_FALSE(session) << c.what;
    EXPECT_EQ(session.error().kind, c.kind) << c.what;
    ASSERT_TRUE(session.error().error) << c.what;
    EXPECT_EQ(session.error().error->chain(), c.error) << c.what;
    EXPECT_EQ(log.count("AirPlay 2: Fake rejected the stored pairing"), c.kind == Ap2StartError::Kind::PairingRejected)
        << c.what;
    fake.join();
  }
}

}  // namespace
}  // namespace corvane::ap2
