// UPnP costs: reading a device description, and fetching one over loopback (connection,
// request, answer, parse). Inside the lab (`lab exec`) it also prints the time from the
// start of discovery to a non-empty renderer list and the SOAP round trip to gmediarender.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "base/socket.hpp"
#include "upnp/device_description.hpp"
#include "ui/picker.hpp"
#include "upnp/ssdp.hpp"
#include "upnp/upnp.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A description the size of a typical renderer's (gmediarender's is 2 KiB, a Sonos
// player's about 12 KiB): three services and a few icons.
std::string description() {
  std::string icons;
  // Shifting doubles the edge length each round, so the four icons are 32, 64, 128 and 256 pixels;
  // the same number names the image file.
  for (int i = 0; i < 4; ++i) {
    icons += fmt::format("<icon><mimetype>image/png</mimetype><width>{0}</width><height>{0}</height><depth>24</depth>"
                         "<url>/icon{0}.png</url></icon>",
                         32 << i);
  }
  std::string services;
  for (const char* kind : {"ConnectionManager", "AVTransport", "RenderingControl"}) {
    services += fmt::format("<service><serviceType>urn:schemas-upnp-org:service:{0}:1</serviceType><serviceId>"
                            "urn:upnp-org:serviceId:{0}</serviceId><SCPDURL>/upnp/{0}.xml</SCPDURL><controlURL>"
                            "/upnp/control/{0}</controlURL><eventSubURL>/upnp/event/{0}</eventSubURL></service>",
                            kind);
  }
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\"><specVersion>"
         "<major>1</major><minor>0</minor></specVersion><device><deviceType>urn:schemas-upnp-org:device:MediaRenderer:1"
         "</deviceType><friendlyName>Bench Renderer</friendlyName><manufacturer>Bench</manufacturer><modelName>B1"
         "</modelName><UDN>uuid:bench-1</UDN><iconList>" +
         icons + "</iconList><serviceList>" + services + "</serviceList></device></root>";
}

