#include "desktop/portal_settings.hpp"

#include <chrono>
#include <cmath>
#include <mutex>
#include <string>

#include <sdbus-c++/sdbus-c++.h>

#include "base/log.hpp"

namespace corvane::desktop {
namespace {

const log::Target kLog{"corvane::desktop"};

constexpr char kService[] = "org.freedesktop.portal.Desktop";
constexpr char kObject[] = "/org/freedesktop/portal/desktop";
constexpr char kInterface[] = "org.freedesktop.portal.Settings";
constexpr char kNamespace[] = "org.freedesktop.appearance";
// A portal that is there answers in milliseconds; one that is being activated may take a
// moment, but the window does not wait longer than this for its colours.
constexpr auto kCallTimeout = std::chrono::milliseconds(1500);

using AccentStruct = sdbus::Struct<double, double, double>;

// The older Read answers with the value wrapped in one more variant.
sdbus::Variant unwrap(sdbus::Variant value) {
  while (value.containsValueOfType<sdbus::Variant>()) value = value.get<sdbus::Variant>();
  return value;
}

// Applies one setting of the appearance namespace; false for keys and types it ignores.
bool apply(Appearance& appearance, const std::string& key, const sdbus::Variant& raw) {
  const sdbus::Variant value = unwrap(raw);
  if (key == "color-scheme" && value.containsValueOfType<std::uint32_t>()) {
    appearance.dark = value.get<std::uint32_t>() == 1;
    return true;
  }
  if (key == "contrast" && value.containsValueOfType<std::uint32_t>()) {
    appearance.high_contrast = value.get<std::uint32_t>() == 1;
    return true;
  }
  if (key == "accent-color" && value.containsValueOfType<AccentStruct>()) {
    const auto accent = value.get<AccentStruct>();
    appearance.accent = accent_from_portal(accent.get<0>(), accent.get<1>(), accent.get<2>());
    return true;
  }
  return false;
}

}  // namespace

std::optional<Rgb> accent_from_portal(double red, double green, double blue) {
  Rgb rgb{};
  const double channels[3] = {red, green, blue};
  for (int i = 0; i < 3; ++i) {
    if (!(channels[i] >= 0.0 && channels[i] <= 1.0)) return std::nullopt;
    rgb[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(std::lround(channels[i] * 255.0));
  }
  return rgb;
}

// Bit 0 dark, bit 1 high contrast, bit 2 accent present, bits 8..31 the accent's red, green
// and blue.
std::uint32_t pack(const Appearance& appearance) {
  std::uint32_t packed = (appearance.dark ? 1u : 0u) | (appearance.high_contrast ? 2u : 0u);
  if (appearance.accent) {
    const Rgb& rgb = *appearance.accent;
    packed |= 4u | (std::uint32_t{rgb[0]} << 8) | (std::uint32_t{rgb[1]} << 16) | (std::uint32_t{rgb[2]} << 24);
  }
  return packed;
}

Appearance unpack(std::uint32_t packed) {
  Appearance appearance;
  appearance.dark = (packed & 1u) != 0;
  appearance.high_contrast = (packed & 2u) != 0;
  if ((packed & 4u) != 0) {
    appearance.accent = Rgb{static_cast<std::uint8_t>(packed >> 8), static_cast<std::uint8_t>(packed >> 16),
                            static_cast<std::uint8_t>(packed >> 24)};
  }
  return appearance;
}

struct PortalSettings::Bus {
  std::unique_ptr<sdbus::IProxy> proxy;
  // SettingChanged updates one key at a time; the bus thread is the only writer, the
  // mutex only keeps the read-modify-write of the start-up read and the signal apart.
  std::mutex mutex;
  Appearance appearance;
};

void PortalSettings::store(const Appearance& appearance) {
  packed_.store(pack(appearance), std::memory_order_release);
}

std::unique_ptr<PortalSettings> PortalSettings::start(std::function<void()> on_change) {
  std::unique_ptr<PortalSettings> settings(new PortalSettings());
  settings->on_change_ = std::move(on_change);
  auto bus = std::make_unique<Bus>();
  try {
    bus->proxy = sdbus::createProxy(sdbus::createSessionBusConnection(), kService, kObject);
    PortalSettings* self = settings.get();
    Bus* state = bus.get();
    bus->proxy->uponSignal("SettingChanged")
        .onInterface(kInterface)
        .call([self, state](const std::string& ns, const std::string& key, const sdbus::Variant& value) {
          if (ns != kNamespace) return;
          try {
            std::lock_guard lock(state->mutex);
            Appearance next = state->appearance;
            if (!apply(next, key, value) || next == state->appearance) return;
            state->appearance = next;
            self->store(next);
            kLog.debug("portal: {} changed", key);
          } catch (const std::exception& e) {
            kLog.debug("portal: unreadable {}: {}", key, e.what());
            return;
          }
          if (self->on_change_) self->on_change_();
        });
    bus->proxy->finishRegistration();

    Appearance initial;
    bool any = false;
    bool read_one = true;
    for (const char* key : {"color-scheme", "accent-color", "contrast"}) {
      sdbus::Variant value;
      try {
        if (read_one) {
          bus->proxy->callMethod("ReadOne").onInterface(kInterface).withTimeout(kCallTimeout).withArguments(
              std::string(kNamespace), std::string(key)).storeResultsTo(value);
        } else {
          bus->proxy->callMethod("Read").onInterface(kInterface).withTimeout(kCallTimeout).withArguments(
              std::string(kNamespace), std::string(key)).storeResultsTo(value);
        }
      } catch (const sdbus::Error& e) {
        // Portals before interface version 2 have only Read.
        if (read_one && e.getName() == "org.freedesktop.DBus.Error.UnknownMethod") {
          read_one = false;
          try {
            bus->proxy->callMethod("Read").onInterface(kInterface).withTimeout(kCallTimeout).withArguments(
                std::string(kNamespace), std::string(key)).storeResultsTo(value);
          } catch (const sdbus::Error& again) {
            kLog.debug("portal: {} not read: {}", key, again.getMessage());
            continue;
          }
        } else if (e.getName() == "org.freedesktop.portal.Error.NotFound") {
          // The desktop has no value for this key: the default stands.
          any = true;
          continue;
        } else {
          kLog.debug("portal: {} not read: {} ({})", key, e.getMessage(), e.getName());
          // No portal at all: the other keys would fail the same way.
          if (e.getName() == "org.freedesktop.DBus.Error.ServiceUnknown" ||
              e.getName() == "org.freedesktop.DBus.Error.NoReply" ||
              e.getName() == "org.freedesktop.DBus.Error.TimedOut") {
            break;
          }
          continue;
        }
      }
      any |= apply(initial, key, value);
    }
    {
      std::lock_guard lock(bus->mutex);
      bus->appearance = initial;
      settings->store(initial);
    }
    settings->connected_ = any;
    if (any) {
      kLog.info("portal: dark={} accent={} high_contrast={}", initial.dark, initial.accent.has_value(),
                initial.high_contrast);
    }
    settings->bus_ = std::move(bus);
  } catch (const std::exception& e) {
    kLog.debug("portal: no session bus ({}); light theme, no accent", e.what());
  }
  return settings;
}

PortalSettings::~PortalSettings() {
  // Stops the connection's thread (joined by the proxy) before the state it writes goes.
  if (bus_) bus_->proxy.reset();
}

}  // namespace corvane::desktop
