// A controller of the tests' own for the window's frames: plain fields for what the frame
// reads, records of what it called.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ui/controller.hpp"

namespace corvane::gui::test {

class TestController final : public WindowController {
 public:
  std::optional<SessionView> session;
  std::optional<std::string> connecting;
  bool streaming = true;
  bool audio = false;
  std::uint64_t packets = 0;
  std::optional<std::uint64_t> seconds = 0;
  std::optional<std::string> message;
  std::optional<PendingPin> pairing;
  bool pairing_accepts = true;
  bool shutdown = false;
  bool web_ui = false;
  OperationResult resync_result;

  int resyncs = 0;
  int rescans = 0;
  std::vector<bool> streaming_calls;
  std::vector<std::string> statuses;
  std::vector<std::optional<std::string>> pins;
  std::vector<std::pair<std::string, std::string>> passwords;
  std::vector<std::string> selections;

  std::optional<SessionView> session_info() override { return session; }
  std::optional<std::string> connecting_to() override { return connecting; }
  bool streaming_enabled() override { return streaming; }
  bool audio_active() override { return audio; }
  std::uint64_t packets_sent() override { return packets; }
  std::optional<std::uint64_t> seconds_since_start() override { return seconds; }
  std::optional<std::string> status_message() override { return message; }
  std::optional<PendingPin> pending_pairing() override { return pairing; }
  bool always_minimise_to_tray() override { return false; }
  bool onboarding_dismissed() override { return false; }
  bool shutdown_requested() override { return shutdown; }
  bool web_ui_enabled() override { return web_ui; }
  Result<desktop::WebPage> web_page() override {
    return desktop::WebPage{IpAddress(Ipv4Address({192, 0, 2, 1})), 8080};
  }
  void request_shutdown() override { shutdown = true; }
  OperationResult set_streaming(bool enable) override {
    streaming_calls.push_back(enable);
    return {};
  }
  OperationResult resync() override {
    ++resyncs;
    return resync_result;
  }
  void trigger_rescan() override { ++rescans; }
  std::int64_t adjust_latency(std::int32_t ms) override { return ms; }
  void set_status(std::string text) override {
    statuses.push_back(text);
    message = std::move(text);
  }
  void clear_status() override { message.reset(); }
  bool submit_pairing_pin(std::optional<std::string_view> pin) override {
    pins.push_back(pin ? std::optional<std::string>(std::string(*pin)) : std::nullopt);
    if (pairing_accepts) pairing.reset();
    return pairing_accepts;
  }
  void set_airplay_password(const std::string& id, std::string_view password) override {
    passwords.emplace_back(id, std::string(password));
  }
  void select_async(const std::string& id, bool /*user_initiated*/) override { selections.push_back(id); }
  void set_always_minimise_to_tray(bool /*on*/) override {}
};

}  // namespace corvane::gui::test
