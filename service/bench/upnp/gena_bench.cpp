// Speaker-side volume costs: reading a Sonos zone-group state document of 1 MiB (time, and
// the peak memory one read holds), and the latency from a renderer's NOTIFY leaving its
// socket to the level reaching the volume pusher (through the real HTTP server, the SID
// check, the parse and VolumeSync).
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <pugixml.hpp>

#include "base/log.hpp"
#include "upnp/gena.hpp"
#include "http/http_server.hpp"
#include "upnp/sonos.hpp"
#include "support/fake_renderer.hpp"
#include "support/fake_sonos.hpp"
#include "app/volume_events.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Bytes held through operator new and pugixml's allocator, and their high-water mark.
std::atomic<std::size_t> g_held{0};
std::atomic<std::size_t> g_peak{0};

void note_alloc(void* p) {
  if (!p) return;
  const std::size_t now = g_held.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
  std::size_t peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
}
void note_free(void* p) {
  if (p) g_held.fetch_sub(malloc_usable_size(p));
}
void* counted_alloc(std::size_t size) {
  void* p = std::malloc(size);
  note_alloc(p);
  return p;
}
void counted_free(void* p) {
  note_free(p);
  std::free(p);
}

}  // namespace

// Replacements of the global operators that count what they hold. (GCC takes the free()
// behind a replaced operator delete for a mismatch with operator new; here it is not.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  if (void* p = counted_alloc(size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
#pragma GCC diagnostic pop

namespace {

// A household document of just under 1 MiB: 64 groups of 16 players (1024 in all, the
// most a document may hold), each with the long attribute set real players send.
std::string household_document() {
  std::string doc = "<ZoneGroupState><ZoneGroups>";
  const std::string filler(439, 'x');
  for (int g = 0; g < 64; ++g) {
    doc += fmt::format("<ZoneGroup Coordinator=\"RINCON_{:012}01400\" ID=\"RINCON_{:012}01400:{}\">", g * 16, g * 16, g);
    for (int m = 0; m < 16; ++m) {
      const int id = g * 16 + m;
      doc += fmt::format(
          "<ZoneGroupMember UUID=\"RINCON_{0:012}01400\" Location=\"http://192.168.{1}.{2}:1400/xml/"
          "device_description.xml\" ZoneName=\"Room {0}\" Icon=\"\" Configuration=\"1\" SoftwareVersion=\"79.1-55010\" "
          "SWGen=\"2\" MinCompatibleVersion=\"78.0-00000\" LegacyCompatibleVersion=\"58.0-00000\" BootSeq=\"123\" "
          "TVConfigurationError=\"0\" HdmiCecAvailable=\"0\" WirelessMode=\"0\" WirelessLeafOnly=\"0\" "
          "ChannelFreq=\"2412\" BehindWifiExtender=\"0\" WifiEnabled=\"1\" EthLink=\"0\" Orientation=\"0\" "
          "RoomCalibrationState=\"4\" SecureRegState=\"3\" VoiceConfigState=\"0\" MicEnabled=\"0\" "
          "AirPlayEnabled=\"1\" IdleState=\"1\" MoreInfo=\"{3}\"/>",
          id, id / 250, id % 250 + 2, filler);
    }
    doc += "</ZoneGroup>";
  }
  doc += "</ZoneGroups><VanishedDevices/></ZoneGroupState>";
  return doc;
}

void ParseZoneGroupState(benchmark::State& state) {
  const std::string doc = household_document();
  for (auto _ : state) benchmark::DoNotOptimize(corvane::sonos::parse_zone_group_state(doc));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
  state.counters["doc_KiB"] = static_cast<double>(doc.size()) / 1024;
}
BENCHMARK(ParseZoneGroupState)->Unit(benchmark::kMillisecond);

void print_parse_peak() {
  const std::string doc = household_document();
  pugi::set_memory_management_functions(counted_alloc, counted_free);
  const std::size_t before = g_held.load();
  g_peak.store(before);
  const auto groups = corvane::sonos::parse_zone_group_state(doc);
  const std::size_t peak = g_peak.load() - before;
  std::size_t members = 0;
  for (const auto& g : groups) members += g.members.size();
  std::printf("zone-group parse of a %.2f MiB document (%zu groups, %zu players): peak %.2f MiB held beyond the "
              "text (%.1f× the text)\n",
              static_cast<double>(doc.size()) / 1048576, groups.size(), members, static_cast<double>(peak) / 1048576,
              static_cast<double>(peak) / static_cast<double>(doc.size()));
}

// Records when each push arrives.
class TimedPusher final : public corvane::VolumePusher {
 public:
  corvane::Result<void> push_volume(std::int32_t, bool) override {
    std::lock_guard lock(mutex_);
    at_ = Clock::now();
    ++count_;
    changed_.notify_all();
    return {};
  }
  std::optional<Clock::time_point> wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::seconds(5), [&] { return count_ >= count; })) return std::nullopt;
    return at_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  Clock::time_point at_;
  std::size_t count_ = 0;
};

void print_notify_latency() {
  auto pusher = std::make_shared<TimedPusher>();
  auto subscriptions = std::make_shared<corvane::gena::ActiveSubscriptions>();
  corvane::GenaCallbackState state{std::make_shared<corvane::VolumeSync>(),
                                   std::make_shared<corvane::VolumeWorker>(nullptr, pusher), subscriptions};
  corvane::http_server::HttpServerConfig config;
  config.bind_addr = {boost::asio::ip::make_address("127.0.0.1"), 0};
  config.broadcaster = std::make_shared<corvane::Broadcaster>();
  config.on_gena_notify = [state](std::string_view path, std::string_view body, std::optional<std::string_view> sid,
                                  std::optional<corvane::IpAddress> peer) {
    corvane::on_gena_notify(state, path, body, sid, peer);
  };
  auto port = corvane::http_server::start(config);
  if (!port) return;
  corvane::testing::FakeRenderer renderer(corvane::testing::FakeReply{"HTTP/1.1 200 OK\r\nSID: uuid:bench\r\n\r\n"});
  auto subscriber = corvane::gena::Subscriber::create("http://127.0.0.1/gena", subscriptions);
  if (!corvane::gena::subscribe(*subscriber, renderer.url("/evt"))) return;

  const std::string callback = fmt::format("http://127.0.0.1:{}/gena", *port);
  std::vector<double> micros;
  for (int i = 0; i < 300; ++i) {
    const auto sent = Clock::now();
    // Each NOTIFY reports a level other than the last, so each one is pushed.
    corvane::testing::send_notify(callback, "uuid:bench", corvane::testing::group_volume_event(30 + i % 2));
    const auto pushed = pusher->wait_for(static_cast<std::size_t>(i) + 1);
    if (!pushed) return;
    micros.push_back(std::chrono::duration<double, std::micro>(*pushed - sent).count());
  }
  std::sort(micros.begin(), micros.end());
  std::printf("NOTIFY to volume push over loopback (%zu notifications): median %.0f µs, p90 %.0f µs, max %.0f µs\n",
              micros.size(), micros[micros.size() / 2], micros[micros.size() * 9 / 10], micros.back());
}

}  // namespace

int main(int argc, char** argv) {
  corvane::log::Config quiet;
  quiet.filter.global = corvane::log::Level::Error;
  corvane::log::init(quiet);
  print_parse_peak();
  print_notify_latency();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
