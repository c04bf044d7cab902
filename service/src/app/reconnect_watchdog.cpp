// The reconnect watchdog: its retry rule, and App's thread `corvane-reconnect-watchdog`.
#include "app/reconnect_watchdog.hpp"

#include <algorithm>

#include "app/app.hpp"
#include "base/log.hpp"

namespace corvane {
namespace {
const log::Target kLog{"corvane::app"};

enum class Waited { Passed, Abandoned, Shutdown };

// Waits `span` on App's clock in steps of kWatchdogStep, looking at `shutdown` and then at
// `abandon` before each step.
template <class Abandon>
Waited wait_unless(App& app, Clock::Duration span, Abandon abandon) {
  Clock& clock = app.clock();
  const Clock::Instant until = clock.now() + span;
  Clock::Instant next = clock.now();
  for (;;) {
    if (app.shutdown.load()) return Waited::Shutdown;
    if (abandon()) return Waited::Abandoned;
    if (clock.now() >= until) return Waited::Passed;
    next = std::min<Clock::Instant>(next + kWatchdogStep, until);
    clock.sleep_until(next);
  }
}

constexpr auto kNever = [] { return false; };
}  // namespace

ReconnectRetries::ReconnectRetries(Clock::Instant failed_at, bool discovered)
    : first_failure_(failed_at), last_try_(failed_at), discovered_(discovered) {}

ReconnectRetries::Next ReconnectRetries::next(Clock::Instant now, bool discovered) {
  const bool came_back = discovered && !discovered_;
  discovered_ = discovered;
  if (now - first_failure_ >= kRetryFor) return Next::GiveUp;
  if (came_back || now - last_try_ >= kRetryEvery) return Next::Try;
  return Next::Wait;
}

void ReconnectRetries::tried(Clock::Instant now) { last_try_ = now; }

void App::spawn_reconnect_watchdog() {
  // Not reported: the program runs on without reconnects.
  (void)spawn_service_thread("corvane-reconnect-watchdog",
                             [](const std::shared_ptr<App>& self) { self->run_reconnect_watchdog(); });
}

void App::run_reconnect_watchdog() {
  for (;;) {
    if (wait_unless(*this, kWatchdogPoll, kNever) == Waited::Shutdown) return;
    if (!auto_reconnect_on_drop() || !streaming_enabled.load() || connecting_to()) continue;
    const auto dead = with_session([](const std::optional<ActiveSession>& session) {
      std::optional<std::pair<std::string, std::string>> found;  // speaker id, display name
      if (session && session_is_dead_for(*session, session_speaker_id(*session))) {
        found.emplace(session_speaker_id(*session), session_display_name(*session));
      }
      return found;
    });
    if (!dead) continue;
    const auto& [speaker_id, name] = *dead;
    kLog.warn("AirPlay session to {} dropped; auto-reconnecting in {} s", name, kReconnectDelay.count());
    set_status(fmt::format("Lost connection to {} — reconnecting…", name));
    const Waited waited = wait_unless(*this, kReconnectDelay, [&] { return !streaming_enabled.load(); });
    if (waited == Waited::Shutdown) return;
    if (waited == Waited::Abandoned) continue;
    // Another speaker chosen meanwhile, or the session replaced by a live one.
    if (!with_session([&](const std::optional<ActiveSession>& s) { return s && session_is_dead_for(*s, speaker_id); })) {
      continue;
    }
    // The selection stops the dead session first: the speaker id is the same.
    (void)start_connect(speaker_id, false, ConnectReport::Status);
    if (!wait_for_connect(kConnectPollStep)) return;
    if (!retry_reconnect(speaker_id, name)) return;
  }
}

bool App::retry_reconnect(const std::string& speaker_id, const std::string& name) {
  if (!reconnect_wanted(speaker_id)) return true;
  const auto discovered = [&] { return airplay_ && airplay_->lookup(speaker_id).has_value(); };
  ReconnectRetries retries(clock_.now(), discovered());
  kLog.info("auto-reconnect: {} is still away; trying again every {} s, and as soon as it is back in discovery, for "
            "{} minutes",
            name, kRetryEvery.count(), kRetryFor.count());
  for (;;) {
    if (wait_unless(*this, kWatchdogStep, kNever) == Waited::Shutdown) return false;
    // Back (a session is in the slot), or no longer wanted.
    if (!reconnect_wanted(speaker_id)) return true;
    const Clock::Instant now = clock_.now();
    switch (retries.next(now, discovered())) {
      case ReconnectRetries::Next::Wait:
        break;
      case ReconnectRetries::Next::GiveUp:
        kLog.warn("auto-reconnect to {} given up after {} minutes", name, kRetryFor.count());
        return true;
      case ReconnectRetries::Next::Try:
        retries.tried(now);
        // One "Couldn't connect to speaker" per outage: these tries only log their failure.
        if (start_connect(speaker_id, false, ConnectReport::Log) && !wait_for_connect(kConnectPollStep)) return false;
        break;
    }
  }
}

bool App::reconnect_wanted(const std::string& speaker_id) const {
  return streaming_enabled.load() && auto_reconnect_on_drop() && target_speaker() == speaker_id && !has_session();
}

bool App::wait_for_connect(Clock::Duration step) {
  while (connecting_to()) {
    if (!sleep_unless_stopped(clock_, step, step, shutdown)) return false;
  }
  return !shutdown.load();
}

}  // namespace corvane
