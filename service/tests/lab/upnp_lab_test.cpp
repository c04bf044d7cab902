// Against the lab's real renderers (gmediarender and rygel), from inside cv-prog: the
// program's speaker listing, discovery, volume and mute, and a stream that gmediarender
// fetches and plays, compared byte for byte with what was served.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/socket.hpp"
#include "ssdp.hpp"
#include "support/process.hpp"
#include "upnp.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// In cv-prog, whose address is one of our own: discovery multicasts on every interface,
// which must never happen outside the lab.
bool in_lab() {
  if (env("LAB_UPNP_IP").empty()) return false;
  for (const auto& ip : ssdp::local_ipv4_addrs()) {
    if (ip.to_string() == env("LAB_PROG_IP")) return true;
  }
  return false;
}

#define REQUIRE_LAB() \
  if (!in_lab()) GTEST_SKIP() << "not in the lab"

std::optional<Renderer> find_renderer(const std::vector<Renderer>& renderers, const std::string& name) {
  for (const auto& r : renderers) {
    if (r.friendly_name == name) return r;
  }
  return std::nullopt;
}

// Both renderers, as discovery finds them (one search, shared by the tests).
const std::vector<Renderer>& lab_renderers() {
  static const std::vector<Renderer> renderers = [] {
    auto found = ssdp::discover(ssdp::kSearchWindow, std::nullopt);
    return found ? *found : std::vector<Renderer>{};
  }();
  return renderers;
}

