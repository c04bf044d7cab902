// The live WAV stream over real loopback sockets, fed by a test broadcaster: the header and
// headers on the wire, HEAD, the privacy gate, the caps and time-outs, a stalled client,
// and (slow) ten seconds of tone checked by rate and pitch and played by GStreamer.
#include "http/http_stream.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/tone.hpp"
#include "support/tone_feeder.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using test::Connection;
using test::make_request;

constexpr std::string_view kRefusal =
    "forbidden: privacy mode is on \xe2\x80\x94 the audio stream is only served to the active speaker";

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

PcmChunk chunk(std::vector<std::uint8_t> bytes) { return std::make_shared<const std::vector<std::uint8_t>>(bytes); }

std::string as_text(const std::array<std::uint8_t, 44>& bytes) { return std::string(bytes.begin(), bytes.end()); }

class HttpStreamTest : public ::testing::Test {
 protected:
  HttpStreamTest() {
    config_.bind_addr = {Ipv4Address::loopback(), 0};
    config_.broadcaster = broadcaster_;
  }
  std::uint16_t start() {
    auto port = http_server::start(config_);
    if (!port) throw std::runtime_error(port.error().message());
    port_ = *port;
    return port_;
  }
  // A GET /stream.raw whose head has been read; `rest` holds the body bytes that came along.
  Connection open_stream(std::string& head, std::string& rest, int receive_buffer = 0) {
    Connection connection(port_, receive_buffer);
    connection.send(make_request("GET", "/stream.raw", port_));
    head = connection.receive_head(rest, 5s);
    return connection;
  }
  std::string read_body(const Connection& connection, std::string rest, std::size_t count) {
    if (rest.size() < count) rest += connection.receive_exactly(count - rest.size(), 5s);
    return rest;
  }

  std::shared_ptr<Broadcaster> broadcaster_ = std::make_shared<Broadcaster>();
  http_server::HttpServerConfig config_;
  std::uint16_t port_ = 0;
};

TEST(HttpStreamHeader, FortyFourBytesAsTheFormatWantsThem) {
  const std::array<std::uint8_t, 44> expected{
      'R', 'I', 'F', 'F', 0xFF, 0xFF, 0xFF, 0xFF, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',
      16,  0,   0,   0,   1,    0,    2,    0,    0x44, 0xAC, 0, 0,  0x10, 0xB1, 0x02, 0,
      4,   0,   16,  0,   'd',  'a',  't',  'a',  0xDB, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(http_server::wav_stream_header(), expected);
}

TEST_F(HttpStreamTest, GetSendsTheHeadersTheWavHeaderAndEveryChunkInOrder) {
  start();
  std::string head_a, rest_a, head_b, rest_b;
  Connection a = open_stream(head_a, rest_a);
  Connection b = open_stream(head_b, rest_b);
  const auto response = test::parse_response(head_a);
  EXPECT_TRUE(head_a.starts_with("HTTP/1.1 200 OK\r\n")) << head_a;
  EXPECT_EQ(response.header_names(),
            (std::vector<std::string>{"Date", "Server", "Content-Type", "TransferMode.dlna.org", "Content-Length"}));
  EXPECT_EQ(response.header("Server"), "corvane http");
  EXPECT_EQ(response.header("Content-Type"), "audio/vnd.wave;codec=1");
  EXPECT_EQ(response.header("TransferMode.dlna.org"), "Streaming");
  EXPECT_EQ(response.header("Content-Length"), "4294967294");
  EXPECT_EQ(head_b, head_a.substr(0, head_a.find("Date:")) + head_b.substr(head_b.find("Date:")));

  ASSERT_TRUE(wait_until([&] { return broadcaster_->subscriber_count() == 2; }, 5s));
  broadcaster_->broadcast(chunk({1, 2, 3, 4}));
  broadcaster_->broadcast(chunk({}));  // an empty chunk does not end the stream
  broadcaster_->broadcast(chunk({5, 6, 7, 8, 9, 10, 11, 12}));
  const std::string expected = as_text(http_server::wav_stream_header()) + "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c";
  EXPECT_EQ(read_body(a, rest_a, expected.size()), expected);
  EXPECT_EQ(read_body(b, rest_b, expected.size()), expected);
}

TEST_F(HttpStreamTest, CurlSeesExactlyTheStreamHeaders) {
  start();
  test::ToneFeeder feeder(broadcaster_);
  for (const char* version : {"--http1.1", "--http1.0"}) {
    const auto run = test::run("/usr/bin/curl", {"-s", version, "-D", "-", "-o", "/dev/null", "--max-time", "1",
                                        fmt::format("http://127.0.0.1:{}/stream.raw", port_)},
                               {}, 20s);
    EXPECT_EQ(run.code, 28) << "curl ends by its own time limit, the stream being endless";
    const auto response = test::parse_response(run.out);
    EXPECT_EQ(response.status, 200) << run.out;
    EXPECT_EQ(response.header_names(),
              (std::vector<std::string>{"Date", "Server", "Content-Type", "TransferMode.dlna.org", "Content-Length"}))
        << version;
    EXPECT_EQ(response.header("Content-Length"), "4294967294") << version;
    EXPECT_EQ(response.header("Transfer-Encoding"), std::nullopt);
    EXPECT_EQ(response.header("Connection"), std::nullopt);
  }
}

TEST_F(HttpStreamTest, HeadAnswersTheHeadersAndAddsNoSubscriber) {
  start();
  const auto response = test::round_trip(port_, make_request("HEAD", "/stream.raw", port_));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.header("Content-Type"), "audio/vnd.wave;codec=1");
  EXPECT_EQ(response.header("TransferMode.dlna.org"), "Streaming");
  EXPECT_EQ(response.header("Content-Length"), "0");
  EXPECT_EQ(response.header("Connection"), std::nullopt);
  EXPECT_EQ(response.body, "");
  EXPECT_EQ(broadcaster_->subscriber_count(), 0u);
}