// The body is built once before the loop, so only parsing is timed; DoNotOptimize keeps the
// compiler from dropping the unused result.
void ParseDescription(benchmark::State& state) {
  const std::string body = description();
  for (auto _ : state) benchmark::DoNotOptimize(corvane::ssdp::parse_description(body));
  // Iterations times body size gives the total bytes parsed, from which the library reports
  // throughput beside the time per parse.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(ParseDescription);

// Serves the description on 127.0.0.1 to each connection, then closes it.
class DescriptionServer {
 public:
  // The reply carries no Content-Length: under HTTP/1.0 the close after sending marks the end of
  // the body. The thread starts last, once the reply, listener and port it or its callers depend
  // on are set.
  DescriptionServer() : reply_(fmt::format("HTTP/1.0 200 OK\r\nContent-Type: text/xml\r\n\r\n{}", description())) {
    listener_ = corvane::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Port 0 lets the kernel pick a free port, which is read back after the bind for use in
    // location().
    const auto address = corvane::to_sockaddr({boost::asio::ip::make_address("127.0.0.1"), 0});
    if (::bind(listener_.get(), address.get(), address.length) != 0 || ::listen(listener_.get(), 64) != 0) std::abort();
    port_ = corvane::local_address_of(listener_.get())->port;
    thread_ = std::thread([this] {
      // Connections are served one at a time. The request is read but its content ignored, since
      // closing a socket with unread input can reset the connection and lose the reply.
      char buffer[2048];
      while (!stop_) {
        pollfd p{listener_.get(), POLLIN, 0};
        // The 20 ms limit makes an idle thread return to the stop_ check; a timeout and a poll
        // error both just go round again.
        if (::poll(&p, 1, 20) <= 0) continue;
        const int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        (void)::recv(fd, buffer, sizeof buffer, 0);
        (void)::send(fd, reply_.data(), reply_.size(), MSG_NOSIGNAL);
        ::close(fd);
      }
    });
  }
  ~DescriptionServer() {
    // The flag must be set before the join, or the loop would not end. Joining here also keeps the
    // listener and reply alive until the thread has finished with them.
    stop_ = true;
    thread_.join();
  }
  std::string location() const { return fmt::format("http://127.0.0.1:{}/description.xml", port_); }

 private:
  std::string reply_;
  corvane::UniqueFd listener_;
  std::uint16_t port_ = 0;
  // Written by the destroying thread while the server thread reads it, hence atomic.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The server lives across all iterations, so its start and its join stay outside the timed loop.
void FetchDescriptionLoopback(benchmark::State& state) {
  DescriptionServer server;
  const std::string location = server.location();
  for (auto _ : state) {
    auto renderer = corvane::ssdp::fetch_description(location);
    if (!renderer) state.SkipWithError(renderer.error().chain().c_str());
    benchmark::DoNotOptimize(renderer);
  }
}
BENCHMARK(FetchDescriptionLoopback)->Unit(benchmark::kMicrosecond);

// A floating-point duration keeps the fraction: 1500 microseconds become 1.5, not 1.
double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Discovery and SOAP against the lab's renderers; only inside the lab.
void lab_figures() {
  // Discovery multicasts on every interface: only where cv-prog's address is our own.
  const char* gmrender_ip = std::getenv("LAB_UPNP_IP");
  const char* prog_ip = std::getenv("LAB_PROG_IP");
  const auto own = corvane::ssdp::local_ipv4_addrs();
  // Both variables are tested first, so the comparison with prog_ip here and with gmrender_ip
  // further down is not reached with a null pointer.
  const bool in_lab = gmrender_ip && prog_ip &&
                      std::any_of(own.begin(), own.end(), [&](const auto& ip) { return ip.to_string() == prog_ip; });
  if (!in_lab) {
    std::puts("lab figures skipped (not in the lab: run with `lab exec`)");
    return;
  }
  // The list is shared with the discovery started below, which fills it while this thread polls
  // snapshots.
  auto list = std::make_shared<corvane::RendererList>();
  const auto start = Clock::now();
  corvane::ssdp::spawn(list, std::chrono::hours(1), std::nullopt);
  while (list->snapshot().empty() && Clock::now() - start < 10s) std::this_thread::sleep_for(5ms);
  // Polling every 5 ms makes the figure coarse by about that much. After 10 s the wait gives up,
  // and the line then reports zero renderers.
  const auto renderers = list->snapshot();
  std::printf("discovery to a non-empty list: %.0f ms (%zu renderer(s))\n", ms(Clock::now() - start),
              renderers.size());

  const auto gmrender = std::find_if(renderers.begin(), renderers.end(),
                                     [&](const corvane::Renderer& r) { return r.ip.to_string() == gmrender_ip; });
  if (gmrender == renderers.end()) return;
  const auto fetch_start = Clock::now();
  for (int i = 0; i < 20; ++i) (void)corvane::ssdp::fetch_description(gmrender->base_url + "/description.xml");
  // The mean of 20 sequential fetches, each including its connection.
  std::printf("description fetch and parse, gmediarender: %.2f ms\n", ms(Clock::now() - fetch_start) / 20);

  std::vector<double> round_trips;
  for (int i = 0; i < 50; ++i) {
    const auto t = Clock::now();
    // Failed calls leave no sample, so the printed call count can be below 50.
    if (!corvane::upnp::read_volume(*gmrender)) continue;
    round_trips.push_back(ms(Clock::now() - t));
  }
  if (round_trips.empty()) return;
  // The percentiles are read by index and need sorted samples. With 50 of them the median is index
  // 25 and p90 index 45; with a single one both are index 0.
  std::sort(round_trips.begin(), round_trips.end());
  std::printf("SOAP GetVolume round trip, gmediarender: median %.2f ms, p90 %.2f ms, max %.2f ms (%zu calls)\n",
              round_trips[round_trips.size() / 2], round_trips[round_trips.size() * 9 / 10], round_trips.back(),
              round_trips.size());
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Runs after the benchmarks, so the discovery it starts cannot disturb their timings.
  lab_figures();
  return 0;
}
