// The receiver's side of SRP-6a, for tests that play the receiver of a pairing exchange.
#pragma once

#include <openssl/bn.h>

#include <algorithm>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "airplay/ap2/fake_ap2_receiver.hpp"
#include "airplay/ap2/hap_pairing.hpp"
#include "airplay/ap2/srp.hpp"
#include "airplay/ap2/tlv8.hpp"

namespace corvane::ap2::test {

// The receiver's side of SRP-6a on the pairing group, for the fakes: the transient PIN
// 3939 and a 16-byte salt unless told otherwise.
class SrpServer {
 public:
  explicit SrpServer(std::string_view pin = kTransientPin, std::size_t salt_bytes = 16) : salt_(salt_bytes, 0x5a) {
    const auto& group = hap_srp_group();
    const Secret x = srp_x(group, salt_, SrpClient::kUsername, pin);
    BN_CTX* ctx = BN_CTX_new();
    n_ = bn(group.n);
    BIGNUM* g = fresh();
    BN_set_word(g, group.g);
    v_ = fresh();
    BN_mod_exp(v_, g, bn(x.span()), n_, ctx);
    b_ = fresh();
    BN_rand(b_, 256, 0, 0);
    BIGNUM* gb = fresh();
    BN_mod_exp(gb, g, b_, n_, ctx);
    BIGNUM* kv = fresh();
    BN_mod_mul(kv, bn(srp_k(group)), v_, n_, ctx);
    BIGNUM* big_b = fresh();
    BN_mod_add(big_b, kv, gb, n_, ctx);
    public_b_ = to_bytes(big_b, 384);
    BN_CTX_free(ctx);
  }

  std::vector<std::uint8_t> m2() const {
    const std::vector<TlvItem> items{{6, {2}}, {2, salt_}, {3, public_b_}};
    return tlv8_encode(items);
  }
  // Checks M3 and returns M4 (with the proof spoiled when asked); keeps K.
  std::vector<std::uint8_t> m4(std::span<const std::uint8_t> m3, bool spoil_proof) {
    auto map = tlv8_decode(m3);
    const auto& a = *map->find(TlvType::PublicKey);
    const auto& proof = *map->find(TlvType::Proof);
    const auto& group = hap_srp_group();
    const Bytes u = srp_u(group, a, public_b_);
    BN_CTX* ctx = BN_CTX_new();
    BIGNUM* vu = fresh();
    BN_mod_exp(vu, v_, bn(u), n_, ctx);
    BIGNUM* base = fresh();
    BN_mod_mul(base, bn(a), vu, n_, ctx);
    BIGNUM* s = fresh();
    BN_mod_exp(s, base, b_, n_, ctx);
    BN_CTX_free(ctx);
    const Bytes s_bytes = to_bytes(s, 0);
    session_key_ = srp_hash(group, {s_bytes});
    Bytes sp = srp_hash(group, {a, proof, session_key_});
    if (spoil_proof) sp[10] ^= 1;
    const std::vector<TlvItem> items{{6, {4}}, {4, sp}};
    return tlv8_encode(items);
  }
  const Bytes& session_key() const { return session_key_; }

  ~SrpServer() {
    for (auto* value : owned_) BN_free(value);
  }
  SrpServer(const SrpServer&) = delete;
  SrpServer& operator=(const SrpServer&) = delete;

 private:
  BIGNUM* fresh() {
    owned_.push_back(BN_new());
    return owned_.back();
  }
  BIGNUM* bn(std::span<const std::uint8_t> bytes) {
    owned_.push_back(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
    return owned_.back();
  }
  static Bytes to_bytes(const BIGNUM* value, std::size_t length) {
    Bytes out(std::max<std::size_t>(length, static_cast<std::size_t>(BN_num_bytes(value))));
    BN_bn2binpad(value, out.data(), static_cast<int>(out.size()));
    return out;
  }

  Bytes salt_;
  BIGNUM* n_ = nullptr;
  BIGNUM* v_ = nullptr;
  BIGNUM* b_ = nullptr;
  Bytes public_b_;
  Bytes session_key_;
  std::vector<BIGNUM*> owned_;
};

// A binary property list's response head.
inline std::string plist_reply_head(std::size_t length, std::string_view status = "200 OK") {
  return fmt::format("RTSP/1.0 {}\r\nContent-Type: application/x-apple-binary-plist\r\nContent-Length: {}\r\n\r\n",
                     status, length);
}

// Answers a transient pair-setup request as a receiver does: M2 to M1, M4 to M3, after
// which the channel is sealed.
inline void answer_transient_pair_setup(FakePeer& peer, SrpServer& server, const FakeRequest& request) {
  if (request.body.size() < 20) {
    const auto m2 = server.m2();
    peer.send(plist_reply_head(m2.size()), m2);
    return;
  }
  const auto m4 = server.m4(request.body, false);
  peer.send(plist_reply_head(m4.size()), m4);
  const auto keys = derive_control_keys(server.session_key());
  peer.seal_with(keys.write_key, keys.read_key);
}

}  // namespace corvane::ap2::test