TEST_F(HttpStreamTest, PrivacyRefusalIsTheExactTextAndSubscribesNobody) {
  auto asked = std::make_shared<std::vector<IpAddress>>();
  auto mutex = std::make_shared<std::mutex>();
  config_.stream_allowed = [asked, mutex](const IpAddress& peer) {
    std::lock_guard lock(*mutex);
    asked->push_back(peer);
    return false;
  };
  start();
  EXPECT_EQ(kRefusal.size(), 87u);
  const auto get = test::round_trip(port_, make_request("GET", "/stream.raw", port_));
  EXPECT_EQ(get.status, 403);
  EXPECT_EQ(get.header("Content-Type"), "text/plain; charset=UTF-8");
  EXPECT_EQ(get.body, kRefusal);
  const auto head = test::round_trip(port_, make_request("HEAD", "/stream.raw", port_));
  EXPECT_EQ(head.status, 403);
  EXPECT_EQ(head.header("Content-Length"), "87");
  EXPECT_EQ(broadcaster_->subscriber_count(), 0u);
  std::lock_guard lock(*mutex);
  EXPECT_EQ(*asked, (std::vector<IpAddress>{Ipv4Address::loopback(), Ipv4Address::loopback()}));
}

TEST_F(HttpStreamTest, GateRecheckCutsOffAClientOnceItIsRefused) {
  auto allowed = std::make_shared<std::atomic<bool>>(true);
  auto calls = std::make_shared<std::atomic<int>>(0);
  config_.stream_allowed = [allowed, calls](const IpAddress&) {
    calls->fetch_add(1);
    return allowed->load();
  };
  start();
  test::ToneFeeder feeder(broadcaster_);
  const auto opened = std::chrono::steady_clock::now();
  std::string head, rest;
  Connection client = open_stream(head, rest);
  ASSERT_EQ(read_body(client, rest, 44 + 10 * 1764).size(), 44u + 10 * 1764);
  std::this_thread::sleep_for(2500ms);
  // One check at admission, then at most one per second of streaming.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - opened);
  EXPECT_LE(calls->load(), 1 + seconds.count());
  EXPECT_GE(calls->load(), 2);

  allowed->store(false);
  const auto refused_at = std::chrono::steady_clock::now();
  EXPECT_TRUE(client.closed_within(5s));
  EXPECT_LT(std::chrono::steady_clock::now() - refused_at, 3s);
}

