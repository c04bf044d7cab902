/*
 * Checks which connection attempts a selected device gets and in what order, then the exact
 * message, log and name texts. Device records are built by hand and handed to the rules as one
 * list, so that a record can be matched with a second record of the same speaker. Attempts are
 * compared as pairs of kind and device id.
 */
#include "app/airplay_attempts.hpp"

#include <gtest/gtest.h>

namespace corvane {
namespace {

using airplay::AirplayDevice;
// Written in decimal this is 70368744178176, the value that the debug line below prints.
constexpr std::uint64_t kAp2 = 0x400000000200ull;  // bits 9 and 46

AirplayDevice device(std::string id, std::string address, std::vector<std::uint8_t> et, std::uint16_t raop_port,
                     std::optional<std::uint64_t> features, std::optional<std::uint16_t> airplay_port,
                     std::optional<std::string> model) {
  AirplayDevice d;
  d.id = id;
  d.name = "Speaker " + id;
  d.address = boost::asio::ip::make_address(address);
  d.et = std::move(et);
  // The codecs follow from the port: a zero RAOP port stands for a record without RAOP and gets
  // none.
  d.cn = raop_port ? std::vector<std::uint8_t>{0, 1} : std::vector<std::uint8_t>{};
  d.raop_port = raop_port;
  d.features = features;
  d.airplay_port = airplay_port;
  d.model = std::move(model);
  return d;
}

using Kinds = std::vector<std::pair<AirplayAttemptKind, std::string>>;  // (kind, device id)

Kinds kinds(const std::vector<AirplayAttempt>& attempts) {
  Kinds out;
  for (const auto& a : attempts) out.emplace_back(a.kind, a.device.id);
  return out;
}

TEST(AirplayAttempts, TheRulesInOrder) {
  constexpr auto Ap2 = AirplayAttemptKind::AirPlay2;
  constexpr auto Raop = AirplayAttemptKind::Raop;
  const AirplayDevice raop_only = device("R", "10.0.0.1", {0, 1}, 5000, {}, {}, "ShairportSync");
  const AirplayDevice both = device("B", "10.0.0.2", {0, 1}, 7000, kAp2, 7000, "ShairportSync");
  const AirplayDevice ap2_only = device("A", "10.0.0.3", {}, 0, kAp2, 7000, {});
  const AirplayDevice homepod = device("H", "10.0.0.4", {0, 1}, 7000, kAp2, 7000, "AudioAccessory5,1");
  const AirplayDevice homepod_raop_side = device("HR", "10.0.0.5", {0, 1}, 7000, {}, {}, "AudioAccessory5,1");
  // HR and HA share an address and a model, while H has that model at another address. Expecting
  // HA in HR's attempts shows that the address ties the two records together.
  const AirplayDevice homepod_ap2_side = device("HA", "10.0.0.5", {}, 0, kAp2, 7000, "AudioAccessory5,1");
  // S and T are matched in the same way. T has no RAOP side, so AirPlay 2 leads here, although B,
  // with both paths on one record, gets RAOP first.
  const AirplayDevice raop_side = device("S", "10.0.0.6", {0, 1}, 5000, {}, {}, "ShairportSync");
  const AirplayDevice ap2_side = device("T", "10.0.0.6", {}, 0, kAp2, 7001, "ShairportSync");
  // An et of 3 alone rules out RAOP even though the port is set, which leaves X with AirPlay 2 and
  // N with nothing.
  const AirplayDevice rsa_only = device("X", "10.0.0.7", {3}, 5000, kAp2, 7000, "ShairportSync");
  const AirplayDevice nothing = device("N", "10.0.0.8", {3}, 5000, {}, {}, {});
  const std::vector<AirplayDevice> all{raop_only, both, ap2_only, homepod, homepod_raop_side, homepod_ap2_side,
                                       raop_side, ap2_side, rsa_only, nothing};
  struct Case {
    const char* what;
    const AirplayDevice& d;
    Kinds expected;
  };
  const Case cases[] = {
      {"AudioAccessory: AirPlay 2 first", homepod, {{Ap2, "H"}, {Raop, "H"}}},
      {"AudioAccessory RAOP side: AirPlay 2 on the second record", homepod_raop_side, {{Ap2, "HA"}, {Raop, "HR"}}},
      {"AirPlay 2 capable, no usable RAOP", ap2_only, {{Ap2, "A"}}},
      {"AirPlay 2 capable, unusable et", rsa_only, {{Ap2, "X"}}},
      {"no AirPlay 2 record", raop_only, {{Raop, "R"}}},
      {"no path at all", nothing, {}},
      {"both paths: AirPlay/RAOP first", both, {{Raop, "B"}, {Ap2, "B"}}},
      {"RAOP side with an AirPlay 2 record that only AirPlay 2 suits", raop_side, {{Ap2, "T"}, {Raop, "S"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(kinds(airplay_attempts(c.d, all)), c.expected) << c.what;
}

TEST(AirplayAttempts, Texts) {
  const AirplayDevice d = device("N", "10.0.0.8", {3}, 5000, {}, {}, {});
  // Absent features print as None, and the codecs read [0, 1] because the helper adds them for a
  // nonzero port.
  EXPECT_EQ(no_airplay_path_message(d),
            "Speaker N doesn't advertise an AirPlay path we can use (codecs=[0, 1], et=[3], features=None). If it's an "
            "Apple TV, make sure AirPlay is turned on in its settings.");
  const AirplayDevice both = device("B", "10.0.0.2", {0, 1}, 7000, kAp2, 7000, "ShairportSync");
  EXPECT_EQ(airplay_select_debug_line(both),
            "AirPlay select Speaker B: transport=Some(RaopLegacy) supports_ap2=true features=Some(70368744178176) "
            "airplay_port=Some(7000) raop_port=7000 et=[0, 1]");
  EXPECT_EQ(attempt_kind_name(AirplayAttemptKind::AirPlay2), "AirPlay 2");
  EXPECT_EQ(attempt_kind_name(AirplayAttemptKind::Raop), "AirPlay/RAOP");
}

}  // namespace
}  // namespace corvane
