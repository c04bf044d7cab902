// The AirPlay 2 session against a scripted receiver on loopback: transient pairing, then, for
// every combination of feature mask (unknown, bit 40, bit 41, both), latency (999, 1000,
// 2000 ms), prefer_realtime, AAC encoder present or not and rejected SETUPs (none, AAC, AAC
// and ALAC, ALAC), the timing and stream SETUPs asked for, the threads started, the log lines
// of the choice, RECORD and the initial volume, and a stop that flushes a buffered stream and
// sends exactly one TEARDOWN; volume and mute; the PIN refusal; a failed connect.
#include "airplay/ap2/ap2_session.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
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

std::string reply_head(std::size_t length) { return test::plist_reply_head(length); }

std::int64_t int_of(const PlistValue* value) {
  const auto* i = value ? value->get<std::int64_t>() : nullptr;
  return i ? *i : -1;
}

// One stream SETUP as the fake read it.
struct SetupAsk {
  std::int64_t type = -1;
  std::int64_t ct = -1;
  std::int64_t spf = -1;
  std::int64_t format = -1;
  std::int64_t latency_min = -1;
  std::int64_t latency_max = -1;
  bool operator==(const SetupAsk&) const = default;
  std::string kind() const { return fmt::format("{}/{}", type, ct); }
  friend void PrintTo(const SetupAsk& a, std::ostream* out) {
    *out << fmt::format("{{type {} ct {} spf {} format {:#x} latency {}..{}}}", a.type, a.ct, a.spf, a.format,
                        a.latency_min, a.latency_max);
  }
};

// What the fake saw: the request methods ("POST /path" for POSTs), the timing protocol, each
// stream SETUP with the control port it named, and the SET_PARAMETER bodies.
struct Seen {
  std::mutex mutex;
  std::vector<std::string> methods;
  std::string timing;
  std::vector<SetupAsk> stream_setups;
  std::int64_t control_port = -1;
  std::int64_t timing_port = -1;  // NTP only
  std::vector<std::string> volumes;
};