TEST_F(HttpStreamTest, AStreamWithoutAudioEndsAndAReconnectStartsAfresh) {
  config_.stream_idle_timeout = 300ms;
  start();
  for (int round = 0; round < 2; ++round) {
    std::string head, rest;
    Connection client = open_stream(head, rest);
    EXPECT_EQ(read_body(client, rest, 44), as_text(http_server::wav_stream_header())) << round;
    EXPECT_TRUE(client.closed_within(5s)) << round;
  }
  // The broadcaster drops the gone subscribers at its next broadcast.
  broadcaster_->broadcast(chunk({0, 0, 0, 0}));
  EXPECT_EQ(broadcaster_->subscriber_count(), 0u);
}

TEST_F(HttpStreamTest, StreamClientsAreCappedAt32) {
  EXPECT_EQ(config_.max_stream_clients, 32u);
  // Every client here comes from 127.0.0.1; the cap per address is another test's.
  config_.limits.max_connections_per_peer = 64;
  start();
  test::ToneFeeder feeder(broadcaster_);
  std::vector<Connection> clients;
  for (int i = 0; i < 32; ++i) {
    std::string head, rest;
    clients.push_back(open_stream(head, rest));
    ASSERT_TRUE(head.starts_with("HTTP/1.1 200")) << i << ": " << head;
  }
  const auto refused = test::round_trip(port_, make_request("GET", "/stream.raw", port_));
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, "too many stream clients");

  // A client that leaves frees its place once its stream notices.
  clients.pop_back();
  EXPECT_TRUE(wait_until(
      [&] {
        std::string head, rest;
        return open_stream(head, rest).fd() >= 0 && head.starts_with("HTTP/1.1 200");
      },
      10s));
}

// A refusal closes the connection even when the client asked to keep it: a refused stream
// client held a server thread for the whole read time-out (10 s) before.
TEST_F(HttpStreamTest, RefusalsCloseAKeptAliveConnection) {
  config_.max_stream_clients = 1;
  auto refuse = std::make_shared<std::atomic<bool>>(false);
  config_.stream_allowed = [refuse](const IpAddress&) { return !refuse->load(); };
  start();
  test::ToneFeeder feeder(broadcaster_);
  std::string head, rest;
  Connection first = open_stream(head, rest);
  ASSERT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
  const std::string kept_alive = "GET /stream.raw HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n\r\n";
  for (const int status : {503, 403}) {
    if (status == 403) refuse->store(true);
    Connection refused(port_);
    refused.send(kept_alive);
    const auto started = std::chrono::steady_clock::now();
    const auto answer = test::parse_response(refused.receive_all(5s));
    EXPECT_EQ(answer.status, status);
    EXPECT_EQ(answer.header("Connection"), "close") << status;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s) << status;
  }
}

// Threads of this process with that name (as the kernel keeps it: 15 characters).
int threads_named(std::string name) {
  name.resize(std::min<std::size_t>(name.size(), 15));
  int count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++count;
  }
  return count;
}

// Every stream is written by the server's one writer thread, however many clients there
// are, and each gets every chunk in order. (Servers of earlier tests keep their writers.)
TEST_F(HttpStreamTest, OneWriterThreadServesEveryClient) {
  const int before = threads_named("corvane-http-stream");
  start();
  std::vector<Connection> clients;
  std::vector<std::string> rests(8);
  for (auto& rest : rests) {
    std::string head;
    clients.push_back(open_stream(head, rest));
    ASSERT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
  }
  ASSERT_TRUE(wait_until([&] { return broadcaster_->subscriber_count() == 8; }, 5s));
  std::string expected = as_text(http_server::wav_stream_header());
  for (std::uint8_t i = 0; i < 20; ++i) {
    broadcaster_->broadcast(chunk({i, i, i, i}));
    expected += std::string(4, static_cast<char>(i));
  }
  for (std::size_t i = 0; i < clients.size(); ++i) {
    EXPECT_EQ(read_body(clients[i], rests[i], expected.size()), expected) << i;
  }
  EXPECT_EQ(threads_named("corvane-http-stream"), before + 1);
}

