// The desktop's appearance as the settings portal tells it: light or dark, the accent colour
// and high contrast (org.freedesktop.portal.Settings, namespace org.freedesktop.appearance,
// on the session bus). Read once at start, then followed through the portal's
// SettingChanged signal on the bus connection's own thread, so that reading the current
// value is one atomic load. No session bus or no portal: light, no accent, normal contrast.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace corvane::desktop {

using Rgb = std::array<std::uint8_t, 3>;

struct Appearance {
  bool dark = false;
  std::optional<Rgb> accent;
  bool high_contrast = false;

  friend bool operator==(const Appearance&, const Appearance&) = default;
};

// The portal's accent (red, green, blue in 0..1) in 8 bits each, rounded; none when any
// channel lies outside 0..1 (the portal's way of saying "no accent") or is not a number.
std::optional<Rgb> accent_from_portal(double red, double green, double blue);

// The packed form the follower keeps in one atomic word.
std::uint32_t pack(const Appearance& appearance);
Appearance unpack(std::uint32_t packed);

class PortalSettings {
 public:
  // Connects and reads; never fails (a missing bus or portal is logged at debug level and
  // gives the defaults with nothing to follow). `on_change` runs on the bus thread after a
  // changed value was stored (the window uses it to wake its frame loop).
  static std::unique_ptr<PortalSettings> start(std::function<void()> on_change);
  ~PortalSettings();
  PortalSettings(const PortalSettings&) = delete;
  PortalSettings& operator=(const PortalSettings&) = delete;

  Appearance current() const { return unpack(packed_.load(std::memory_order_acquire)); }
  // Whether the portal answered at start.
  bool connected() const { return connected_; }

 private:
  struct Bus;
  PortalSettings() = default;
  void store(const Appearance& appearance);

  std::atomic<std::uint32_t> packed_{0};
  bool connected_ = false;
  std::function<void()> on_change_;
  std::unique_ptr<Bus> bus_;
};

}  // namespace corvane::desktop
