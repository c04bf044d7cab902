// The accessory that pairs only with a PIN (support/hap_accessory.hpp) as the controller meets
// it on loopback: announced by the controller's AirPlay discovery as AirPlay 2 receivers under
// names of the test's choosing, and the controller that finds them. The controller's tests of
// the PIN pairing and the window's share it.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "app/app.hpp"
#include "support/hap_accessory.hpp"
#include "support/loopback_app.hpp"

namespace corvane::test {

// hap-nodejs takes the PIN in its written form with the dashes.
inline constexpr std::string_view kHapPin = "031-45-154";

struct PinReceivers {
  // A fresh accessory (it takes one pair-setup) with its storage below `home`;
  // `pin_start_hold` delays its answer to /pair-pin-start. `accessory.ready()` says it is up.
  explicit PinReceivers(const TempHome& home, std::chrono::milliseconds pin_start_hold = std::chrono::milliseconds(0))
      : accessory(home, kHapPin, pin_start_hold) {}

  // Announces the accessory as the AirPlay 2 receiver `name` with this device id
  // ("4C:41:42:48:41:50" is the speaker "airplay:4C4142484150").
  void announce(const std::string& name, const std::string& device_id) {
    const std::uint64_t features = airplay::kFeatureAudio | airplay::kFeatureBit48;
    discovery->upsert(airplay::kAirplayServiceType,
                      {name + "._airplay._tcp.local.", accessory.port(), {boost::asio::ip::make_address("127.0.0.1")},
                       {{"deviceid", device_id},
                        {"features", fmt::format("{:#x},{:#x}", features & 0xFFFFFFFF, features >> 32)},
                        {"model", "Speaker1,1"}}});
  }

  // The controller on loopback that finds what was announced (and no UPnP renderer).
  std::shared_ptr<App> controller(Clock& clock = Clock::system()) const {
    AppConfig config = corvane::test::loopback_app_config();
    return App::create(config, std::make_shared<RendererList>(), discovery, clock);
  }

  HapAccessory accessory;
  std::shared_ptr<airplay::AirplayDiscovery> discovery = airplay::AirplayDiscovery::create();
};

// Stops the controller that `controller()` made at the end of a test and waits for its
// threads; false when its service threads did not end in time.
inline bool shut_down(App& app) {
  app.shutdown.store(true);
  const bool ended = app.wait_for_service_threads(std::chrono::seconds(10));
  app.wait_for_session_stops(std::chrono::seconds(10));
  app.wait_for_endpoint_rename(std::chrono::seconds(10));
  return ended;
}

}  // namespace corvane::test