TEST_F(HttpStreamTest, SendTimeoutEndsAClientThatStopsReading) {
  config_.limits.send_timeout = 300ms;
  start();
  // Ten times the real pace, so the stalled socket's buffers fill quickly.
  test::ToneFeeder feeder(broadcaster_, 1ms);
  std::string head, rest;
  Connection stalled = open_stream(head, rest, 4096);
  ASSERT_TRUE(head.starts_with("HTTP/1.1 200"));
  ASSERT_TRUE(wait_until([&] { return broadcaster_->subscriber_count() == 1; }, 5s));
  // Never read again: the server gives up and the broadcaster drops the subscriber.
  EXPECT_TRUE(wait_until([&] { return broadcaster_->subscriber_count() == 0; }, 20s));
  EXPECT_TRUE(stalled.closed_within(10s));
}

// How long a client that stops reading keeps its stream under a send time-out.
std::chrono::milliseconds stalled_client_lifetime(std::chrono::milliseconds send_timeout) {
  http_server::HttpServerConfig config;
  config.bind_addr = {Ipv4Address::loopback(), 0};
  config.broadcaster = std::make_shared<Broadcaster>();
  config.limits.send_timeout = send_timeout;
  auto port = http_server::start(config);
  if (!port) return {};
  test::ToneFeeder feeder(config.broadcaster, 1ms);
  Connection stalled(*port, 4096);
  stalled.send(make_request("GET", "/stream.raw", *port));
  const auto subscribed = std::chrono::steady_clock::now();
  wait_until([&] { return config.broadcaster->subscriber_count() == 1; }, 5s);
  wait_until([&] { return config.broadcaster->subscriber_count() == 0; }, 30s);
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - subscribed);
}

// The send time-out counts for a whole chunk. Counted per send call, a chunk that had
// gone out in part when the time ran out restarted it for the rest, so a stalled client
// lasted two time-outs or more (a stopped curl: 108 s for 30 s). Filling the socket
// buffers takes the same time in both runs, so the difference shows the time-out alone.
TEST_F(HttpStreamTest, SendTimeoutCountsTheWholeChunk) {
  const auto short_run = stalled_client_lifetime(300ms);
  const auto long_run = stalled_client_lifetime(2300ms);
  EXPECT_LT(long_run - short_run, 3000ms) << short_run.count() << " ms and " << long_run.count() << " ms";
}

// At the real pace, a client that stops reading is cut soon after the send time-out: the
// stream's socket buffer holds under a second of audio (the kernel's own growth to
// megabytes took half a minute of audio to fill before the time-out even began).
TEST_F(HttpStreamTest, AStalledClientAtTheRealPaceIsCutSoonAfterTheTimeOut) {
  config_.limits.send_timeout = 1s;
  start();
  test::ToneFeeder feeder(broadcaster_);
  std::string head, rest;
  Connection stalled = open_stream(head, rest, 4096);
  ASSERT_TRUE(head.starts_with("HTTP/1.1 200"));
  ASSERT_TRUE(wait_until([&] { return broadcaster_->subscriber_count() == 1; }, 5s));
  EXPECT_TRUE(wait_until([&] { return broadcaster_->subscriber_count() == 0; }, 8s));
}

