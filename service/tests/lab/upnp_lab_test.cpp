// Against the lab's real renderers (gmediarender and rygel), from inside cv-prog: the
// program's speaker listing, discovery, volume and mute, and the program's own stream,
// which gmediarender plays byte for byte as a second loopback client receives it.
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
#include "lab/lab_support.hpp"
#include "upnp/ssdp.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "upnp/upnp.hpp"
#include "upnp/upnp_http.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;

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
  EXPECT_NE(run.out.find(fmt::format("]  {}  ({})", test::lab_env("LAB_UPNP_NAME"), test::lab_env("LAB_UPNP_IP"))), std::string::npos)
      << run.out;
  if (!test::lab_env("LAB_UPNP2_IP").empty()) {
    EXPECT_NE(run.out.find(fmt::format("]  {}  ({})", test::lab_env("LAB_UPNP2_NAME"), test::lab_env("LAB_UPNP2_IP"))), std::string::npos)
        << run.out;
    EXPECT_NE(run.err.find("SSDP discovery: 2 renderer(s) found"), std::string::npos) << run.err;
  }
}

TEST(UpnpLab, DiscoveryReadsBothDescriptions) {
  REQUIRE_LAB();
  const auto gmrender = find_renderer(lab_renderers(), test::lab_env("LAB_UPNP_NAME"));
  ASSERT_TRUE(gmrender);
  const std::string base = fmt::format("http://{}:{}", test::lab_env("LAB_UPNP_IP"), test::lab_env("LAB_UPNP_PORT"));
  EXPECT_EQ(gmrender->udn, "uuid:" + test::lab_env("LAB_UPNP_UUID"));
  EXPECT_EQ(gmrender->base_url, base);
  EXPECT_EQ(gmrender->av_transport_control_url, base + "/upnp/control/rendertransport1");
  EXPECT_EQ(gmrender->ip.to_string(), test::lab_env("LAB_UPNP_IP"));
  if (test::lab_env("LAB_UPNP2_IP").empty()) return;
  const auto rygel = find_renderer(lab_renderers(), test::lab_env("LAB_UPNP2_NAME"));
  ASSERT_TRUE(rygel);
  const std::string base2 = fmt::format("http://{}:{}", test::lab_env("LAB_UPNP2_IP"), test::lab_env("LAB_UPNP2_PORT"));
  EXPECT_EQ(rygel->udn, "uuid:" + test::lab_env("LAB_UPNP2_UUID"));
  EXPECT_EQ(rygel->av_transport_control_url, base2 + "/Control/Playbin/RygelAVTransport");
  EXPECT_EQ(rygel->rendering_control_url, base2 + "/Control/Playbin/RygelRenderingControl");
  EXPECT_EQ(rygel->rendering_control_event_url, base2 + "/Event/Playbin/RygelRenderingControl");
}

TEST(UpnpLab, VolumeAndMuteOnBothRenderers) {
  REQUIRE_LAB();
  std::vector<std::string> names = {test::lab_env("LAB_UPNP_NAME")};
  if (!test::lab_env("LAB_UPNP2_IP").empty()) names.push_back(test::lab_env("LAB_UPNP2_NAME"));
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
    // The level read at a session's start becomes the known speaker level: a Windows
    // volume of the same level is then not sent again.
    auto sync = std::make_shared<VolumeSync>();
    upnp::get_volume(*renderer, sync);
    EXPECT_FALSE(sync->on_windows_volume(34).apply) << name;
    // (rygel reports volume 0 for a while after a mute is lifted: observed, not ours.)
    for (bool muted : {true, false}) {
      auto set = upnp::set_mute(renderer->rendering_control_url, muted);
      EXPECT_TRUE(set) << name << ": " << (set ? "" : set.error().chain());
    }
  }
}

// The program itself, serving /stream.raw from its test tone; discovery off.
class Program {
 public:
  Program() : child_(CORVANE_BINARY, {"--headless", "--source", "sine", "--no-discovery", "--no-airplay", "--port", "0"},
                     home_.env()) {
    if (!child_.wait_for_stderr("/stream.raw (web UI off", 10s)) return;
    const std::string& err = child_.err();
    const auto at = err.find("stream URL: http://");
    const auto colon = err.find(':', at + 19);
    port_ = static_cast<std::uint16_t>(std::stoi(err.substr(colon + 1)));
  }
  std::uint16_t port() const { return port_; }

 private:
  test::TempHome home_;
  test::Child child_;
  std::uint16_t port_ = 0;
};

