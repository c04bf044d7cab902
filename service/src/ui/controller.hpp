// What the window and the tray ask of the controller, in one small interface. `App` serves
// it through one adapter (`app_controller`, which the tray's `controller_for` reads too);
// tests drive the window's dialogs and status area through a controller of their own. Any
// thread may call it. What the frame reads takes the controller's locks only briefly (none
// is held across a network exchange or a settings save), and the operations that may wait
// on a speaker (streaming on, resync) run on the connect worker: the window never waits.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/app.hpp"
#include "app/update_check.hpp"
#include "base/error.hpp"
#include "desktop/opener.hpp"

namespace corvane::gui {

// A pairing that waits for the user's PIN.
struct PendingPin {
  std::string speaker_id;
  std::string name;
};

// The active session as the status area shows it.
struct SessionView {
  std::string name;
  std::string ip;
};

// The audio loop's three run-time tunables (not saved).
struct AudioTunables {
  std::int32_t rate_fudge_ppm = 0;
  std::uint64_t silence_pace_ms = 10;
  std::uint32_t adjust_step_frames = 4;
  friend bool operator==(const AudioTunables&, const AudioTunables&) = default;
};

// The AirPlay settings of the Advanced card, read together under the settings lock.
struct AirplaySettings {
  std::uint32_t latency_ms = 2000;
  bool prefer_realtime = false;
  bool mfi_encryption = false;
};

class WindowController {
 public:
  virtual ~WindowController() = default;

  // ---- state the frame reads (must not wait on the network) ----
  virtual std::optional<SessionView> session_info() = 0;
  virtual bool has_session() { return session_info().has_value(); }
  virtual std::optional<std::string> connecting_to() = 0;
  virtual bool streaming_enabled() = 0;
  virtual bool audio_active() = 0;
  virtual std::uint64_t packets_sent() = 0;
  // Whole seconds since the controller was created; none when it cannot be computed.
  virtual std::optional<std::uint64_t> seconds_since_start() = 0;
  // The status message to show now, if any.
  virtual std::optional<std::string> status_message() = 0;
  virtual std::optional<PendingPin> pending_pairing() = 0;
  virtual bool always_minimise_to_tray() = 0;
  virtual bool onboarding_dismissed() = 0;
  virtual bool shutdown_requested() = 0;
  virtual bool web_ui_enabled() = 0;
  // The program's web page: the advertised address and the bound port; an error when the
  // advertised address is not an IP address.
  virtual Result<desktop::WebPage> web_page() = 0;

  // ---- operations ----
  virtual void request_shutdown() = 0;
  virtual OperationResult set_streaming(bool enable) = 0;
  virtual OperationResult resync() = 0;
  virtual void trigger_rescan() = 0;
  virtual std::int64_t adjust_latency(std::int32_t ms) = 0;
  virtual void set_status(std::string text) = 0;
  virtual void clear_status() = 0;
  // False when no pairing waits any more; `pin` none tells the pairing that the user gave up.
  virtual bool submit_pairing_pin(std::optional<std::string_view> pin) = 0;
  virtual void set_airplay_password(const std::string& speaker_id, std::string_view password) = 0;
  virtual void select_async(const std::string& speaker_id, bool user_initiated) = 0;
  virtual void set_always_minimise_to_tray(bool on) = 0;

  // ---- the getting-started guide, the banners and the help popup ----
  virtual void dismiss_onboarding() = 0;
  virtual void show_onboarding_again() = 0;
  // The newer release to announce, from the settings (its page vetted), if any.
  virtual std::optional<update::LatestRelease> update_banner() = 0;
  virtual void skip_update(const std::string& tag) = 0;
  virtual void snooze_update_banner(std::uint64_t days) = 0;
  virtual bool donation_prompt_due() = 0;
  virtual void snooze_donation_prompt(std::uint64_t days) = 0;
  // The last check's outcome and whether one runs; returns at once.
  virtual update::UpdateCheckSlot::Snapshot update_status() = 0;
  virtual void check_for_updates_now() = 0;

  // ---- the Advanced card ----
  virtual AudioTunables audio_tunables() = 0;
  // Stores the three (clamped to the command line's ranges); nothing is saved.
  virtual void set_audio_tunables(const AudioTunables& tunables) = 0;
  virtual AirplaySettings airplay_settings() = 0;
  // Each stores and saves its field only when it differs from the stored value.
  virtual void set_airplay_latency_ms(std::uint32_t ms) = 0;
  virtual void set_prefer_realtime_airplay(bool on) = 0;
  virtual void set_airplay_mfi_encryption(bool on) = 0;
  virtual bool check_for_updates() = 0;
  virtual void set_check_for_updates(bool on) = 0;
  virtual bool forward_now_playing() = 0;
  virtual void set_forward_now_playing(bool on) = 0;
  // The stream gate's own privacy flag.
  virtual bool privacy_mode() = 0;
  virtual void set_privacy_mode(bool on) = 0;
};

// The controller over `App`.
std::unique_ptr<WindowController> app_controller(std::shared_ptr<App> app);

}  // namespace corvane::gui