TEST(UpnpLab, ListSpeakersShowsBothRenderers) {
  REQUIRE_LAB();
  test::TempHome home;
  const auto run = test::run(CORVANE_BINARY, {"--headless", "--source", "sine", "--list-speakers"}, home.env(), 20s);
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_NE(run.out.find("Discovered speakers:\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find(fmt::format("]  {}  ({})", env("LAB_UPNP_NAME"), env("LAB_UPNP_IP"))), std::string::npos)
      << run.out;
  if (!env("LAB_UPNP2_IP").empty()) {
    EXPECT_NE(run.out.find(fmt::format("]  {}  ({})", env("LAB_UPNP2_NAME"), env("LAB_UPNP2_IP"))), std::string::npos)
        << run.out;
    EXPECT_NE(run.err.find("SSDP discovery: 2 renderer(s) found"), std::string::npos) << run.err;
  }
}

TEST(UpnpLab, DiscoveryReadsBothDescriptions) {
  REQUIRE_LAB();
  const auto gmrender = find_renderer(lab_renderers(), env("LAB_UPNP_NAME"));
  ASSERT_TRUE(gmrender);
  const std::string base = fmt::format("http://{}:{}", env("LAB_UPNP_IP"), env("LAB_UPNP_PORT"));
  EXPECT_EQ(gmrender->udn, "uuid:" + env("LAB_UPNP_UUID"));
  EXPECT_EQ(gmrender->base_url, base);
  EXPECT_EQ(gmrender->av_transport_control_url, base + "/upnp/control/rendertransport1");
  EXPECT_EQ(gmrender->ip.to_string(), env("LAB_UPNP_IP"));
  if (env("LAB_UPNP2_IP").empty()) return;
  const auto rygel = find_renderer(lab_renderers(), env("LAB_UPNP2_NAME"));
  ASSERT_TRUE(rygel);
  const std::string base2 = fmt::format("http://{}:{}", env("LAB_UPNP2_IP"), env("LAB_UPNP2_PORT"));
  EXPECT_EQ(rygel->udn, "uuid:" + env("LAB_UPNP2_UUID"));
  EXPECT_EQ(rygel->av_transport_control_url, base2 + "/Control/Playbin/RygelAVTransport");
  EXPECT_EQ(rygel->rendering_control_url, base2 + "/Control/Playbin/RygelRenderingControl");
  EXPECT_EQ(rygel->rendering_control_event_url, base2 + "/Event/Playbin/RygelRenderingControl");
}

TEST(UpnpLab, VolumeAndMuteOnBothRenderers) {
  REQUIRE_LAB();
  std::vector<std::string> names = {env("LAB_UPNP_NAME")};
  if (!env("LAB_UPNP2_IP").empty()) names.push_back(env("LAB_UPNP2_NAME"));
  for (const auto& name : names) {
    const auto renderer = find_renderer(lab_renderers(), name);
    ASSERT_TRUE(renderer) << name;
    for (std::uint32_t level : {35u, 34u}) {
      auto set = upnp::set_volume(renderer->rendering_control_url, level);
      ASSERT_TRUE(set) << name << ": " << set.error().chain();
      auto read = upnp::read_volume(*renderer);
      ASSERT_TRUE(read) << name << ": " << read.error().chain();
      EXPECT_EQ(*read, level) << name;
    }
    std::optional<std::uint32_t> learned;
    upnp::get_volume(*renderer, [&](std::uint32_t level) { learned = level; });
    EXPECT_EQ(learned, 34u) << name;
    // (rygel reports volume 0 for a while after a mute is lifted: observed, not ours.)
    for (bool muted : {true, false}) {
      auto set = upnp::set_mute(renderer->rendering_control_url, muted);
      EXPECT_TRUE(set) << name << ": " << (set ? "" : set.error().chain());
    }
  }
}

// A test signal that never repeats: a tone under noise from a hash of the frame number.
std::int16_t sample_at(std::uint64_t index) {
  std::uint64_t x = index * 0x9E3779B97F4A7C15ull;
  x ^= x >> 31;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 29;
  return static_cast<std::int16_t>(static_cast<std::int64_t>(x % 16001) - 8000);
}

std::string pcm_bytes(std::uint64_t first_sample, std::size_t samples) {
  std::string out(samples * 2, '\0');
  for (std::size_t i = 0; i < samples; ++i) {
    const auto v = static_cast<std::uint16_t>(sample_at(first_sample + i));
    out[2 * i] = static_cast<char>(v & 0xFF);
    out[2 * i + 1] = static_cast<char>(v >> 8);
  }
  return out;
}

// An endless WAV at /stream.raw, paced at real time, that answers HEAD as well.
class WavServer {
 public:
  WavServer() {
    listener_ = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int on = 1;
    ::setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const Sockaddr any = to_sockaddr(SocketAddress{boost::asio::ip::make_address("0.0.0.0"), 0});
    if (::bind(listener_.get(), any.get(), any.length) != 0 || ::listen(listener_.get(), 8) != 0) std::abort();
    port_ = local_address_of(listener_.get())->port;
    thread_ = std::thread([this] { serve(); });
  }
  ~WavServer() {
    stop_ = true;
    thread_.join();
    for (auto& t : streams_) t.join();
  }
  std::uint16_t port() const { return port_; }
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{listener_.get(), POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      sockaddr_storage from{};
      socklen_t length = sizeof from;
      const int fd = ::accept4(listener_.get(), reinterpret_cast<sockaddr*>(&from), &length, SOCK_CLOEXEC);
      if (fd < 0) continue;
      const auto peer = from_sockaddr(reinterpret_cast<sockaddr*>(&from), length);
      streams_.emplace_back([this, fd, who = peer ? peer->ip.to_string() : "?"] { answer(fd, who); });
    }
  }

  void answer(int fd, const std::string& who) {
    std::string request;
    char buffer[2048];
    while (request.find("\r\n\r\n") == std::string::npos) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 2000) <= 0) break;
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      request.append(buffer, static_cast<std::size_t>(n));
    }
    const std::string line = request.substr(0, request.find("\r\n"));
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(who + " " + line);
    }
    const bool head = line.starts_with("HEAD ");
    const std::string headers =
        "HTTP/1.1 200 OK\r\nContent-Type: audio/wav\r\nConnection: close\r\nCache-Control: no-cache\r\n\r\n";
    ::send(fd, headers.data(), headers.size(), MSG_NOSIGNAL);
    if (head || !line.starts_with("GET /stream.raw ")) {
      ::close(fd);
      return;
    }
    // RIFF and data sizes of 0xFFFFFFFF: a stream without an end.
    std::string wav = "RIFF\xFF\xFF\xFF\xFFWAVEfmt ";
    const auto le32 = [&](std::uint32_t v) { for (int i = 0; i < 4; ++i) wav += static_cast<char>((v >> (8 * i)) & 0xFF); };
    const auto le16 = [&](std::uint16_t v) { wav += static_cast<char>(v & 0xFF), wav += static_cast<char>(v >> 8); };
    le32(16), le16(1), le16(2), le32(44100), le32(44100 * 4), le16(4), le16(16);
    wav += "data\xFF\xFF\xFF\xFF";
    ::send(fd, wav.data(), wav.size(), MSG_NOSIGNAL);
    const auto start = std::chrono::steady_clock::now();
    for (std::uint64_t packet = 0; !stop_; ++packet) {
      std::this_thread::sleep_until(start + packet * 10ms);
      const std::string pcm = pcm_bytes(packet * 882, 882);
      if (::send(fd, pcm.data(), pcm.size(), MSG_NOSIGNAL) < 0) break;
    }
    ::close(fd);
  }

  UniqueFd listener_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::thread> streams_;
  std::mutex mutex_;
  std::vector<std::string> requests_;
};