TEST(UpnpLab, GmediarenderPlaysTheProgramsStream) {
  REQUIRE_LAB();
  const auto renderer = find_renderer(lab_renderers(), test::lab_env("LAB_UPNP_NAME"));
  ASSERT_TRUE(renderer);
  Program program;
  ASSERT_NE(program.port(), 0) << "the program did not start its stream server";
  test::StreamRecorder loopback(program.port());
  const std::string url = fmt::format("http://{}:{}/stream.raw", test::lab_env("LAB_PROG_IP"), program.port());
  const std::string pcm_path = test::lab_env("LAB_UPNP_PCM");
  // gmediarender applies its volume to the samples; full volume leaves them as sent.
  ASSERT_TRUE(upnp::set_mute(renderer->rendering_control_url, false));
  ASSERT_TRUE(upnp::set_volume(renderer->rendering_control_url, 100));
  const auto before = test::file_size(pcm_path);

  (void)upnp::stop(renderer->av_transport_control_url);
  std::this_thread::sleep_for(100ms);
  auto set = upnp::set_av_transport_uri(renderer->av_transport_control_url, url, upnp::didl_metadata(url, "Corvane"));
  ASSERT_TRUE(set) << set.error().chain();
  std::this_thread::sleep_for(100ms);
  auto played = upnp::play(renderer->av_transport_control_url);
  ASSERT_TRUE(played) << played.error().chain();

  // Six and a half seconds of output (real-time pace), then stop.
  constexpr std::size_t kSecond = test::kPcmSecond;
  const auto until = std::chrono::steady_clock::now() + 25s;
  while (test::file_size(pcm_path) < before + 6 * kSecond + kSecond / 2 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(100ms);
  }
  (void)upnp::stop(renderer->av_transport_control_url);
  loopback.stop();
  const std::string written = test::read_from(pcm_path, before);
  ASSERT_GE(written.size(), 6 * kSecond) << "the renderer wrote too little";
  const std::string received = loopback.pcm();

  EXPECT_TRUE(test::plays_as_received(written, received))
      << "5 s of the renderer's output are not in the stream (" << received.size() << " bytes received on loopback)";
}

TEST(UpnpLab, RygelsHeadOfTheProgramsStreamIsAnswered) {
  REQUIRE_LAB();
  if (test::lab_env("LAB_UPNP2_IP").empty()) GTEST_SKIP() << "no second renderer";
  const auto renderer = find_renderer(lab_renderers(), test::lab_env("LAB_UPNP2_NAME"));
  ASSERT_TRUE(renderer);
  Program program;
  ASSERT_NE(program.port(), 0);
  const std::string url = fmt::format("http://{}:{}/stream.raw", test::lab_env("LAB_PROG_IP"), program.port());
  (void)upnp::stop(renderer->av_transport_control_url);
  // rygel answers SetAVTransportURI only after a HEAD of the stream: with 716 when that
  // went unanswered, with 714 when it does not take the Content-Type, else with 200. The
  // raw answer shows which.
  const std::string action = std::string(upnp::kAvTransport) + "#SetAVTransportURI";
  const std::string body = upnp::envelope(upnp::kAvTransport, "SetAVTransportURI",
                                          {{"InstanceID", "0"},
                                           {"CurrentURI", upnp::xml_escape(url)},
                                           {"CurrentURIMetaData", upnp::xml_escape(upnp::didl_metadata(url, "Corvane"))}});
  auto control = upnp_http::parse_url(renderer->av_transport_control_url);
  ASSERT_TRUE(control);
  auto response = upnp_http::request(
      *control, upnp::request_head(control->request_target(), control->host_port(), action, body.size()), body,
      upnp_http::Limits{});
  ASSERT_TRUE(response) << response.error().chain();
  const std::string& raw = response->raw;
  EXPECT_EQ(raw.find("<errorCode>716</errorCode>"), std::string::npos) << raw;
  const bool taken = response->ok();
  // Observed: rygel 0.42 refuses the stream's "audio/vnd.wave;codec=1" as an illegal
  // MIME type; it takes audio/wav and audio/x-wav.
  EXPECT_TRUE(taken || raw.find("<errorCode>714</errorCode>") != std::string::npos) << raw;
  if (taken) {
    EXPECT_TRUE(upnp::play(renderer->av_transport_control_url));
    std::this_thread::sleep_for(1s);
  }
  (void)upnp::stop(renderer->av_transport_control_url);
}

// rygel fetches HEAD /stream.raw before it answers SetAVTransportURI. The selection runs
// while the program's request loop serves that HEAD, so the answer is rygel's own (its
// refusal of the Content-Type, UPnP error 714), not a time-out after 5 s.
TEST(UpnpLab, SelectingRygelThroughTheApiGivesItsOwnAnswer) {
  REQUIRE_LAB();
  if (test::lab_env("LAB_UPNP2_IP").empty()) GTEST_SKIP() << "no second renderer";
  test::TempHome home;
  test::Child child(CORVANE_BINARY,
                    {"--headless", "--no-interactive", "--web", "--source", "sine", "--no-airplay", "--port", "0"},
                    home.env());
  ASSERT_TRUE(child.wait_for_stderr("web UI: http://", 10s)) << child.err();
  const std::string& err = child.err();
  const auto at = err.find("web UI: http://");
  const auto port = static_cast<std::uint16_t>(std::stoi(err.substr(err.find(':', at + 15) + 1)));
  const std::string udn = "uuid:" + test::lab_env("LAB_UPNP2_UUID");
  bool listed = false;
  for (int i = 0; i < 100 && !listed; ++i) {
    listed = test::round_trip(port, test::make_request("GET", "/api/speakers", port)).body.find(udn) !=
             std::string::npos;
    if (!listed) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(listed) << "rygel not discovered";

  const auto started = std::chrono::steady_clock::now();
  const auto answer = test::round_trip(
      port, test::make_request("POST", "/api/select", port, fmt::format(R"({{"id":"{}"}})", udn),
                               {"Content-Type: application/json"}),
      10s);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  std::printf("POST /api/select of rygel answered in %lld ms\n", static_cast<long long>(took.count()));
  EXPECT_EQ(answer.status, 500) << answer.raw;
  EXPECT_NE(answer.body.find("(UPnP error 714"), std::string::npos) << answer.body;
  EXPECT_EQ(answer.body.find("timed out"), std::string::npos) << answer.body;
  EXPECT_LT(took, 3s) << "the selection waited for a time-out";
}

}  // namespace
}  // namespace corvane
