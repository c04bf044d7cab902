#include "ui/controller.hpp"

#include <chrono>
#include <variant>

#include "app/local_address.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/thread.hpp"

namespace corvane::gui {
namespace {

const log::Target kLog{"corvane::gui"};

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// The active speaker's name and address as the session holds them. AirPlay names come from
// the network: escaped and capped as the speaker list has them.
SessionView session_view(const ActiveSession& session) {
  return std::visit(
      Overloaded{[](const UpnpSession& upnp) {
                   return SessionView{upnp.renderer().display_name(), upnp.renderer().ip.to_string()};
                 },
                 [](const airplay::AirplaySession& ap) {
                   return SessionView{sanitize_for_log(ap.device().name, 120), ap.device().address.to_string()};
                 },
                 [](const Ap2SessionPtr& ap2) {
                   return SessionView{sanitize_for_log(ap2->device().name, 120), ap2->device().address.to_string()};
                 }},
      session);
}

class AppController final : public WindowController {
 public:
  explicit AppController(std::shared_ptr<App> app) : app_(std::move(app)) {}

  std::optional<SessionView> session_info() override {
    return app_->with_session([](const std::optional<ActiveSession>& session) -> std::optional<SessionView> {
      if (!session) return std::nullopt;
      return session_view(*session);
    });
  }
  bool has_session() override {
    return app_->with_session([](const std::optional<ActiveSession>& session) { return session.has_value(); });
  }
  std::optional<std::string> connecting_to() override { return std::nullopt; }
  // Streaming cannot be switched off yet: while a session exists it streams.
  bool streaming_enabled() override { return true; }
  bool audio_active() override { return app_->audio_active.load(); }
  std::uint64_t packets_sent() override { return app_->packets_sent.load(); }
  std::optional<std::uint64_t> seconds_since_start() override {
    const auto elapsed = std::chrono::steady_clock::now() - started_;
    if (elapsed.count() < 0) return std::nullopt;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
  }
  std::optional<std::string> status_message() override { return app_->status(); }
  std::optional<PendingPin> pending_pairing() override { return std::nullopt; }
  bool always_minimise_to_tray() override { return false; }
  bool onboarding_dismissed() override { return false; }
  bool shutdown_requested() override { return app_->shutdown.load(); }
  bool web_ui_enabled() override { return app_->web_ui_enabled->load(); }
  Result<desktop::WebPage> web_page() override {
    const std::string& advertised = app_->config().advertise_ip;
    auto ip = parse_ip_text(advertised);
    if (!ip) return fail("bad advertise_ip {}: {}", debug_quote(advertised), ip.error());
    return desktop::WebPage{*ip, app_->http_port()};
  }

  void request_shutdown() override { app_->shutdown.store(true, std::memory_order_seq_cst); }
  OperationResult set_streaming(bool /*enable*/) override {
    return std::unexpected(std::string("streaming cannot be switched yet"));
  }
  OperationResult resync() override { return app_->resync(); }
  void trigger_rescan() override { kLog.debug("rescan requested"); }
  std::int64_t adjust_latency(std::int32_t ms) override { return app_->adjust_latency(ms); }
  void set_status(std::string text) override { app_->set_status(std::move(text)); }
  void clear_status() override {}
  bool submit_pairing_pin(std::optional<std::string_view> /*pin*/) override { return false; }
  void set_airplay_password(const std::string& /*speaker_id*/, std::string_view /*password*/) override {}
  void select_async(const std::string& speaker_id, bool user_initiated) override {
    // The connect worker of the controller, until it has its own: the window never waits.
    auto started = spawn_detached("corvane-connect", [app = app_, speaker_id, user_initiated] {
      if (auto result = app->select(speaker_id, user_initiated); !result) {
        app->set_status(fmt::format("Couldn't connect to speaker: {}", result.error()));
      }
    });
    if (!started) kLog.warn("connect worker not started: {}", started.error());
  }
  void set_always_minimise_to_tray(bool /*on*/) override {}

 private:
  std::shared_ptr<App> app_;
  // Until the controller keeps its own start time, the window's creation stands in for it.
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
};

}  // namespace

std::unique_ptr<WindowController> app_controller(std::shared_ptr<App> app) {
  return std::make_unique<AppController>(std::move(app));
}

}  // namespace corvane::gui
