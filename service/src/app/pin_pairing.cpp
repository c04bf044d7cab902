// The PIN pairing flow: the receiver exchanges, and App's side of it (the pending pairing,
// the thread `corvane-ap2-pair`, the window's operations and the stored identity).
#include "app/pin_pairing.hpp"

#include <memory>

#include "app/app.hpp"

#include "airplay/ap2/ap2_rtsp.hpp"
#include "airplay/ap2/ap2_session.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

namespace corvane {
namespace {
const log::Target kLog{"corvane::app"};

Result<std::unique_ptr<ap2::Ap2RtspConnection>> connect_to(const PairingTarget& target) {
  auto connection = ap2::Ap2RtspConnection::connect(target.address, target.ap2_port.value_or(ap2::kDefaultAp2Port),
                                                    target.local, kPairingConnectTimeout);
  if (!connection) return std::unexpected(std::move(connection.error()));
  // The receiver's answer only informs the log; a receiver without /info pairs all the same.
  if (auto info = (*connection)->get_info(); !info) {
    kLog.debug("pairing GET /info failed (continuing): {:#}", info.error());
  }
  return connection;
}
}  // namespace

Result<void> ask_to_show_pin(const PairingTarget& target) {
  auto connection = connect_to(target);
  if (!connection) return std::unexpected(std::move(connection.error()));
  return (*connection)->pair_pin_start();
}

Result<PairingCredentials> pair_with_pin(const PairingTarget& target, Secret pin,
                                         const ap2::ControllerIdentity& identity) {
  const Secret trimmed(trim_unicode(pin.text()));
  pin.clear();
  auto connection = connect_to(target);
  if (!connection) return std::unexpected(std::move(connection.error()));
  return (*connection)->pair_setup_pin(trimmed.text(), identity.controller_id, identity.controller_seed_hex);
}

void App::start_pin_pairing(const std::string& speaker_id, const std::string& name) {
  const bool started = with_pending_pairing([&](std::optional<PendingPairing>& pending) {
    if (pending) {
      kLog.debug("PIN pairing already in progress for {}; ignoring request for {}", pending->name, name);
      return false;
    }
    pending.emplace(PendingPairing{PendingPairing::NotInstalled{}, speaker_id, name});
    return true;
  });
  if (!started) return;
  const std::optional<airplay::AirplayDevice> device = airplay_ ? airplay_->lookup(speaker_id) : std::nullopt;
  if (!device) {
    set_status(fmt::format("Can't pair {} — it's no longer discovered.", name));
    clear_pending_pairing();
    return;
  }
  auto local = local_ip_for(device->address);
  if (!local) {
    set_status(fmt::format("Can't pair {}: {}", name, local.error()));
    clear_pending_pairing();
    return;
  }
  PairingTarget target{speaker_id, name, device->airplay_port, device->address, *local};
  auto thread = spawn_service_thread("corvane-ap2-pair", [target = std::move(target)](const std::shared_ptr<App>& self) {
    self->run_pin_pairing(target);
  });
  // No pending pairing outlives a thread that never ran.
  if (!thread) clear_pending_pairing();
}

void App::run_pin_pairing(const PairingTarget& target) {
  const std::string& name = target.name;
  if (auto asked = ask_to_show_pin(target); !asked) {
    set_status(fmt::format("Couldn't start pairing on {}: {:#}", name, asked.error()));
    clear_pending_pairing();
    return;
  }
  auto [pin_sender, pins] = make_channel<PendingPairing::PinMessage>(1);
  // The receiver shows its PIN now; from here on the window shows the prompt.
  const bool installed = with_pending_pairing([&](std::optional<PendingPairing>& pending) {
    // Cancelled meanwhile (or, after that, another pairing pending): this one has ended.
    if (!pending || pending->speaker_id != target.speaker_id ||
        !std::holds_alternative<PendingPairing::NotInstalled>(pending->pin_sender)) {
      return false;
    }
    pending->pin_sender = std::move(pin_sender);
    return true;
  });
  if (!installed) return;
  std::optional<Secret> pin = wait_for_pin(pins, name);
  if (!pin) return;

  // The window shows the pairing as the connect in flight, and other selections wait.
  const std::string pairing_name = fmt::format("{} (pairing)", name);
  const bool marked = with_connecting([&](std::optional<std::string>& connecting) {
    if (connecting) return false;
    connecting = pairing_name;
    return true;
  });
  const ap2::ControllerIdentity identity = controller_identity();
  auto credentials = pair_with_pin(target, std::move(*pin), identity);
  if (marked) with_connecting([](std::optional<std::string>& connecting) { connecting.reset(); });
  if (!credentials) {
    set_status(fmt::format("Pairing {} failed: {:#} (check the PIN and try again)", name, credentials.error()));
    clear_pending_pairing();
    return;
  }
  store_pairing(target.speaker_id, std::move(*credentials));
  kLog.info("AirPlay 2: paired {} — connecting", name);
  clear_pending_pairing();
  for (int step = 0; step < kConnectWaitSteps && connecting_to(); ++step) {
    if (!sleep_unless_shutdown(kConnectWaitStep)) return;
  }
  // The new session verifies the stored pairing.
  select_async(target.speaker_id, false);
}

std::optional<Secret> App::wait_for_pin(Receiver<PendingPairing::PinMessage>& pins, const std::string& name) {
  const Clock::Instant deadline = clock_.now() + kPinWait;
  for (;;) {
    Recv why = Recv::Timeout;
    if (auto message = pins.recv_timeout(kPinPoll, &why)) {
      if (!message->cancelled) return std::move(message->pin);
      kLog.info("PIN pairing for {} cancelled by user", name);
      clear_pending_pairing();
      return std::nullopt;
    }
    // A program on its way out takes no PIN.
    if (shutdown.load()) {
      clear_pending_pairing();
      return std::nullopt;
    }
    // The pairing was cleared (its sending end went), or the user let the time pass.
    if (why == Recv::Closed || clock_.now() >= deadline) {
      set_status(fmt::format("PIN entry for {} timed out — select it again to retry.", name));
      clear_pending_pairing();
      return std::nullopt;
    }
  }
}

std::optional<PairingPrompt> App::pending_pairing() const {
  std::lock_guard lock(pending_pairing_mutex_);
  if (!pending_pairing_ || !std::holds_alternative<Sender<PendingPairing::PinMessage>>(pending_pairing_->pin_sender)) {
    return std::nullopt;
  }
  return PairingPrompt{pending_pairing_->speaker_id, pending_pairing_->name};
}

bool App::submit_pairing_pin(std::optional<std::string_view> pin) {
  std::lock_guard lock(pending_pairing_mutex_);
  if (!pending_pairing_) return false;
  auto* sender = std::get_if<Sender<PendingPairing::PinMessage>>(&pending_pairing_->pin_sender);
  if (sender == nullptr) return false;
  Sender<PendingPairing::PinMessage> taken = std::move(*sender);
  pending_pairing_->pin_sender = PendingPairing::Used{};
  PendingPairing::PinMessage message{.cancelled = !pin, .pin = pin ? Secret(*pin) : Secret()};
  // Room for the one message; it fails only when the pairing thread has gone.
  return taken.try_send(std::move(message)) == TrySend::Sent;
}

void App::clear_pending_pairing() {
  std::optional<PendingPairing> ended;
  {
    std::lock_guard lock(pending_pairing_mutex_);
    ended = std::exchange(pending_pairing_, std::nullopt);
  }
  // Its sending end goes here, outside the lock: a thread still waiting sees the channel close.
}

void App::store_pairing(const std::string& speaker_id, PairingCredentials credentials) {
  update_settings([&](UserConfig& s) {
    s.airplay_pairings.insert_or_assign(speaker_id, std::move(credentials));
    return true;
  });
}

ap2::ControllerIdentity App::controller_identity() {
  std::optional<ap2::ControllerIdentity> identity;
  update_settings([&](UserConfig& s) {
    if (s.airplay_controller_id && s.airplay_controller_seed_hex) {
      identity = ap2::ControllerIdentity{*s.airplay_controller_id, *s.airplay_controller_seed_hex};
      return false;
    }
    // Made once: every later pairing of this installation uses the same identity.
    identity = ap2::new_controller_identity();
    s.airplay_controller_id = identity->controller_id;
    s.airplay_controller_seed_hex = identity->controller_seed_hex;
    return true;
  });
  return std::move(*identity);
}

}  // namespace corvane