// Answers every request: pair-setup with an SRP server, the timing SETUP with no event port,
// stream SETUPs with `data_port` unless their "type/ct" is in `reject`, everything else 200
// (with `trickle_feedback`, /feedback a byte at a time for a minute).
void run_receiver(FakePeer& peer, Seen& seen, const std::vector<std::string>& reject, std::uint16_t data_port,
                  bool trickle_feedback = false) {
  SrpServer server;
  while (auto request = peer.read_request()) {
    const std::string line = request->line();
    const std::string method = line.substr(0, line.find(' '));
    {
      std::lock_guard lock(seen.mutex);
      seen.methods.push_back(method == "POST" ? line.substr(0, line.rfind(' ')) : method);
    }
    if (line.starts_with("POST /pair-setup")) {
      test::answer_transient_pair_setup(peer, server, *request);
    } else if (method == "SETUP") {
      auto body = read_binary_plist(request->body);
      if (body && body->find("timingProtocol")) {
        const auto* protocol = body->find("timingProtocol")->get<std::string>();
        std::lock_guard lock(seen.mutex);
        seen.timing = protocol ? *protocol : "?";
        seen.timing_port = int_of(body->find("timingPort"));
        const auto reply = write_binary_plist(PlistValue(PlistDict{{"eventPort", PlistValue(0)}}));
        peer.send(reply_head(reply.size()), reply);
        continue;
      }
      const PlistValue* streams = body ? body->find("streams") : nullptr;
      const auto* list = streams ? streams->get<PlistArray>() : nullptr;
      const PlistValue* stream = list && !list->empty() ? &list->front() : nullptr;
      const auto field = [&](const char* key) { return int_of(stream ? stream->find(key) : nullptr); };
      const SetupAsk ask{field("type"),        field("ct"),         field("spf"),
                         field("audioFormat"), field("latencyMin"), field("latencyMax")};
      const std::string kind = ask.kind();
      {
        std::lock_guard lock(seen.mutex);
        seen.stream_setups.push_back(ask);
        seen.control_port = field("controlPort");
      }
      if (std::find(reject.begin(), reject.end(), kind) != reject.end()) {
        peer.send("RTSP/1.0 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
        continue;
      }
      const auto reply = write_binary_plist(PlistValue(PlistDict{
          {"streams", PlistValue(PlistArray{PlistValue(PlistDict{
                          {"dataPort", PlistValue(static_cast<int>(data_port))},
                          {"controlPort", PlistValue(static_cast<int>(data_port))},
                          {"type", PlistValue(static_cast<int>(ask.type))}})})}}));
      peer.send(reply_head(reply.size()), reply);
    } else if (line.starts_with("GET /info")) {
      peer.send("RTSP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n");
    } else if (trickle_feedback && line.starts_with("POST /feedback")) {
      const std::string answer = "RTSP/1.0 200 OK\r\nContent-Length: 1500\r\n\r\n" + std::string(1500, 'x');
      peer.trickle(seal_control(*peer.write_key(), std::vector<std::uint8_t>(answer.begin(), answer.end())), 40ms);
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

// Sends one-byte datagrams to the sender's control and timing ports every 2 ms for its
// life, as a receiver's own timing and resend traffic would: the responders blocked in a
// receive (time-out 500 ms) then see their stop flag at once, so a stop waits only for the
// other workers' 100 ms polls and not half a second. Both responders drop such runts.
class ResponderWaker {
 public:
  explicit ResponderWaker(std::vector<std::int64_t> ports) {
    socket_ = UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    std::erase_if(ports, [](std::int64_t port) { return port <= 0 || port > 65535; });
    thread_ = std::thread([this, ports = std::move(ports)] {
      while (!stop_) {
        for (const auto port : ports) {
          sockaddr_in address{};
          address.sin_family = AF_INET;
          address.sin_port = htons(static_cast<std::uint16_t>(port));
          address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
          const char byte = 0;
          (void)::sendto(socket_.get(), &byte, 1, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address),
                         sizeof address);
        }
        std::this_thread::sleep_for(2ms);
      }
    });
  }
  ~ResponderWaker() {
    stop_ = true;
    thread_.join();
  }
  ResponderWaker(const ResponderWaker&) = delete;
  ResponderWaker& operator=(const ResponderWaker&) = delete;

 private:
  UniqueFd socket_;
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

// The stream-kind rules, written out here on their own (not taken from the session) so that
// each generated row knows what a receiver must see.
enum class Features { Unknown, Bit40, Bit41, Bits40And41 };
enum class Rejects { None, Aac, AacAndAlac, Alac };

struct Row {
  Features features;
  std::uint32_t latency_ms;
  bool prefer_realtime;
  bool aac_available;
  Rejects rejects;

  std::optional<std::uint64_t> mask() const {
    switch (features) {
      case Features::Unknown: return std::nullopt;
      case Features::Bit40: return 1ull << 40;
      case Features::Bit41: return 1ull << 41;
      case Features::Bits40And41: return (1ull << 40) | (1ull << 41);
    }
    return std::nullopt;
  }
  std::vector<std::string> rejected() const {
    switch (rejects) {
      case Rejects::None: return {};
      case Rejects::Aac: return {"103/4"};
      case Rejects::AacAndAlac: return {"103/4", "103/2"};
      case Rejects::Alac: return {"103/2"};
    }
    return {};
  }
  // A test name: "Bits40And41_2000ms_PreferRealtime_NoAac_RejectAacAndAlac".
  std::string name() const {
    static constexpr const char* kFeatures[] = {"FeaturesUnknown", "Bit40Only", "Bit41Only", "Bits40And41"};
    static constexpr const char* kRejects[] = {"RejectNone", "RejectAac", "RejectAacAndAlac", "RejectAlac"};
    return fmt::format("{}_{}ms_{}_{}_{}", kFeatures[static_cast<int>(features)], latency_ms,
                       prefer_realtime ? "PreferRealtime" : "NoPreference", aac_available ? "Aac" : "NoAac",
                       kRejects[static_cast<int>(rejects)]);
  }
  friend void PrintTo(const Row& row, std::ostream* out) { *out << row.name(); }
};

// Kernel thread names (cut to 15 bytes) and how many of each a running session adds.
using ThreadCounts = std::map<std::string, int>;

struct Outcome {
  std::string timing;
  std::vector<SetupAsk> setups;
  bool buffered = false;
  // The session's own lines from the timing choice to "session up", in order; `{data}` and
  // `{control}` stand for the data port and the local control port.
  std::vector<std::string> lines;
  ThreadCounts threads;
  // The requests after the last stream SETUP up to the initial volume.
  std::vector<std::string> before_audio;
};

const std::string kRejection = "SETUP(stream type 103) → 400 Bad Request";

Outcome expected_outcome(const Row& row) {
  Outcome out;
  const bool bit40 = row.features == Features::Bit40 || row.features == Features::Bits40And41;
  const bool bit41 = row.features == Features::Bit41 || row.features == Features::Bits40And41;
  // PTP timing needs bit 41 of a known mask; the buffered stream needs PTP, bit 40, no
  // preference for realtime and at least a second of latency.
  const bool ptp = bit41;
  const bool buffered_allowed = ptp && bit40;
  const bool try_buffered = buffered_allowed && !row.prefer_realtime && row.latency_ms >= 1000;
  out.timing = ptp ? "PTP" : "NTP";
  out.lines.push_back(
      fmt::format("AirPlay 2: timing for Fake = {} (model ?)", ptp ? "PTP (we serve as grandmaster)" : "NTP"));
  if (row.prefer_realtime) {
    out.lines.push_back("AirPlay 2: prefer_realtime_airplay set — using the realtime stream");
  } else if (buffered_allowed && row.latency_ms < 1000) {
    out.lines.push_back(fmt::format("AirPlay 2: airplay_latency_ms={} is below 1000 ms — using the realtime stream "
                                    "(buffered holds seconds regardless)",
                                    row.latency_ms));
  }

  // Buffered SETUPs always ask for 88200 frames; realtime for the configured latency, with
  // latencyMin at most 11025 and latencyMax at least 88200.
  const SetupAsk aac{103, 4, 1024, 0x400000, 11025, 88200};
  const SetupAsk buffered_alac{103, 2, 352, 0x40000, 11025, 88200};
  const std::int64_t frames = std::int64_t{row.latency_ms} * 44100 / 1000;
  const SetupAsk realtime{96, 2, 352, 0x40000, std::min<std::int64_t>(frames, 11025),
                          std::max<std::int64_t>(frames, 88200)};
  const auto rejected = row.rejected();
  const auto refuses = [&](const SetupAsk& ask) {
    return std::find(rejected.begin(), rejected.end(), ask.kind()) != rejected.end();
  };
  std::string accepted;  // the buffered codec accepted
  if (try_buffered) {
    if (row.aac_available) {
      out.setups.push_back(aac);
      if (!refuses(aac)) {
        accepted = "AAC-LC";
      } else {
        out.lines.push_back(
            fmt::format("AirPlay 2: buffered AAC SETUP rejected ({}); trying buffered ALAC", kRejection));
        out.setups.push_back(buffered_alac);
        if (!refuses(buffered_alac)) {
          accepted = "ALAC";
        } else {
          out.lines.push_back(
              fmt::format("AirPlay 2: buffered ALAC SETUP rejected ({}); falling back to realtime", kRejection));
        }
      }
    } else {
      out.lines.push_back("AirPlay 2: Windows AAC encoder unavailable (no encoder here); buffered will use ALAC");
      out.setups.push_back(buffered_alac);
      if (!refuses(buffered_alac)) {
        accepted = "ALAC";
      } else {
        out.lines.push_back(
            fmt::format("AirPlay 2: buffered SETUP rejected ({}); falling back to realtime", kRejection));
      }
    }
    if (!accepted.empty())
      out.lines.push_back(
          fmt::format("AirPlay 2: buffered stream accepted (type 103/{}, TCP data port {{data}})", accepted));
  }
  out.buffered = !accepted.empty();
  if (!out.buffered) out.setups.push_back(realtime);  // a realtime SETUP is never rejected here
  out.lines.push_back("AirPlay 2: receiver data port {data}, control port {data}");
  if (out.buffered)
    out.lines.push_back(fmt::format("AirPlay 2: buffered {} stream armed — will anchor at first audio", accepted));
  out.lines.push_back(fmt::format("AirPlay 2: session up — Fake → 127.0.0.1:{{data}} ({} audio), control :{{control}}",
                                  out.buffered ? "buffered/TCP" : "realtime/UDP"));

  // The fake offers no event port, so there is never an event thread. Timing, sync and
  // resend threads share the kernel name "corvane-airplay".
  out.threads = {{"corvane-ap2-fee", 1}};
  if (ptp) out.threads["corvane-ap2-ptp"] = 1;
  if (out.buffered) {
    out.threads["corvane-ap2-buf"] = 1;
  } else {
    out.threads["corvane-ap2-rtp"] = 1;
    out.threads["corvane-airplay"] = ptp ? 2 : 3;  // (NTP timing,) sync, resend
  }
  if (ptp) out.before_audio.push_back("SETPEERS");
  out.before_audio.push_back("RECORD");
  out.before_audio.push_back("SET_PARAMETER");
  return out;
}

std::vector<Row> every_row() {
  std::vector<Row> rows;
  for (auto features : {Features::Unknown, Features::Bit40, Features::Bit41, Features::Bits40And41})
    for (std::uint32_t latency : {999u, 1000u, 2000u})
      for (bool prefer : {false, true})
        for (bool aac : {true, false})
          for (auto rejects : {Rejects::None, Rejects::Aac, Rejects::AacAndAlac, Rejects::Alac})
            rows.push_back(Row{features, latency, prefer, aac, rejects});
  return rows;
}

// The kernel names of this process's "corvane-" threads, by thread id.
std::map<std::string, std::string> corvane_threads() {
  std::map<std::string, std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "comm");
    std::string name;
    if (std::getline(in, name) && name.starts_with("corvane-")) names[task.path().filename()] = name;
  }
  return names;
}

// How many threads of each name run now that did not run `before` (by thread id, so that a
// thread of an earlier test ending meanwhile does not count).
ThreadCounts started_since(const std::map<std::string, std::string>& before) {
  ThreadCounts counts;
  for (const auto& [tid, name] : corvane_threads())
    if (!before.contains(tid)) ++counts[name];
  return counts;
}

// The messages of the session's lines from the timing choice on, with the ports put back
// as placeholders.
std::vector<std::string> choice_lines(const std::string& text, std::uint16_t data_port, std::int64_t control_port) {
  static const std::vector<std::string> kPrefixes = {
      "AirPlay 2: timing for",
      "AirPlay 2: prefer_realtime_airplay",
      "AirPlay 2: airplay_latency_ms=",
      "AirPlay 2: Windows AAC encoder",
      "AirPlay 2: buffered AAC SETUP",
      "AirPlay 2: buffered ALAC SETUP",
      "AirPlay 2: buffered SETUP",
      "AirPlay 2: buffered stream",
      "AirPlay 2: receiver data port",
      "AirPlay 2: buffered AAC-LC stream armed",
      "AirPlay 2: buffered ALAC stream armed",
      "AirPlay 2: session up",
  };
  const std::string tag = "corvane::airplay::ap2_session] ";
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const auto at = line.find(tag);
    if (at == std::string::npos) continue;
    std::string message = line.substr(at + tag.size());
    const auto wanted = [&](const std::string& prefix) { return message.starts_with(prefix); };
    if (std::none_of(kPrefixes.begin(), kPrefixes.end(), wanted)) continue;
    const auto put_back = [&](const std::string& value, const std::string& placeholder) {
      for (auto pos = message.find(value); pos != std::string::npos;
           pos = message.find(value, pos + placeholder.size()))
        message.replace(pos, value.size(), placeholder);
    };
    put_back(fmt::format("control :{}", control_port), "control :{control}");
    put_back(fmt::format(":{}", data_port), ":{data}");
    put_back(fmt::format("port {}", data_port), "port {data}");
    lines.push_back(std::move(message));
  }
  return lines;
}

// Every combination of features, latency, prefer_realtime, AAC encoder and rejected SETUPs
// against the scripted receiver: the SETUPs asked for, the threads started, the log lines of
// the choice, then SETPEERS (PTP), RECORD and the initial volume, and a stop that flushes a
// buffered stream and ends with exactly one TEARDOWN. One test per row, so that CTest runs
// the rows side by side (each takes about a tenth of a second, most of it the 100 ms poll of
// the workers' stop flag).
class Ap2StreamKindChoice : public ::testing::TestWithParam<Row> {};

TEST_P(Ap2StreamKindChoice, SetupsThreadsAndLines) {
  const Row& row = GetParam();
  const Outcome want = expected_outcome(row);
  corvane::test::LogCapture log;
  DataSink sink;
  Seen seen;
  const auto rejected = row.rejected();
  FakeAp2Receiver fake([&](FakePeer& peer) { run_receiver(peer, seen, rejected, sink.port()); });
  auto [tx, rx] = make_channel<PcmChunk>(128);
  auto device = fake_device("Fake", fake.port(), row.mask());
  Ap2SessionOptions options;
  if (!row.aac_available) options.aac_probe = [] { return Result<void>(fail("no encoder here")); };
  const auto before = corvane_threads();
  auto session = Ap2Session::start(Ap2SessionConfig{std::move(device), std::move(rx), std::nullopt, 80,
                                                    row.latency_ms, kLoopback, row.prefer_realtime},
                                   std::move(options));
  ASSERT_TRUE(session) << (session.error().error ? session.error().error->chain() : "needs PIN");
  // Each worker names itself once it runs; give them a moment to do so.
  ThreadCounts started = started_since(before);
  for (int i = 0; i < 100 && started != want.threads; ++i) {
    std::this_thread::sleep_for(5ms);
    started = started_since(before);
  }
  EXPECT_EQ(started, want.threads);
  EXPECT_EQ((*session)->buffered(), want.buffered);
  EXPECT_EQ((*session)->volume(), 80u);
  {
    std::vector<std::int64_t> ports;
    {
      std::lock_guard lock(seen.mutex);
      ports = {seen.control_port, seen.timing_port};
    }
    ResponderWaker waker(std::move(ports));
    (*session)->stop();
  }
  session->reset();
  fake.join();

  std::lock_guard lock(seen.mutex);
  EXPECT_EQ(seen.timing, want.timing);
  EXPECT_EQ(seen.stream_setups, want.setups);
  EXPECT_EQ(choice_lines(log.text(), sink.port(), seen.control_port), want.lines) << log.text();

  // GET /info, the two pair-setup steps, the timing SETUP and the stream SETUPs, then the
  // requests before audio; keep-alive POSTs may come at any time after them.
  std::vector<std::string> methods = seen.methods;
  std::erase(methods, std::string("POST /feedback"));
  std::vector<std::string> want_methods = {"GET", "POST /pair-setup", "POST /pair-setup", "SETUP"};
  want_methods.insert(want_methods.end(), want.setups.size(), "SETUP");
  want_methods.insert(want_methods.end(), want.before_audio.begin(), want.before_audio.end());
  if (want.buffered) want_methods.push_back("FLUSHBUFFERED");
  want_methods.push_back("TEARDOWN");
  EXPECT_EQ(methods, want_methods);
  EXPECT_EQ(seen.volumes, std::vector<std::string>{"volume: -6.060606\r\n"});
}

INSTANTIATE_TEST_SUITE_P(EveryCombination, Ap2StreamKindChoice, ::testing::ValuesIn(every_row()),
                         [](const ::testing::TestParamInfo<Row>& row) { return row.param.name(); });

TEST(Ap2Session, VolumeToDb) {
  EXPECT_EQ(airplay::volume_db(0), -144.0F);
  EXPECT_EQ(airplay::volume_db(1), -30.0F);
  EXPECT_NEAR(airplay::volume_db(80), -6.060606F, 1e-5);
  EXPECT_EQ(airplay::volume_db(100), 0.0F);
  EXPECT_EQ(airplay::volume_db(250), 0.0F);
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

// A receiver that trickles its answer to /feedback (the first goes 2 s after the start)
// holds stop no longer than the request time-out (5 s); after it the connection is out of
// step, so no TEARDOWN follows.
TEST(Ap2Session, StopReturnsWhileTheReceiverTricklesAFeedbackAnswer) {
  DataSink sink;
  Seen seen;
  FakeAp2Receiver fake([&](FakePeer& peer) { run_receiver(peer, seen, {}, sink.port(), true); });
  auto [tx, rx] = make_channel<PcmChunk>(128);
  auto session = Ap2Session::start(
      Ap2SessionConfig{fake_device("Fake", fake.port()), std::move(rx), std::nullopt, 80, 2000, kLoopback, false});
  ASSERT_TRUE(session) << (session.error().error ? session.error().error->chain() : "needs PIN");
  const auto feedback_sent = [&] {
    std::lock_guard lock(seen.mutex);
    return std::ranges::count(seen.methods, "POST /feedback") > 0;
  };
  for (int i = 0; i < 100 && !feedback_sent(); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(feedback_sent());
  const auto t0 = std::chrono::steady_clock::now();
  (*session)->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 15s) << "stop waited for the trickle";
  session->reset();
  fake.join();
  std::lock_guard lock(seen.mutex);
  EXPECT_EQ(std::ranges::count(seen.methods, "TEARDOWN"), 0);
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
