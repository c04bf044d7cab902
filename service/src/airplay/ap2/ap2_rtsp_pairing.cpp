// PIN pair-setup and pair-verify on the connection. Pairing messages carry keys and
// proofs: only their lengths reach the log.
#include "airplay/ap2/ap2_rtsp.hpp"

#include "base/log.hpp"
#include "base/text.hpp"

namespace corvane::ap2 {
namespace {

const log::Target kLog{"corvane::airplay::ap2_rtsp"};

constexpr std::string_view kOctetStream = "application/octet-stream";

// Built once on the first call and handed out by reference, so pair-pin-start, PIN setup and
// verify below send the same header list without building it again.
const RtspHeaders& hkp_headers() {
  static const RtspHeaders headers{{"X-Apple-HKP", "3"}};
  return headers;
}

}  // namespace

// Sends no body and no content type, and calls `request` directly, so the error text holds the
// status and reason without a body summary. Success means the receiver accepted the request; the
// PIN itself comes back later through `pair_setup_pin`.
Result<void> Ap2RtspConnection::pair_pin_start() {
  auto response = request("POST", "/pair-pin-start", hkp_headers(), std::nullopt, {});
  if (!response) return std::unexpected(std::move(response.error()));
  if (response->status != 200) {
    return fail("/pair-pin-start → {} {}", response->status, sanitize_for_log(response->reason));
  }
  kLog.debug("AirPlay 2: /pair-pin-start accepted — receiver is displaying its PIN");
  return {};
}

// Three round trips: we send M1, M3 and M5, and the receiver's replies are M2, M4 and M6. `state`
// carries the exchange from one message to the next, so the handlers must run in this order on the
// same object. The first error ends the exchange, and a retry starts again at M1 with a new state.
Result<PairingCredentials> Ap2RtspConnection::pair_setup_pin(std::string_view pin, std::string_view controller_id,
                                                             std::string_view controller_seed_hex) {
  auto state = PinPairSetupState::create(pin, controller_id, controller_seed_hex);
  if (!state) return std::unexpected(std::move(state.error()));
  const auto send = [&](std::string_view what, std::span<const std::uint8_t> body) {
    return request_ok(what, "POST", "/pair-setup", kOctetStream, body, true, hkp_headers());
  };
  auto m2 = send("PIN pair-setup M1", pin_m1());
  if (!m2) return std::unexpected(std::move(m2.error()));
  // Each reply is checked and turned into our next message in one step, so nothing further is sent
  // once a reply has failed its handler.
  auto m3 = pin_handle_m2(*state, m2->body);
  if (!m3) return std::unexpected(std::move(m3.error()));
  auto m4 = send("PIN pair-setup M3", *m3);
  if (!m4) return std::unexpected(std::move(m4.error()));
  auto m5 = pin_handle_m4(*state, m4->body);
  if (!m5) return std::unexpected(std::move(m5.error()));
  auto m6 = send("PIN pair-setup M5", *m5);
  if (!m6) return std::unexpected(std::move(m6.error()));
  auto credentials = pin_handle_m6(*state, m6->body);
  if (!credentials) return credentials;
  kLog.debug("AirPlay 2: PIN pair-setup complete — stored long-term credentials");
  return credentials;
}

// Two round trips with credentials from an earlier PIN setup. The error's flag tells the caller
// whether the pairing itself was refused (true) or the exchange broke down (false); the session
// start treats the stored pairing as rejected on true, so a passing fault must not set it.
std::expected<Key32, PairVerifyError> Ap2RtspConnection::pair_verify(const PairingCredentials& credentials) {
  auto state = PairVerifyState::create(credentials);
  const auto refused = [](Error error) { return std::unexpected(PairVerifyError{std::move(error), true}); };
  const auto broken = [](Error error) { return std::unexpected(PairVerifyError{std::move(error), false}); };
  const auto send = [&](std::string_view what,
                        std::span<const std::uint8_t> body) -> std::expected<Ap2RtspResponse, PairVerifyError> {
    auto response = request("POST", "/pair-verify", hkp_headers(), kOctetStream, body);
    // No response at all, such as a timeout or a closed connection, says nothing about the
    // pairing, so it is not a refusal.
    if (!response) return broken(std::move(response.error()));
    if (response->status != 200) {
      Error error(fmt::format("{} → {} {}{}", what, response->status, sanitize_for_log(response->reason),
                              body_summary(response->body)));
      // A 5xx is the receiver's own trouble (busy, rebooting), not a judgement on the
      // pairing, which would be lost for good if it counted as a refusal.
      if (response->status >= 500 && response->status <= 599) return broken(std::move(error));
      return refused(std::move(error));
    }
    return std::move(*response);
  };
  auto m2 = send("pair-verify M1", pair_verify_m1(state));
  if (!m2) return std::unexpected(std::move(m2.error()));
  auto m3 = pair_verify_handle_m2(state, m2->body);
  // A 200 whose contents fail our check counts as a refusal too: the receiver answered, but its
  // answer does not fit the stored credentials.
  if (!m3) return refused(std::move(m3.error()));
  auto m4 = send("pair-verify M3", *m3);
  if (!m4) return std::unexpected(std::move(m4.error()));
  auto shared = pair_verify_handle_m4(state, m4->body);
  if (!shared) return refused(std::move(shared.error()));
  // The keys are installed after M4 has been accepted and not earlier, because M1 to M4 travel
  // before this exchange has set up its encryption. The shared secret is still needed afterwards:
  // the caller gets it for the stream SETUP.
  auto keys = derive_control_keys(shared->span());
  install_keys(std::move(keys.write_key), std::move(keys.read_key));
  kLog.debug("AirPlay 2: pair-verify complete, channel encrypted");
  // The derived keys wipe themselves as `keys` goes.
  return std::move(*shared);
}

}  // namespace corvane::ap2
