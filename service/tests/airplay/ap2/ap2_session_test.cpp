// The AirPlay 2 session against a scripted receiver on loopback: transient pairing, then the
// timing and stream SETUPs that the choice of stream kind asks for (features unknown, bit 40
// alone, bits 40 and 41; prefer_realtime; the latency floor; the AAC encoder missing; AAC or
// every buffered SETUP rejected), the log lines of that choice, and a stop that flushes a
// buffered stream and sends exactly one TEARDOWN.
#include "airplay/ap2/ap2_session.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>

#include <mutex>
#include <thread>

#include "airplay/ap2/bplist.hpp"
#include "airplay/ap2/fake_ap2_receiver.hpp"
#include "airplay/ap2/srp_server.hpp"
#include "support/log_capture.hpp"

namespace corvane::ap2 {
namespace {

using namespace std::chrono_literals;
using test::FakeAp2Receiver;
using test::FakePeer;
using test::FakeRequest;
using test::SrpServer;
using test::kLoopback;

constexpr std::uint64_t kBits40And41 = airplay::kFeatureBufferedAudio | airplay::kFeaturePtpTiming;

std::string reply_head(std::size_t length, std::string_view status = "200 OK") {
  return fmt::format("RTSP/1.0 {}\r\nContent-Type: application/x-apple-binary-plist\r\nContent-Length: {}\r\n\r\n",
                     status, length);
}

std::int64_t int_of(const plist::Value* value) {
  const auto* i = value ? value->get<std::int64_t>() : nullptr;
  return i ? *i : -1;
}

// What the fake saw: the request lines and, for each stream SETUP, "type/ct".
struct Seen {
  std::mutex mutex;
  std::vector<std::string> methods;
  std::string timing;
  std::vector<std::string> stream_setups;
  std::vector<std::string> volumes;  // SET_PARAMETER bodies
};

// Answers every request: pair-setup with an SRP server, the timing SETUP with no event port,
// stream SETUPs with `data_port` unless their "type/ct" is in `reject`, everything else 200.
void run_receiver(FakePeer& peer, Seen& seen, const std::vector<std::string>& reject, std::uint16_t data_port) {
  SrpServer server;
  while (auto request = peer.read_request()) {
    const std::string line = request->line();
    const std::string method = line.substr(0, line.find(' '));
    {
      std::lock_guard lock(seen.mutex);
      seen.methods.push_back(method);
    }
    if (line.starts_with("POST /pair-setup")) {
      if (request->body.size() < 20) {
        const auto m2 = server.m2();
        peer.send(reply_head(m2.size()), m2);
      } else {
        const auto m4 = server.m4(request->body, false);
        peer.send(reply_head(m4.size()), m4);
        const auto keys = derive_control_keys(server.session_key());
        peer.seal_with(keys.write_key, keys.read_key);
      }
    } else if (method == "SETUP") {
      auto body = plist::read_binary(request->body);
      if (body && body->find("timingProtocol")) {
        const auto* protocol = body->find("timingProtocol")->get<std::string>();
        std::lock_guard lock(seen.mutex);
        seen.timing = protocol ? *protocol : "?";
        const auto reply = plist::write_binary(plist::Value(plist::Dict{{"eventPort", plist::Value(0)}}));
        peer.send(reply_head(reply.size()), reply);
        continue;
      }
      const plist::Value* streams = body ? body->find("streams") : nullptr;
      const auto* list = streams ? streams->get<plist::Array>() : nullptr;
      const plist::Value* stream = list && !list->empty() ? &list->front() : nullptr;
      const std::string kind = fmt::format("{}/{}", int_of(stream ? stream->find("type") : nullptr),
                                           int_of(stream ? stream->find("ct") : nullptr));
      {
        std::lock_guard lock(seen.mutex);
        seen.stream_setups.push_back(kind);
      }
      if (std::find(reject.begin(), reject.end(), kind) != reject.end()) {
        peer.send("RTSP/1.0 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
        continue;
      }
      const auto reply = plist::write_binary(plist::Value(plist::Dict{
          {"streams", plist::Value(plist::Array{plist::Value(plist::Dict{
                          {"dataPort", plist::Value(static_cast<int>(data_port))},
                          {"controlPort", plist::Value(static_cast<int>(data_port))},
                          {"type", plist::Value(static_cast<int>(int_of(stream->find("type"))))}})})}}));
      peer.send(reply_head(reply.size()), reply);
    } else if (line.starts_with("GET /info")) {
      peer.send("RTSP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n");
    } else {
      if (method == "SET_PARAMETER") {
        std::lock_guard lock(seen.mutex);
        seen.volumes.emplace_back(request->body.begin(), request->body.end());
      }
      peer.send("RTSP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n");
      if (method == "TEARDOWN") {
        // Anything after the TEARDOWN would be a second one.
        if (auto more = peer.read_request()) {
          std::lock_guard lock(seen.mutex);
          seen.methods.push_back(more->line().substr(0, more->line().find(' ')));
        }
        return;
      }
    }
  }
}

// The receiver's data port: a TCP listener (the buffered stream) and a UDP socket (the
// realtime stream and its control traffic) on the same loopback port, both drained.
class DataSink {
 public:
  DataSink() {
    listener_ = test::loopback_listener(port_);
    udp_ = UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::bind(udp_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    thread_ = std::thread([this] {
      UniqueFd connection;
      char buffer[4096];
      while (!stop_) {
        pollfd p[3]{{listener_.get(), POLLIN, 0}, {udp_.get(), POLLIN, 0}, {connection.get(), POLLIN, 0}};
        if (::poll(p, connection ? 3 : 2, 50) <= 0) continue;
        if (p[0].revents & POLLIN) connection = UniqueFd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (p[1].revents & POLLIN) (void)::recv(udp_.get(), buffer, sizeof buffer, 0);
        if (connection && (p[2].revents & (POLLIN | POLLHUP)) && ::recv(connection.get(), buffer, sizeof buffer, 0) <= 0)
          connection.reset();
      }
    });
  }
  ~DataSink() {
    stop_ = true;
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  UniqueFd listener_;
  UniqueFd udp_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

airplay::AirplayDevice fake_device(std::string name, std::optional<std::uint16_t> port,
                                   std::optional<std::uint64_t> features = std::nullopt) {
  airplay::AirplayDevice device;
  device.name = std::move(name);
  device.address = kLoopback;
  device.airplay_port = port;
  device.features = features;
  return device;
}

struct ChoiceCase {
  const char* what;
  std::optional<std::uint64_t> features;
  bool prefer_realtime;
  std::uint32_t latency_ms;
  bool aac_available;
  std::vector<std::string> reject;
  std::string timing;
  std::vector<std::string> setups;
  bool buffered;
  std::vector<std::string> lines;  // log lines of the choice that must appear
};

TEST(Ap2Session, StreamKindChoice) {
  const std::string kPrefer = "AirPlay 2: prefer_realtime_airplay set — using the realtime stream";
  const std::string kBelow = "AirPlay 2: airplay_latency_ms=999 is below 1000 ms — using the realtime stream";
  const std::vector<ChoiceCase> cases = {
      {"features unknown", std::nullopt, false, 2000, true, {}, "NTP", {"96/2"}, false, {}},
      {"bit 40 only", airplay::kFeatureBufferedAudio, false, 2000, true, {}, "NTP", {"96/2"}, false, {}},
      {"bits 40 and 41", kBits40And41, false, 2000, true, {}, "PTP", {"103/4"}, true,
       {"AirPlay 2: buffered stream accepted (type 103/AAC-LC, TCP data port"}},
      {"prefer_realtime", kBits40And41, true, 2000, true, {}, "PTP", {"96/2"}, false, {kPrefer}},
      {"prefer_realtime with NTP", std::nullopt, true, 2000, true, {}, "NTP", {"96/2"}, false, {kPrefer}},
      {"latency 999", kBits40And41, false, 999, true, {}, "PTP", {"96/2"}, false, {kBelow}},
      {"latency 1000", kBits40And41, false, 1000, true, {}, "PTP", {"103/4"}, true, {}},
      {"no AAC encoder", kBits40And41, false, 2000, false, {}, "PTP", {"103/2"}, true,
       {"AirPlay 2: Windows AAC encoder unavailable (no encoder here); buffered will use ALAC",
        "AirPlay 2: buffered stream accepted (type 103/ALAC, TCP data port"}},
      {"AAC rejected", kBits40And41, false, 2000, true, {"103/4"}, "PTP", {"103/4", "103/2"}, true,
       {"AirPlay 2: buffered AAC SETUP rejected (", "; trying buffered ALAC",
        "AirPlay 2: buffered stream accepted (type 103/ALAC, TCP data port"}},
      {"every buffered SETUP rejected", kBits40And41, false, 2000, true, {"103/4", "103/2"}, "PTP",
       {"103/4", "103/2", "96/2"}, false, {"AirPlay 2: buffered ALAC SETUP rejected (", "; falling back to realtime"}},
      {"no AAC, ALAC rejected", kBits40And41, false, 2000, false, {"103/2"}, "PTP", {"103/2", "96/2"}, false,
       {"AirPlay 2: buffered SETUP rejected (", "; falling back to realtime"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    corvane::test::LogCapture log;
    DataSink sink;
    Seen seen;
    FakeAp2Receiver fake([&](FakePeer& peer) { run_receiver(peer, seen, c.reject, sink.port()); });
    auto [tx, rx] = make_channel<PcmChunk>(128);
    auto device = fake_device("Fake", fake.port(), c.features);
    Ap2SessionOptions options;
    if (!c.aac_available) options.aac_probe = [] { return Result<void>(fail("no encoder here")); };
    auto session = Ap2Session::start(
        Ap2SessionConfig{std::move(device), std::move(rx), std::nullopt, 80, c.latency_ms, kLoopback, c.prefer_realtime},
        std::move(options));
    ASSERT_TRUE(session) << (session.error().error ? session.error().error->chain() : "needs PIN");
    EXPECT_EQ((*session)->buffered(), c.buffered);
    EXPECT_EQ((*session)->volume(), 80u);
    (*session)->stop();
    session->reset();
    fake.join();

    std::lock_guard lock(seen.mutex);
    EXPECT_EQ(seen.timing, c.timing);
    EXPECT_EQ(seen.stream_setups, c.setups);
    EXPECT_EQ(std::count(seen.methods.begin(), seen.methods.end(), "TEARDOWN"), 1);
    EXPECT_EQ(seen.methods.back(), "TEARDOWN");
    EXPECT_EQ(std::count(seen.methods.begin(), seen.methods.end(), "FLUSHBUFFERED"), c.buffered ? 1 : 0);
    const std::string text = log.text();
    for (const auto& line : c.lines) EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    EXPECT_EQ(text.find("prefer_realtime_airplay set") != std::string::npos, c.prefer_realtime);
    EXPECT_EQ(text.find("is below 1000 ms") != std::string::npos, c.latency_ms == 999);
    EXPECT_NE(text.find(fmt::format("AirPlay 2: session up — Fake → 127.0.0.1:{} ({} audio)", sink.port(),
                                    c.buffered ? "buffered/TCP" : "realtime/UDP")),
              std::string::npos);
  }
}


TEST(Ap2Session, VolumeToDb) {
  EXPECT_EQ(volume_to_db(0), -144.0F);
  EXPECT_EQ(volume_to_db(1), -30.0F);
  EXPECT_NEAR(volume_to_db(80), -6.060606F, 1e-5);
  EXPECT_EQ(volume_to_db(100), 0.0F);
  EXPECT_EQ(volume_to_db(250), 0.0F);
}

// Volume and mute on a running session, then a drop without stop: the workers are joined
// and the connection's last holder sends the one TEARDOWN.
TEST(Ap2Session, VolumeMuteAndDrop) {
  DataSink sink;
  Seen seen;
  FakeAp2Receiver fake([&](FakePeer& peer) { run_receiver(peer, seen, {}, sink.port()); });
  auto [tx, rx] = make_channel<PcmChunk>(128);
  auto device = fake_device("Fake", fake.port());
  auto session =
      Ap2Session::start(Ap2SessionConfig{std::move(device), std::move(rx), std::nullopt, 150, 2000, kLoopback, false});
  ASSERT_TRUE(session) << (session.error().error ? session.error().error->chain() : "needs PIN");
  EXPECT_EQ((*session)->volume(), 150u);
  EXPECT_TRUE((*session)->set_mute(false));
  EXPECT_TRUE((*session)->set_volume(0));
  EXPECT_TRUE((*session)->set_mute(false));
  EXPECT_TRUE((*session)->set_volume(250));
  EXPECT_EQ((*session)->volume(), 100u);
  EXPECT_TRUE((*session)->set_mute(true));
  EXPECT_EQ((*session)->volume(), 100u);
  EXPECT_EQ((*session)->resend_stats().requests.load(), 0u);
  session->reset();
  fake.join();
  std::lock_guard lock(seen.mutex);
  EXPECT_EQ(seen.volumes, (std::vector<std::string>{"volume: 0.000000\r\n", "volume: 0.000000\r\n",
                                                    "volume: -144.000000\r\n", "volume: -144.000000\r\n",
                                                    "volume: 0.000000\r\n", "volume: -144.000000\r\n"}));
  EXPECT_EQ(std::count(seen.methods.begin(), seen.methods.end(), "TEARDOWN"), 1);
  EXPECT_EQ(seen.methods.back(), "TEARDOWN");
}

// A receiver that answers transient pair-setup with 470 wants PIN pairing: NeedsPin, and no
// TEARDOWN on the never-sealed channel.
TEST(Ap2Session, TransientRefusalNeedsPin) {
  std::vector<std::string> methods;
  FakeAp2Receiver fake([&](FakePeer& peer) {
    while (auto request = peer.read_request()) {
      methods.push_back(request->line().substr(0, request->line().find(' ')));
      peer.send(request->line().starts_with("POST /pair-setup")
                    ? "RTSP/1.0 470 Connection Authorization Required\r\nContent-Length: 0\r\n\r\n"
                    : "RTSP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n");
    }
  });
  auto [tx, rx] = make_channel<PcmChunk>(128);
  auto device = fake_device("Fake", fake.port(), kBits40And41);
  corvane::test::LogCapture log;
  auto session =
      Ap2Session::start(Ap2SessionConfig{std::move(device), std::move(rx), std::nullopt, 80, 2000, kLoopback, false});
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().kind, Ap2StartError::Kind::NeedsPin);
  EXPECT_FALSE(session.error().error);
  fake.join();
  EXPECT_EQ(methods, (std::vector<std::string>{"GET", "POST"}));
  EXPECT_EQ(log.count("AirPlay 2: Fake refused transient pairing (470) — needs one-time PIN verification"), 1);
}

// A device record without an AirPlay 2 port is reached on 7000; a refused connection ends
// the start as Other with the connect context.
TEST(Ap2Session, ConnectFailureIsOther) {
  auto [tx, rx] = make_channel<PcmChunk>(128);
  auto device = fake_device("Nobody", std::nullopt);
  corvane::test::LogCapture log;
  auto session =
      Ap2Session::start(Ap2SessionConfig{std::move(device), std::move(rx), std::nullopt, 80, 2000, kLoopback, false});
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().kind, Ap2StartError::Kind::Other);
  ASSERT_TRUE(session.error().error);
  EXPECT_EQ(session.error().error->message(), "AirPlay 2 RTSP connect");
  EXPECT_EQ(log.count("AirPlay 2: starting session to Nobody (127.0.0.1:7000)"), 1);
}

}  // namespace
}  // namespace corvane::ap2