std::uintmax_t file_size(const std::string& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  return ec ? 0 : size;
}

std::string read_from(const std::string& path, std::uintmax_t offset) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(UpnpLab, GmediarenderPlaysWhatItFetches) {
  REQUIRE_LAB();
  const auto renderer = find_renderer(lab_renderers(), env("LAB_UPNP_NAME"));
  ASSERT_TRUE(renderer);
  WavServer server;
  const std::string url = fmt::format("http://{}:{}/stream.raw", env("LAB_PROG_IP"), server.port());
  const std::string pcm_path = env("LAB_UPNP_PCM");
  // gmediarender applies its volume to the samples; full volume leaves them as sent.
  ASSERT_TRUE(upnp::set_mute(renderer->rendering_control_url, false));
  ASSERT_TRUE(upnp::set_volume(renderer->rendering_control_url, 100));
  const auto before = file_size(pcm_path);

  (void)upnp::stop(renderer->av_transport_control_url);
  std::this_thread::sleep_for(100ms);
  auto set = upnp::set_av_transport_uri(renderer->av_transport_control_url, url, upnp::didl_metadata(url, "Corvane"));
  ASSERT_TRUE(set) << set.error().chain();
  std::this_thread::sleep_for(100ms);
  auto played = upnp::play(renderer->av_transport_control_url);
  ASSERT_TRUE(played) << played.error().chain();

  // Six seconds of output (real-time pace), then stop.
  constexpr std::uintmax_t kSecond = 44100 * 4;
  const auto until = std::chrono::steady_clock::now() + 25s;
  while (file_size(pcm_path) < before + 6 * kSecond + kSecond / 2 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(100ms);
  }
  (void)upnp::stop(renderer->av_transport_control_url);
  const std::string written = read_from(pcm_path, before);
  ASSERT_GE(written.size(), 6 * kSecond) << "the renderer wrote too little";
  const auto requests = server.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.front(), fmt::format("{} GET /stream.raw HTTP/1.1", env("LAB_UPNP_IP")));

  // Find where the served samples start (past the first 0.5 s, where a preroll may repeat),
  // then compare 5 s byte for byte.
  const std::size_t from = kSecond / 2;
  const auto first = static_cast<std::int16_t>(static_cast<std::uint8_t>(written[from]) |
                                               (static_cast<std::uint8_t>(written[from + 1]) << 8));
  std::optional<std::uint64_t> offset;
  for (std::uint64_t i = 0; i < 60 * 88200 && !offset; i += 2) {  // left samples of the first minute
    if (sample_at(i) == first && pcm_bytes(i, 64) == written.substr(from, 128)) offset = i;
  }
  ASSERT_TRUE(offset) << "served samples not found in the renderer's output";
  EXPECT_TRUE(pcm_bytes(*offset, 5 * 88200) == written.substr(from, 5 * kSecond)) << "5 s differ";
}

TEST(UpnpLab, RygelChecksTheStreamWithHeadAndTakesIt) {
  REQUIRE_LAB();
  if (env("LAB_UPNP2_IP").empty()) GTEST_SKIP() << "no second renderer";
  const auto renderer = find_renderer(lab_renderers(), env("LAB_UPNP2_NAME"));
  ASSERT_TRUE(renderer);
  WavServer server;
  const std::string url = fmt::format("http://{}:{}/stream.raw", env("LAB_PROG_IP"), server.port());
  (void)upnp::stop(renderer->av_transport_control_url);
  auto set = upnp::set_av_transport_uri(renderer->av_transport_control_url, url, upnp::didl_metadata(url, "Corvane"));
  ASSERT_TRUE(set) << set.error().chain();
  auto played = upnp::play(renderer->av_transport_control_url);
  ASSERT_TRUE(played) << played.error().chain();
  std::this_thread::sleep_for(1500ms);
  (void)upnp::stop(renderer->av_transport_control_url);
  const auto requests = server.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.front(), fmt::format("{} HEAD /stream.raw HTTP/1.1", env("LAB_UPNP2_IP")));
}

}  // namespace
}  // namespace corvane