TEST_F(HttpStreamTest, AStoppedClientDoesNotDelayAnother) {
  start();
  test::ToneFeeder feeder(broadcaster_);
  // A child process that opens a stream with a tiny receive buffer and stops itself. It
  // makes system calls only: the parent has threads, so nothing may allocate after fork.
  const std::string request = make_request("GET", "/stream.raw", port_);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port_);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const int tiny = 2048;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &tiny, sizeof tiny);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) ::_exit(1);
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) ::_exit(1);
    ::raise(SIGSTOP);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, WUNTRACED), child);
  ASSERT_TRUE(WIFSTOPPED(status));

  std::string head, rest;
  Connection reader = open_stream(head, rest);
  ASSERT_TRUE(head.starts_with("HTTP/1.1 200"));
  // Let the stopped client's socket and queue fill, then measure the other one.
  (void)reader.receive_exactly(3 * 176400, 10s);
  const auto chunks_before = feeder.chunks();
  const auto started = std::chrono::steady_clock::now();
  std::size_t received = 0;
  while (std::chrono::steady_clock::now() - started < 3s) received += reader.receive_some(1s).size();
  const auto broadcast = feeder.chunks() - chunks_before;
  // The audio side kept its pace (a broadcaster held up by the stopped client would not),
  // and the reading client got what was broadcast, give or take half a second in flight.
  EXPECT_GE(broadcast, 250u);
  EXPECT_GE(received + 50 * 1764, broadcast * 1764) << "received " << received << " bytes of " << broadcast
                                                    << " chunks";

  ::kill(child, SIGKILL);
  ::waitpid(child, &status, 0);
}

// ---- ten seconds in real time ----

class HttpStreamSlow : public HttpStreamTest {};

TEST_F(HttpStreamSlow, TenSecondsHoldTheByteRateOfA440HzTone) {
  start();
  test::ToneFeeder feeder(broadcaster_);
  std::string head, rest;
  Connection client = open_stream(head, rest);
  std::string body = read_body(client, rest, 44);
  ASSERT_EQ(body.substr(0, 44), as_text(http_server::wav_stream_header()));
  std::string audio = body.substr(44);
  const auto started = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - started < 10s) audio += client.receive_some(100ms);

  EXPECT_NEAR(static_cast<double>(audio.size()), 1'764'000.0, 17'640.0);
  std::vector<std::int16_t> samples(audio.size() / 2);
  std::memcpy(samples.data(), audio.data(), samples.size() * 2);
  const auto left = testing::left_channel(samples);
  EXPECT_NEAR(testing::measure_frequency(left, 44100), 440.0, 4.4);
}

TEST_F(HttpStreamSlow, GStreamerPlaysTheStream) {
  start();
  test::ToneFeeder feeder(broadcaster_);
  test::TempHome home;
  const auto out = home.root() / "played.raw";
  auto env = home.env();
  env["GST_REGISTRY"] = (home.root() / "gst-registry.bin").string();
  test::Child gst("/usr/bin/gst-launch-1.0",
                  {"-e", "-v", "souphttpsrc", fmt::format("location=http://127.0.0.1:{}/stream.raw", port_), "!",
                   "wavparse", "!", "filesink", "location=" + out.string()},
                  env);
  std::this_thread::sleep_for(10s);
  gst.signal(SIGINT);  // -e: end of stream, then a normal exit
  EXPECT_EQ(gst.wait(20s), 0) << gst.out() << gst.err();
  EXPECT_NE(gst.out().find("audio/x-raw, format=(string)S16LE, layout=(string)interleaved, channels=(int)2"),
            std::string::npos)
      << gst.out();
  EXPECT_NE(gst.out().find("rate=(int)44100"), std::string::npos);

  std::ifstream file(out, std::ios::binary);
  const std::string played((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_GE(played.size(), 9u * 176400u) << "at least nine of the ten seconds reached the sink";
  std::vector<std::int16_t> samples(played.size() / 2);
  std::memcpy(samples.data(), played.data(), samples.size() * 2);
  EXPECT_NEAR(testing::measure_frequency(testing::left_channel(samples), 44100), 440.0, 4.4);
}

}  // namespace
}  // namespace corvane
