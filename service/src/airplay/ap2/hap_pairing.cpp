#include "airplay/ap2/hap_pairing.hpp"

#include "airplay/ap2/tlv8.hpp"

namespace corvane::ap2 {
namespace {

// The message decoded, with its State and Error checked.
Result<TlvMap> decode_checked(std::span<const std::uint8_t> body, std::uint8_t state, std::string_view decoding) {
  auto map = with_context(tlv8_decode(body), decoding);
  if (!map) return map;
  if (auto checked = check_pairing_response(*map, state, ResponseWording::Transient); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  return map;
}

}  // namespace
std::vector<std::uint8_t> transient_m1() {
  const std::vector<TlvItem> items{{static_cast<std::uint8_t>(TlvType::State), {1}},
                                   {static_cast<std::uint8_t>(TlvType::Method), {0}},
                                   {static_cast<std::uint8_t>(TlvType::Flags), {kTransientFlag}}};
  return tlv8_encode(items);
}

Result<std::vector<std::uint8_t>> transient_handle_m2(SrpClient& srp, std::span<const std::uint8_t> body) {
  auto run = [&]() -> Result<std::vector<std::uint8_t>> {
    auto map = decode_checked(body, 2, "decoding pair-setup M2");
    if (!map) return std::unexpected(std::move(map.error()));
    const auto* salt = map->find(TlvType::Salt);
    if (salt == nullptr) return fail("pair-setup M2 missing Salt");
    const auto* public_key = map->find(TlvType::PublicKey);
    if (public_key == nullptr) return fail("pair-setup M2 missing PublicKey");
    if (salt->size() != 16) return fail("pair-setup M2 Salt is {} bytes, expected 16", salt->size());
    if (auto processed = with_context(srp.process_challenge(*salt, *public_key), "SRP processing server M2");
        !processed) {
      return std::unexpected(std::move(processed.error()));
    }
    const auto& proof = srp.client_proof();
    const std::vector<TlvItem> items{
        {static_cast<std::uint8_t>(TlvType::State), {3}},
        {static_cast<std::uint8_t>(TlvType::PublicKey), srp.public_a()},
        {static_cast<std::uint8_t>(TlvType::Proof), std::vector<std::uint8_t>(proof.data(), proof.data() + proof.size())}};
    return tlv8_encode(items);
  };
  return with_context(run(), "pair-setup M2→M3");
}

Result<DerivedControlKeys> transient_handle_m4(SrpClient srp, std::span<const std::uint8_t> body) {
  auto run = [&]() -> Result<DerivedControlKeys> {
    auto map = decode_checked(body, 4, "decoding pair-setup M4");
    if (!map) return std::unexpected(std::move(map.error()));
    const auto* proof = map->find(TlvType::Proof);
    if (proof == nullptr) return fail("pair-setup M4 missing Proof");
    if (!srp.verify_server_proof(*proof)) {
      return fail(
          "pair-setup M4 server proof failed — the receiver rejected PIN-less transient pairing (it may require an "
          "AirPlay password, or one-time PIN device verification)");
    }
    return derive_control_keys(srp.session_key().span());
  };
  auto result = with_context(run(), "pair-setup M4");
  discard_srp_client(srp);
  return result;
}

void discard_srp_client(SrpClient& srp) { srp.discard(); }

}  // namespace corvane::ap2
