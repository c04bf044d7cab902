// What the window and the tray ask of the controller, in one small interface. Today's `App`
// serves part of it through one adapter (`app_controller`, which the tray's `controller_for`
// reads too); the operations it does not have yet (streaming on and off, the session record,
// the connect in flight, the fresh status message and its Dismiss, PIN pairing, passwords,
// preferences) answer "nothing there" until the controller grows them, and tests drive the
// window's dialogs and status area through a controller of their own. Any thread may call it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/app.hpp"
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
};

// The controller over today's `App`.
std::unique_ptr<WindowController> app_controller(std::shared_ptr<App> app);

}  // namespace corvane::gui
