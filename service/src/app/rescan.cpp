// The manual rescan: one SSDP search on request, on the thread `corvane-rescan`.
#include "app/app.hpp"
#include "base/log.hpp"
#include "upnp/ssdp.hpp"

namespace corvane {
namespace {
const log::Target kLog{"corvane::app"};

// As long as the periodic search listens.
constexpr std::chrono::milliseconds kRescanSearch = ssdp::kSearchWindow;
}  // namespace

void App::trigger_rescan() {
  if (!renderers_) {
    kLog.warn("trigger_rescan: discovery disabled");
    return;
  }
  // Two quick clicks start one search.
  if (scanning.exchange(true)) return;
  auto started = spawn_service_thread("corvane-rescan", [](const std::shared_ptr<App>& self) { self->run_rescan(); });
  if (!started) {
    scanning.store(false);
    set_status(fmt::format("Couldn't start speaker scan: {}", started.error()));
  }
}

void App::run_rescan() {
  auto found = ssdp::discover(kRescanSearch, config_.discovery_ip);
  if (!found) {
    set_status(fmt::format("Couldn't scan for speakers: {}", found.error()));
  } else {
    const std::size_t count = found->size();
    kLog.info("manual rescan: {} renderer(s) found", count);
    renderers_->replace(std::move(*found));
    last_scan_found.store(count);
    last_scan_unix.store(clock_.unix_seconds());
  }
  scanning.store(false);
}

}  // namespace corvane
