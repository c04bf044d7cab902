// A controller of the tests' own for the window's frames: plain fields for what the frame
// reads, records of what it called.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ui/controller.hpp"

namespace corvane::gui::test {

// Answers the window's questions from public fields that a test sets beforehand, and turns the
// window's commands into counters and lists that the test reads afterwards. Several commands also
// change the field that the matching question reads, so the next frame sees their effect: a
// dismissed banner is gone, an accepted PIN ends the pairing. Stored settings, apart from the
// audio tunables, record a save only when the value really changes. Nothing is locked, so the
// frame and the test have to share a thread.
class TestController final : public WindowController {
 public:
  std::optional<SessionView> session;
  std::optional<std::string> connecting;
  bool streaming = true;
  bool audio = false;
  std::uint64_t packets = 0;
  // Starts at 0, not empty; a test that needs the case without a start time resets it.
  std::optional<std::uint64_t> seconds = 0;
  std::optional<std::string> message;
  std::optional<PendingPin> pairing;
  // Decides both what submit_pairing_pin returns and whether the pending pairing goes away.
  bool pairing_accepts = true;
  bool shutdown = false;
  bool web_ui = false;
  OperationResult resync_result;

  int resyncs = 0;
  int rescans = 0;
  std::vector<bool> streaming_calls;
  // Keeps the whole sequence of texts, while message holds just the latest and can be cleared.
  std::vector<std::string> statuses;
  // An empty entry is a call that came without a PIN.
  std::vector<std::optional<std::string>> pins;
  std::vector<std::pair<std::string, std::string>> passwords;
  std::vector<std::string> selections;

  // The guide, the banners and the help popup.
  bool onboarding = false;
  std::optional<update::LatestRelease> release;
  bool donation_due = false;
  // A manual check sets its checking flag and nothing here takes it back: the test plays the end
  // of the check.
  update::UpdateCheckSlot::Snapshot update;
  std::vector<std::string> skipped;
  std::vector<std::uint64_t> update_snoozes, donation_snoozes;
  int manual_checks = 0;
  // The Advanced card's values, and how often the card read and wrote them.
  AudioTunables tunables;
  AirplaySettings airplay;
  bool daily_checks = true;
  bool now_playing = false;
  bool privacy = false;
  // Five getters add to this, so reading each of the card's values once raises it by 5.
  int advanced_reads = 0;
  // Counts calls, also those that write the values already held.
  int tunable_writes = 0;
  // What a save would have written: the calls that changed a stored value.
  std::vector<std::string> saves;

  std::optional<SessionView> session_info() override { return session; }
  std::optional<std::string> connecting_to() override { return connecting; }
  bool streaming_enabled() override { return streaming; }
  bool audio_active() override { return audio; }
  std::uint64_t packets_sent() override { return packets; }
  std::optional<std::uint64_t> seconds_since_start() override { return seconds; }
  std::optional<std::string> status_message() override { return message; }
  std::optional<PendingPin> pending_pairing() override { return pairing; }
  bool always_minimise_to_tray() override { return false; }
  // True means dismissed, so by default a frame is told that the guide is still to be shown.
  bool onboarding_dismissed() override { return onboarding; }
  bool shutdown_requested() override { return shutdown; }
  bool web_ui_enabled() override { return web_ui; }
  // A fixed page at an address reserved for documentation, given whether web_ui is on or off.
  Result<desktop::WebPage> web_page() override {
    return desktop::WebPage{IpAddress(Ipv4Address({192, 0, 2, 1})), 8080};
  }
  void request_shutdown() override { shutdown = true; }
  // Leaves the streaming field alone: the frame goes on reading the old state until the test
  // changes it.
  OperationResult set_streaming(bool enable) override {
    streaming_calls.push_back(enable);
    return {};
  }
  OperationResult resync() override {
    ++resyncs;
    return resync_result;
  }
  void trigger_rescan() override { ++rescans; }
  // Reports the requested change as applied in full and keeps no record of it.
  std::int64_t adjust_latency(std::int32_t ms) override { return ms; }
  void set_status(std::string text) override {
    // The copy goes into the list first, because the next line moves the text away.
    statuses.push_back(text);
    message = std::move(text);
  }
  void clear_status() override { message.reset(); }
  bool submit_pairing_pin(std::optional<std::string_view> pin) override {
    // The view is copied into a string of its own, since the record outlives the caller's buffer.
    pins.push_back(pin ? std::optional<std::string>(std::string(*pin)) : std::nullopt);
    if (pairing_accepts) pairing.reset();
    return pairing_accepts;
  }
  void set_airplay_password(const std::string& id, std::string_view password) override {
    passwords.emplace_back(id, std::string(password));
  }
  void select_async(const std::string& id, bool /*user_initiated*/) override { selections.push_back(id); }
  void set_always_minimise_to_tray(bool /*on*/) override {}

  void dismiss_onboarding() override {
    // Both directions save under the same key, and a repeated call adds nothing: dismissing twice
    // gives one entry.
    if (!onboarding) saves.push_back("onboarding_dismissed");
    onboarding = true;
  }
  void show_onboarding_again() override {
    if (onboarding) saves.push_back("onboarding_dismissed");
    onboarding = false;
  }
  std::optional<update::LatestRelease> update_banner() override { return release; }
  void skip_update(const std::string& tag) override {
    skipped.push_back(tag);
    release.reset();
  }
  void snooze_update_banner(std::uint64_t days) override {
    update_snoozes.push_back(days);
    release.reset();
  }
  bool donation_prompt_due() override { return donation_due; }
  void snooze_donation_prompt(std::uint64_t days) override {
    donation_snoozes.push_back(days);
    donation_due = false;
  }
  update::UpdateCheckSlot::Snapshot update_status() override { return update; }
  void check_for_updates_now() override {
    ++manual_checks;
    update.checking = true;
  }

  AudioTunables audio_tunables() override {
    ++advanced_reads;
    return tunables;
  }
  void set_audio_tunables(const AudioTunables& t) override {
    ++tunable_writes;
    tunables = t;
  }
  AirplaySettings airplay_settings() override {
    ++advanced_reads;
    return airplay;
  }
  void set_airplay_latency_ms(std::uint32_t ms) override { store("airplay_latency_ms", airplay.latency_ms, ms); }
  void set_prefer_realtime_airplay(bool on) override {
    store("prefer_realtime_airplay", airplay.prefer_realtime, on);
  }
  void set_airplay_mfi_encryption(bool on) override { store("airplay_mfi_encryption", airplay.mfi_encryption, on); }
  bool check_for_updates() override {
    ++advanced_reads;
    return daily_checks;
  }
  void set_check_for_updates(bool on) override { store("check_for_updates", daily_checks, on); }
  bool forward_now_playing() override {
    ++advanced_reads;
    return now_playing;
  }
  void set_forward_now_playing(bool on) override { store("forward_now_playing", now_playing, on); }
  bool privacy_mode() override {
    ++advanced_reads;
    return privacy;
  }
  void set_privacy_mode(bool on) override { store("privacy_mode", privacy, on); }

 private:
  // A setter that saves only on a change, as the controller's do.
  template <class T, class V>
  void store(const char* key, T& field, V value) {
    // The cast comes before the comparison, so that old and new value are compared in the field's
    // own type.
    if (field == static_cast<T>(value)) return;
    field = static_cast<T>(value);
    saves.push_back(key);
  }
};

}  // namespace corvane::gui::test
