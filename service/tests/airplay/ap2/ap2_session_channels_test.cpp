// The event channel against a scripted sender of events on loopback, and the feedback
// keepalive against a scripted receiver that answers /feedback as told, with the sleeps
// taken out where only the counting is tested.
#include "airplay/ap2/ap2_session_channels.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <thread>

#include "airplay/ap2/fake_ap2_receiver.hpp"
#include "support/log_capture.hpp"

namespace corvane::ap2 {
namespace {

using namespace std::chrono_literals;
using corvane::test::LogCapture;
using test::FakeAp2Receiver;
using test::FakePeer;

using test::kLoopback;

SharedFlag flag() { return std::make_shared<std::atomic<bool>>(false); }

// A listener on loopback that accepts one connection and hands it to `script`.
class EventSender {
 public:
  explicit EventSender(std::function<void(int)> script) {
    listener_ = test::loopback_listener(port_);
    thread_ = std::thread([this, script = std::move(script)] {
      UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (connection) script(connection.get());
    });
  }
  ~EventSender() { thread_.join(); }
  EventSender(const EventSender&) = delete;
  EventSender& operator=(const EventSender&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  UniqueFd listener_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

void send_text(int fd, std::string_view text) { ::send(fd, text.data(), text.size(), MSG_NOSIGNAL); }

TEST(Ap2EventChannel, LogsTheFirstThreeChunksInFull) {
  LogCapture log;
  const std::string hundred(100, 'x');
  EventSender sender([&](int fd) {
    for (const std::string_view chunk : {std::string_view("ab\r\ncd"), std::string_view(hundred), std::string_view("3"),
                                         std::string_view("four"), std::string_view("five!")}) {
      send_text(fd, chunk);
      std::this_thread::sleep_for(50ms);  // one chunk per read
    }
  });
  auto stop = flag();
  auto thread = spawn_event_channel(kLoopback, sender.port(), stop, "Kitchen");
  ASSERT_TRUE(thread);
  thread->join();  // the sender closes after its five chunks
  EXPECT_EQ(log.count("AirPlay 2: event channel open to 127.0.0.1:"), 1);
  EXPECT_EQ(log.count("AirPlay 2 event channel: received 6 bytes (hex 61620d0a6364 | text \"ab..cd\")"), 1) << log.text();
  std::string hex_of_64;
  for (int i = 0; i < 64; ++i) hex_of_64 += "78";
  EXPECT_EQ(log.count(fmt::format("AirPlay 2 event channel: received 100 bytes (hex {} | text \"{}\")", hex_of_64,
                                  std::string(64, 'x'))),
            1)
      << log.text();
  EXPECT_EQ(log.count("INFO "), 3) << log.text();
  EXPECT_EQ(log.count("AirPlay 2 event channel: 4 bytes"), 1);
  EXPECT_EQ(log.count("AirPlay 2 event channel: 5 bytes"), 1);
  EXPECT_EQ(log.count("AirPlay 2 event channel closed (5 chunks received)"), 1) << log.text();
}

TEST(Ap2EventChannel, QuietChannelEndsOnStop) {
  LogCapture log;
  auto stop = flag();
  std::atomic<bool> done{false};
  EventSender sender([&](int) {
    while (!done) std::this_thread::sleep_for(10ms);
  });
  auto thread = spawn_event_channel(kLoopback, sender.port(), stop, "Quiet");
  ASSERT_TRUE(thread);
  std::this_thread::sleep_for(700ms);  // past one read time-out: still running
  EXPECT_EQ(log.count("event channel closed"), 0);
  stop->store(true);
  thread->join();  // within one read time-out
  done = true;
  EXPECT_EQ(log.count("AirPlay 2 event channel closed (0 chunks received)"), 1);
}

TEST(Ap2EventChannel, NoPortOrNoConnectionGivesNoThread) {
  LogCapture log;
  EXPECT_FALSE(spawn_event_channel(kLoopback, 0, flag(), "X"));
  EXPECT_EQ(log.count("AirPlay 2: no eventPort advertised; skipping event channel"), 1);
  // A port nobody listens on: refused at once.
  const UniqueFd probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  socklen_t size = sizeof address;
  ::getsockname(probe.get(), reinterpret_cast<sockaddr*>(&address), &size);
  EXPECT_FALSE(spawn_event_channel(kLoopback, ntohs(address.sin_port), flag(), "X"));
  EXPECT_EQ(log.count(fmt::format("WARN  corvane::airplay::ap2_session] AirPlay 2: event channel connect to 127.0.0.1:{} failed: ",
                                  ntohs(address.sin_port))),
            1)
      << log.text();
}

// A receiver that answers /feedback with the given statuses, then sets `stop` before its
// last answer so that the loop ends after it.
struct FeedbackRun {
  bool dead = false;
  int requests = 0;
};

FeedbackRun run_feedback(const std::vector<int>& statuses, LogCapture&) {
  auto stop = flag();
  auto dead = flag();
  int requests = 0;
  FakeAp2Receiver fake([&](FakePeer& peer) {
    for (std::size_t i = 0; i < statuses.size(); ++i) {
      if (!peer.read_request()) return;
      ++requests;
      if (i + 1 == statuses.size()) stop->store(true);
      peer.send(fmt::format("RTSP/1.0 {} {}\r\nContent-Length: 0\r\n\r\n", statuses[i], statuses[i] == 200 ? "OK" : "Bad"));
    }
  });
  auto shared = std::make_shared<SharedAp2Connection>();
  auto connection = Ap2RtspConnection::connect(kLoopback, fake.port(), kLoopback, 2s);
  if (!connection) throw std::runtime_error(connection.error().chain());
  shared->connection = std::move(*connection);
  feedback_keepalive_loop(shared, stop, dead, [](std::chrono::milliseconds) {});
  shared.reset();
  fake.join();
  return {dead->load(), requests};
}

TEST(Ap2FeedbackKeepalive, ThreeFailuresInARowAreDead) {
  {
    LogCapture log;
    const auto run = run_feedback({500, 500, 200, 500}, log);
    EXPECT_EQ(run.requests, 4);
    EXPECT_FALSE(run.dead);
    EXPECT_EQ(log.count("WARN  corvane::airplay::ap2_session] AirPlay 2 /feedback failed (continuing): /feedback → 500 Bad"),
              1)
        << log.text();
    EXPECT_EQ(log.count("DEBUG corvane::airplay::ap2_session] AirPlay 2 /feedback failed: /feedback → 500 Bad"), 2)
        << log.text();
    EXPECT_EQ(log.count("AirPlay 2 feedback keepalive exiting"), 1);
  }
  {
    LogCapture log;
    const auto run = run_feedback({500, 500, 500}, log);
    EXPECT_TRUE(run.dead);
    EXPECT_EQ(log.count("WARN "), 1) << log.text();
  }
  {
    LogCapture log;
    EXPECT_FALSE(run_feedback({500, 500}, log).dead);
  }
}

// An answer that trickles in fails once the request time-out has passed since the request;
// the connection is then out of step, so the next two fail at once and the session is dead.
TEST(Ap2FeedbackKeepalive, AnAnswerThatTricklesInCountsAsAFailure) {
  FakeAp2Receiver fake([](FakePeer& peer) {
    if (!peer.read_request()) return;
    peer.trickle("RTSP/1.0 200 OK\r\nContent-Length: 400\r\n\r\n" + std::string(400, 'x'), 40ms);
    while (peer.read_request()) peer.send("RTSP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n");
  });
  auto shared = std::make_shared<SharedAp2Connection>();
  shared->connection = std::move(*Ap2RtspConnection::connect(kLoopback, fake.port(), kLoopback, 300ms));
  auto stop = flag();
  auto dead = flag();
  int sleeps = 0;
  // Five requests at most, then the loop is stopped whatever they gave.
  feedback_keepalive_loop(shared, stop, dead, [&](std::chrono::milliseconds) {
    if (dead->load() || ++sleeps == 5 * 20) stop->store(true);
  });
  EXPECT_TRUE(dead->load());
  EXPECT_TRUE(shared->connection->out_of_step());
}

TEST(Ap2FeedbackKeepalive, TwentySleepsPerRequestAndStopWhileSleeping) {
  // The stop flag is looked at after each of the first nineteen sleeps only.
  auto stop = flag();
  auto dead = flag();
  int sleeps = 0;
  FakeAp2Receiver fake([&](FakePeer& peer) {
    if (peer.read_request()) peer.send("RTSP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n");
  });
  auto shared = std::make_shared<SharedAp2Connection>();
  shared->connection = std::move(*Ap2RtspConnection::connect(kLoopback, fake.port(), kLoopback, 2s));
  feedback_keepalive_loop(shared, stop, dead, [&](std::chrono::milliseconds d) {
    EXPECT_EQ(d, 100ms);
    if (++sleeps == 20 + 5) stop->store(true);
  });
  EXPECT_EQ(sleeps, 25);  // one request after twenty sleeps, then stopped after the fifth

  // The real thread: stopped while it sleeps, it ends without a request.
  std::atomic<int> requests{0};
  FakeAp2Receiver idle([&](FakePeer& peer) {
    if (peer.read_request()) ++requests;
  });
  auto idle_shared = std::make_shared<SharedAp2Connection>();
  idle_shared->connection = std::move(*Ap2RtspConnection::connect(kLoopback, idle.port(), kLoopback, 2s));
  auto idle_stop = flag();
  auto thread = spawn_feedback_keepalive(idle_shared, idle_stop, flag(), "Kitchen");
  ASSERT_TRUE(thread);
  std::this_thread::sleep_for(250ms);
  const auto stopped_at = std::chrono::steady_clock::now();
  idle_stop->store(true);
  thread->join();
  const auto took = std::chrono::steady_clock::now() - stopped_at;
  EXPECT_LT(took, 1s) << "the first request would have left at 2 s";
  idle_shared.reset();
  idle.join();
  EXPECT_EQ(requests, 0);
}

}  // namespace
}  // namespace corvane::ap2
