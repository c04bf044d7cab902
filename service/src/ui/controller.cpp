#include "ui/controller.hpp"

#include <chrono>
#include <functional>

#include "app/local_address.hpp"
#include "base/text.hpp"

namespace corvane::gui {
namespace {

// The display name of a speaker id as the speaker list has it, or the id itself.
std::string speaker_name(const App& app, const std::string& speaker_id) {
  if (app.renderers()) {
    if (auto renderer = app.renderers()->find(speaker_id)) return renderer->display_name();
  }
  if (app.airplay()) {
    if (auto device = app.airplay()->lookup(speaker_id)) return sanitize_for_log(device->name, 120);
  }
  return speaker_id;
}

class AppController final : public WindowController {
 public:
  explicit AppController(std::shared_ptr<App> app) : app_(std::move(app)) {}

  // Speaker names come from the network: escaped and capped as the speaker list has them.
  std::optional<SessionView> session_info() override {
    auto session = app_->session_info();
    if (!session) return std::nullopt;
    return SessionView{sanitize_for_log(session->display_name, 120), session->address.to_string()};
  }
  bool has_session() override { return app_->has_session(); }
  std::optional<std::string> connecting_to() override { return app_->connecting_to(); }
  bool streaming_enabled() override { return app_->streaming_enabled.load(); }
  bool audio_active() override { return app_->audio_active.load(); }
  std::uint64_t packets_sent() override { return app_->packets_sent.load(); }
  std::optional<std::uint64_t> seconds_since_start() override {
    const auto elapsed = app_->clock().now() - app_->started_at;
    if (elapsed.count() < 0) return std::nullopt;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
  }
  std::optional<std::string> status_message() override { return app_->status_message(); }
  std::optional<PendingPin> pending_pairing() override {
    auto pending = app_->pending_pairing();
    if (!pending) return std::nullopt;
    return PendingPin{std::move(pending->speaker_id), std::move(pending->name)};
  }
  bool always_minimise_to_tray() override { return app_->always_minimise_to_tray(); }
  bool onboarding_dismissed() override { return app_->onboarding_dismissed(); }
  bool shutdown_requested() override { return app_->shutdown.load(); }
  bool web_ui_enabled() override { return app_->web_ui_enabled->load(); }
  Result<desktop::WebPage> web_page() override {
    const std::string& advertised = app_->config().advertise_ip;
    auto ip = parse_ip_text(advertised);
    if (!ip) return fail("bad advertise_ip {}: {}", debug_quote(advertised), ip.error());
    return desktop::WebPage{*ip, app_->http_port()};
  }

  void request_shutdown() override { app_->shutdown.store(true, std::memory_order_seq_cst); }
  // Switching off stops the session in the background. Switching on connects to the target
  // speaker again, which may wait on it for seconds: on the connect worker, whose failure
  // reaches the status line there.
  OperationResult set_streaming(bool enable) override {
    const std::optional<std::string> target = app_->target_speaker();
    if (!enable || !target) return app_->set_streaming(enable);
    on_connect_worker(speaker_name(*app_, *target), [](App& app) { return app.set_streaming(true); },
                      "Couldn't change streaming state: ");
    return {};
  }
  // A resync may wait on the speaker for seconds: it runs on the connect worker, and its
  // failure reaches the status line there.
  OperationResult resync() override {
    const auto session = session_info();
    if (!session) return app_->resync();  // "no active speaker", at once
    on_connect_worker(session->name, [](App& app) { return app.resync(); }, "Resync failed: ");
    return {};
  }
  void trigger_rescan() override { app_->trigger_rescan(); }
  std::int64_t adjust_latency(std::int32_t ms) override { return app_->adjust_latency(ms); }
  void set_status(std::string text) override { app_->set_status(std::move(text)); }
  void clear_status() override { app_->clear_status(); }
  bool submit_pairing_pin(std::optional<std::string_view> pin) override { return app_->submit_pairing_pin(pin); }
  void set_airplay_password(const std::string& speaker_id, std::string_view password) override {
    app_->set_airplay_password(speaker_id, password);
  }
  void select_async(const std::string& speaker_id, bool user_initiated) override {
    app_->select_async(speaker_id, user_initiated);
  }
  void set_always_minimise_to_tray(bool on) override { app_->set_always_minimise_to_tray(on); }

