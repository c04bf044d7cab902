// How long `App::select` of a UPnP speaker takes against the lab's real renderers: a
// selection with no session before it, a selection of the speaker already playing (its old
// session stopped first), both against gmediarender; and, with LAB_UPNP2, the time rygel
// takes to refuse the stream (it fetches HEAD /stream.raw before it answers and does not
// take the raw PCM's type, UPnP error 714), which bounds what a strict renderer adds. The
// pauses of a start are 200 ms of it. A tone is streamed throughout. Run inside the lab:
// `lab exec build/release/service/bench/select_lab_bench`. Elsewhere it reports that it was
// skipped.
#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/app.hpp"
#include "base/log.hpp"
#include "http/http_server.hpp"
#include "upnp/ssdp.hpp"
#include "support/private_env.hpp"
#include "support/tone_feeder.hpp"

namespace {

using namespace corvane;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr int kRounds = 6;

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

struct Times {
  std::vector<double> ms;
  void print(const char* what) {
    if (ms.empty()) return;
    std::sort(ms.begin(), ms.end());
    std::printf("%-46s median %7.1f ms  min %7.1f  max %7.1f  (%zu runs)\n", what, ms[ms.size() / 2], ms.front(),
                ms.back(), ms.size());
  }
};

// One selection's wall time into `ok` when it succeeds, else into `refused` (with its text
// printed once when `refused` is none: a failure that was not expected).
void timed_select(App& app, const std::string& id, Times& ok, Times* refused) {
  const auto start = SteadyClock::now();
  const auto selected = app.select(id, false);
  const double ms = std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
  if (selected) {
    ok.ms.push_back(ms);
  } else if (refused) {
    refused->ms.push_back(ms);
  } else {
    std::printf("selection of %s failed: %s\n", id.c_str(), selected.error().c_str());
  }
}

}  // namespace

int main() {
  log::Config quiet;
  quiet.filter.global = log::Level::Error;
  quiet.fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  log::init(quiet);
  if (env("LAB_UPNP_LOCATION").empty() || env("LAB_PROG_IP").empty()) {
    std::printf("select_lab_bench: skipped (run inside the lab: lab exec ...)\n");
    return 0;
  }
  test::PrivateEnv home;
  std::vector<Renderer> found;
  for (const char* location : {"LAB_UPNP_LOCATION", "LAB_UPNP2_LOCATION"}) {
    if (env(location).empty()) continue;
    auto renderer = ssdp::fetch_description(env(location));
    if (!renderer) {
      std::printf("%s: %s\n", location, renderer.error().chain().c_str());
      return 1;
    }
    found.push_back(std::move(*renderer));
  }
  auto renderers = std::make_shared<RendererList>();
  renderers->replace(found);

  const IpAddress prog = boost::asio::ip::make_address(env("LAB_PROG_IP"));
  AppConfig config;
  config.advertise_ip = env("LAB_PROG_IP");
  config.bind = {prog, 0};
  auto app = App::create(config, renderers);
  http_server::HttpServerConfig server;
  server.bind_addr = {prog, 0};
  server.broadcaster = app->broadcaster;
  server.on_gena_notify = [](std::string_view, std::string_view, std::optional<std::string_view>,
                             std::optional<IpAddress>) {};
  server.advertise_host = config.advertise_ip;
  auto port = http_server::start(server);
  if (!port) {
    std::printf("HTTP server: %s\n", port.error().chain().c_str());
    return 1;
  }
  app->set_http_port(*port);
  test::ToneFeeder tone(app->broadcaster);

  const std::string first = found.front().id();
  Times cold;
  Times again;
  Times strict_ok;
  Times strict_refused;
  for (int round = 0; round < kRounds; ++round) {
    if (auto session = app->take_session()) app->stop_session(std::move(*session));
    timed_select(*app, first, cold, nullptr);
  }
  for (int round = 0; round < kRounds; ++round) timed_select(*app, first, again, nullptr);
  for (int round = 0; round < kRounds && found.size() > 1; ++round) {
    timed_select(*app, found.back().id(), strict_ok, &strict_refused);
    (void)app->wait_for_session_stops(15s);
  }
  std::printf("UPnP select against the lab\n");
  cold.print(fmt::format("{}: no session before", found.front().friendly_name).c_str());
  again.print(fmt::format("{}: again (old stopped first)", found.front().friendly_name).c_str());
  if (found.size() > 1) {
    strict_ok.print(fmt::format("{}: played", found.back().friendly_name).c_str());
    strict_refused.print(fmt::format("{}: refused after its HEAD", found.back().friendly_name).c_str());
  }
  if (auto session = app->take_session()) app->stop_session(std::move(*session));
  (void)app->wait_for_session_stops(15s);
  (void)app->wait_for_endpoint_rename(5s);
  return 0;
}