  void dismiss_onboarding() override { app_->dismiss_onboarding(); }
  void show_onboarding_again() override { app_->show_onboarding_again(); }
  std::optional<update::LatestRelease> update_banner() override { return app_->update_banner(); }
  void skip_update(const std::string& tag) override { app_->skip_update(tag); }
  void snooze_update_banner(std::uint64_t days) override { app_->snooze_update_banner(days); }
  bool donation_prompt_due() override { return app_->donation_prompt_due(); }
  void snooze_donation_prompt(std::uint64_t days) override { app_->snooze_donation_prompt(days); }
  update::UpdateCheckSlot::Snapshot update_status() override { return app_->update_status(); }
  void check_for_updates_now() override { app_->check_for_updates_now(); }

  AudioTunables audio_tunables() override {
    return {app_->rate_fudge_ppm.load(), app_->silence_pace_ms.load(), app_->latency_adjust_step_frames.load()};
  }
  void set_audio_tunables(const AudioTunables& t) override {
    app_->set_audio_tunables(t.silence_pace_ms, t.rate_fudge_ppm, t.adjust_step_frames);
  }
  AirplaySettings airplay_settings() override {
    return app_->read_settings([](const UserConfig& s) {
      return AirplaySettings{s.airplay_latency_ms, s.prefer_realtime_airplay, s.airplay_mfi_encryption};
    });
  }
  void set_airplay_latency_ms(std::uint32_t ms) override { store_if_changed(&UserConfig::airplay_latency_ms, ms); }
  void set_prefer_realtime_airplay(bool on) override { store_if_changed(&UserConfig::prefer_realtime_airplay, on); }
  void set_airplay_mfi_encryption(bool on) override { store_if_changed(&UserConfig::airplay_mfi_encryption, on); }
  bool check_for_updates() override { return app_->check_for_updates(); }
  void set_check_for_updates(bool on) override { app_->set_check_for_updates(on); }
  bool forward_now_playing() override { return app_->forward_now_playing(); }
  void set_forward_now_playing(bool on) override { app_->set_forward_now_playing(on); }
  bool privacy_mode() override { return app_->stream_gate->privacy(); }
  void set_privacy_mode(bool on) override { app_->set_privacy_mode(on); }

 private:
  // Stores and saves a settings field only when the value differs from the stored one; the
  // comparison is made under the settings lock.
  template <class T>
  void store_if_changed(T UserConfig::*field, T value) {
    app_->update_settings([&](UserConfig& s) {
      if (s.*field == value) return false;
      s.*field = value;
      return true;
    });
  }

  // Runs `op` on `corvane-connect` as the controller's own connects run: one at a time,
  // with `name` as the connect in flight meanwhile; its failure goes to the status line
  // after `failure`. While another connect is in flight nothing starts.
  void on_connect_worker(std::string name, std::function<OperationResult(App&)> op, std::string failure) {
    std::optional<std::string> busy;
    app_->with_connecting([&](std::optional<std::string>& connecting) {
      if (connecting) {
        busy = *connecting;
      } else {
        connecting = name;
      }
    });
    if (busy) {
      app_->set_status(fmt::format("Still connecting to {} \u2014 give it a moment.", *busy));
      return;
    }
    auto clear = [](App& app) { app.with_connecting([](std::optional<std::string>& connecting) { connecting.reset(); }); };
    auto started = app_->spawn_service_thread(
        "corvane-connect", [op = std::move(op), failure, clear](const std::shared_ptr<App>& app) {
          OperationResult result = app->shutdown.load() ? OperationResult{} : op(*app);
          clear(*app);
          if (!result) app->set_status(failure + result.error());
        });
    if (!started) {
      clear(*app_);
      app_->set_status(failure + started.error().chain());
    }
  }

  std::shared_ptr<App> app_;
};

}  // namespace

std::unique_ptr<WindowController> app_controller(std::shared_ptr<App> app) {
  return std::make_unique<AppController>(std::move(app));
}

}  // namespace corvane::gui
