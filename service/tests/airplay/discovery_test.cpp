#include "airplay/discovery.hpp"

#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "support/log_capture.hpp"

namespace corvane::airplay {
namespace {

IpAddress ip(const char* text) { return boost::asio::ip::make_address(text); }

ResolvedService service(std::string fullname, std::uint16_t port, std::vector<IpAddress> addresses,
                        std::vector<TxtProperty> txt) {
  return ResolvedService{std::move(fullname), port, std::move(addresses), std::move(txt)};
}

TxtProperty kv(std::string key, std::string value) { return {std::move(key), std::move(value)}; }

// The lab's two receivers, as avahi resolves them.
ResolvedService lab_airplay1() {
  return service("AABBCC000021@Lab AirPlay 1._raop._tcp.local.", 5000, {ip("10.77.0.21")},
                 {kv("txtvers", "1"), kv("ch", "2"), kv("cn", "0,1"), kv("ek", "1"), kv("et", "0,1"),
                  kv("sv", "false"), kv("am", "ShairportSync"), kv("pw", "false"), kv("sf", "0x4")});
}
ResolvedService lab_airplay2_raop() {
  return service("024C41420016@Lab AirPlay 2._raop._tcp.local.", 7000, {ip("10.77.0.22")},
                 {kv("cn", "0,1"), kv("et", "0,1"), kv("am", "ShairportSync")});
}
ResolvedService lab_airplay2() {
  return service("Lab AirPlay 2._airplay._tcp.local.", 7000, {ip("10.77.0.22")},
                 {kv("deviceid", "02:4c:41:42:00:16"), kv("features", "0x405FCA00,0x18340"),
                  kv("model", "ShairportSync"), kv("pk", "abcdef")});
}

TEST(AirplayParse, RaopInstanceNames) {
  struct Case {
    const char* fullname;
    std::optional<RaopInstance> expected;
  };
  const Case cases[] = {
      {"aa:bb:cc:00:11:22@  Living Room  ._raop._tcp.local.", RaopInstance{"AABBCC001122", "Living Room"}},
      {"AABBCC001122@Kitchen._raop._tcp.local.", RaopInstance{"AABBCC001122", "Kitchen"}},
      // Without the dot, the service type alone is cut; without either, nothing is.
      {"ab@Den_raop._tcp.local.", RaopInstance{"AB", "Den"}},
      {"ab@Den", RaopInstance{"AB", "Den"}},
      // Only the first "@" splits.
      {"ab@c@d._raop._tcp.local.", RaopInstance{"AB", "c@d"}},
      {"@Living Room._raop._tcp.local.", std::nullopt},
      {"AABB@   ._raop._tcp.local.", std::nullopt},
      {"zz:yy@Living Room._raop._tcp.local.", std::nullopt},
      {"Living Room._raop._tcp.local.", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_raop_instance(c.fullname), c.expected) << c.fullname;
}

TEST(AirplayParse, TxtBool) {
  struct Case {
    std::optional<TxtProperty> property;
    bool expected;
  };
  const Case cases[] = {
      {kv("pw", "YES"), true},   {kv("pw", "True"), true},   {kv("PW", "1"), true},
      {kv("pw", "2"), false},    {kv("pw", "on"), false},    {kv("pw", ""), false},
      {TxtProperty{"pw", std::nullopt}, false},              {std::nullopt, false},
      {kv("pw", "\xff"), false},
  };
  for (const auto& c : cases) {
    ResolvedService s;
    if (c.property) s.txt.push_back(*c.property);
    EXPECT_EQ(txt_bool(s, "pw"), c.expected) << (c.property && c.property->value ? *c.property->value : "(none)");
  }
}

TEST(AirplayParse, TxtU8List) {
  struct Case {
    std::optional<std::string> value;
    std::vector<std::uint8_t> expected;
  };
  const Case cases[] = {
      {"0,1, 3,x,300", {0, 1, 3}}, {"0,1,2", {0, 1, 2}}, {"01", {1}},     {"+4,-1,,255,256", {4, 255}},
      {"", {}},                    {std::nullopt, {}},   {" 7 ", {7}},
  };
  for (const auto& c : cases) {
    ResolvedService s;
    s.txt.push_back(TxtProperty{"cn", c.value});
    EXPECT_EQ(txt_u8_list(s, "CN"), c.expected) << c.value.value_or("(no value)");
  }
  EXPECT_TRUE(txt_u8_list(ResolvedService{}, "cn").empty());
}

TEST(AirplayParse, FeatureWords) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> expected;
  };
  const Case cases[] = {
      {"0x1C", 28},
      {"1C", 28},
      {"10", 10},
      {" 0X1c ", 28},
      {"0x+1F", 31},
      {"+1C", 28},
      {"0x", std::nullopt},
      {"0xg", std::nullopt},
      {"", std::nullopt},
      {"0xFFFFFFFFFFFFFFFF", 0xFFFFFFFFFFFFFFFFull},
      {"0x1FFFFFFFFFFFFFFFF", std::nullopt},
      // Too big for decimal, so read as hex: and too big for that as well.
      {"99999999999999999999", std::nullopt},
      {"18446744073709551615", 18446744073709551615ull},
      {"-1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_feature_word(c.text), c.expected) << c.text;
}

TEST(AirplayParse, FeaturesFromTxt) {
  struct Case {
    std::vector<TxtProperty> txt;
    std::optional<std::uint64_t> expected;
  };
  const Case cases[] = {
      {{kv("features", "0x405FCA00,0x18340")}, 0x18340'405FCA00ull},
      {{kv("features", "0x1234567890")}, 0x1234567890ull},
      // Only the low 32 bits of the first piece count, and pieces after the second not at all.
      {{kv("features", "0x1FFFFFFFF,0x2,zz")}, 0x2'FFFFFFFFull},
      {{kv("features", "0x5,zz")}, std::nullopt},
      {{kv("ft", "0x200")}, 0x200},
      {{kv("features", "0x1"), kv("ft", "0x200")}, 0x1},
      {{TxtProperty{"features", std::nullopt}, kv("ft", "0x200")}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    ResolvedService s;
    s.txt = c.txt;
    EXPECT_EQ(parse_features(s), c.expected);
  }
}

AirplayDevice device(std::vector<std::uint8_t> et, std::vector<std::uint8_t> cn, std::uint16_t raop_port,
                     std::optional<std::uint64_t> features, std::optional<std::uint16_t> airplay_port,
                     std::optional<std::string> model, bool ek = false) {
  AirplayDevice d;
  d.et = std::move(et);
  d.cn = std::move(cn);
  d.raop_port = raop_port;
  d.features = features;
  d.airplay_port = airplay_port;
  d.model = std::move(model);
  d.ek = ek;
  return d;
}

TEST(AirplayDevice, Predicates) {
  constexpr std::uint64_t kAp2 = 0x400000000200ull;  // bits 9 and 46
  struct Case {
    const char* what;
    AirplayDevice d;
    bool raop, ap2, needs_ap2;
    std::optional<AirplayProtocol> protocol;
  };
  const Case cases[] = {
      {"RAOP only", device({0, 1}, {0, 1}, 5000, {}, {}, "ShairportSync"), true, false, false,
       AirplayProtocol::RaopLegacy},
      {"both paths", device({0, 1}, {0, 1}, 7000, kAp2, 7000, "ShairportSync"), true, true, false,
       AirplayProtocol::RaopLegacy},
      {"AirPlay 2 only", device({}, {}, 0, kAp2, 7000, {}), false, true, true, AirplayProtocol::AirPlay2},
      {"bit 48 serves as bit 46", device({}, {}, 0, 0x1000000000200ull, 7000, {}), false, true, true,
       AirplayProtocol::AirPlay2},
      {"bit 9 missing", device({}, {}, 0, 0x400000000000ull, 7000, {}), false, false, false, std::nullopt},
      {"no AirPlay 2 port", device({}, {}, 0, kAp2, {}, {}), false, false, false, std::nullopt},
      {"AudioAccessory without AirPlay 2", device({0, 1}, {1}, 7000, {}, {}, "AudioAccessory5,1"), true, false,
       true, std::nullopt},
      {"AudioAccessory with AirPlay 2", device({0, 1}, {1}, 7000, kAp2, 7000, "AudioAccessory5,1"), true, true,
       true, AirplayProtocol::AirPlay2},
      {"no ALAC", device({0, 1}, {0, 2}, 5000, {}, {}, {}), false, false, false, std::nullopt},
      {"FairPlay only", device({3}, {1}, 5000, {}, {}, {}), false, false, false, std::nullopt},
      {"RSA only", device({1}, {1}, 5000, {}, {}, {}), true, false, false, AirplayProtocol::RaopLegacy},
      {"no RAOP port", device({0, 1}, {1}, 0, {}, {}, {}), false, false, false, std::nullopt},
      {"short model", device({}, {}, 0, kAp2, 7000, "Audio"), false, true, true, AirplayProtocol::AirPlay2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.d.raop_supported(), c.raop) << c.what;
    EXPECT_EQ(c.d.supports_ap2(), c.ap2) << c.what;
    EXPECT_EQ(c.d.needs_airplay2(), c.needs_ap2) << c.what;
    EXPECT_EQ(c.d.protocol(), c.protocol) << c.what;
  }
  EXPECT_EQ(to_string(AirplayProtocol::RaopLegacy), "RaopLegacy");
  EXPECT_EQ(to_string(AirplayProtocol::AirPlay2), "AirPlay2");
}

TEST(AirplayDevice, NeedsRsa) {
  struct Case {
    std::vector<std::uint8_t> et;
    bool ek;
    std::optional<std::string> model;
    bool expected;
  };
  const Case cases[] = {
      {{0, 1, 4}, true, {}, false},          {{1}, false, "AirPort4,107", true}, {{0}, true, {}, false},
      {{0, 1}, true, "ShairportSync", true}, {{0, 1}, false, {}, false},         {{1}, false, "AirPort", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(device(c.et, {1}, 5000, {}, {}, c.model, c.ek).needs_rsa(), c.expected)
        << c.model.value_or("(no model)");
  }
}

TEST(AirplayDevice, FeatureMask) {
  const AirplayDevice d = device({}, {}, 0, kFeaturePtpTiming | kFeatureBufferedAudio, 7000, {});
  EXPECT_TRUE(d.has_features(kFeaturePtpTiming));
  EXPECT_TRUE(d.has_features(kFeaturePtpTiming | kFeatureBufferedAudio));
  EXPECT_FALSE(d.has_features(kFeatureAudio));
  EXPECT_FALSE(device({}, {}, 0, {}, 7000, {}).has_features(0));
}

TEST(AirplayDevice, MergeTakesEachFieldFromItsRecord) {
  RaopRecord raop{"raop name", {0, 1}, {0, 1}, "ShairportSync", 5000, true, true, ip("10.0.0.1")};
  Ap2Record ap2{0x18340'405FCA00ull, "ap2 name", "pk", std::nullopt, 7000, ip("10.0.0.2")};

  auto both = AirplayDevice::merge("ID", &raop, &ap2);
  ASSERT_TRUE(both);
  EXPECT_EQ(both->address, ip("10.0.0.1"));  // the RAOP address first
  EXPECT_EQ(both->name, "ap2 name");
  EXPECT_EQ(both->model, "ShairportSync");  // no AirPlay 2 model: the RAOP "am"
  EXPECT_EQ(both->airplay_port, 7000);
  EXPECT_EQ(both->raop_port, 5000);
  EXPECT_TRUE(both->pw);
  EXPECT_EQ(both->speaker_id(), "airplay:ID");

  ap2.model = "";  // present, even empty, it wins
  EXPECT_EQ(AirplayDevice::merge("ID", &raop, &ap2)->model, "");

  auto raop_only = AirplayDevice::merge("ID", &raop, nullptr);
  ASSERT_TRUE(raop_only);
  EXPECT_FALSE(raop_only->features);
  EXPECT_FALSE(raop_only->pk);
  EXPECT_FALSE(raop_only->airplay_port);
  EXPECT_EQ(raop_only->model, "ShairportSync");

  auto ap2_only = AirplayDevice::merge("ID", nullptr, &ap2);
  ASSERT_TRUE(ap2_only);
  EXPECT_EQ(ap2_only->raop_port, 0);
  EXPECT_TRUE(ap2_only->et.empty());
  EXPECT_TRUE(ap2_only->cn.empty());
  EXPECT_FALSE(ap2_only->pw);
  EXPECT_FALSE(ap2_only->ek);
  EXPECT_FALSE(ap2_only->raop_supported());
  EXPECT_EQ(ap2_only->address, ip("10.0.0.2"));

  // Names fall back to the RAOP name, then to the id; no address is no device.
  ap2.name = "";
  EXPECT_EQ(AirplayDevice::merge("ID", &raop, &ap2)->name, "raop name");
  raop.name = "";
  EXPECT_EQ(AirplayDevice::merge("ID", &raop, &ap2)->name, "ID");
  raop.address.reset();
  EXPECT_EQ(AirplayDevice::merge("ID", &raop, &ap2)->address, ip("10.0.0.2"));
  ap2.address.reset();
  EXPECT_FALSE(AirplayDevice::merge("ID", &raop, &ap2));
  EXPECT_FALSE(AirplayDevice::merge("ID", nullptr, nullptr));
}

TEST(AirplayDiscovery, LabReceiversMergeAndClassify) {
  auto discovery = AirplayDiscovery::create();
  discovery->upsert(kRaopServiceType, lab_airplay1());
  discovery->upsert(kRaopServiceType, lab_airplay2_raop());
  discovery->upsert(kAirplayServiceType, lab_airplay2());

  const auto devices = discovery->list();
  ASSERT_EQ(devices.size(), 2u);
  const AirplayDevice& ap1 = devices[0];
  EXPECT_EQ(ap1.name, "Lab AirPlay 1");
  EXPECT_EQ(ap1.id, "AABBCC000021");
  EXPECT_EQ(ap1.et, (std::vector<std::uint8_t>{0, 1}));
  EXPECT_EQ(ap1.cn, (std::vector<std::uint8_t>{0, 1}));
  EXPECT_TRUE(ap1.ek);
  EXPECT_FALSE(ap1.pw);
  EXPECT_EQ(ap1.model, "ShairportSync");
  EXPECT_EQ(ap1.protocol(), AirplayProtocol::RaopLegacy);
  EXPECT_TRUE(ap1.needs_rsa());

  const AirplayDevice& ap2 = devices[1];
  EXPECT_EQ(ap2.name, "Lab AirPlay 2");
  EXPECT_EQ(ap2.id, "024C41420016");
  EXPECT_EQ(ap2.features, 0x18340'405FCA00ull);
  EXPECT_TRUE(ap2.has_features(kFeaturePtpTiming | kFeatureBufferedAudio));
  EXPECT_EQ(ap2.pk, "abcdef");
  EXPECT_EQ(ap2.airplay_port, 7000);
  EXPECT_EQ(ap2.raop_port, 7000);
  EXPECT_TRUE(ap2.supports_ap2());
  EXPECT_EQ(ap2.protocol(), AirplayProtocol::RaopLegacy);

  EXPECT_EQ(discovery->lookup("airplay:024C41420016"), ap2);
  EXPECT_FALSE(discovery->lookup("airplay:024c41420016"));  // ids are compared byte for byte
  EXPECT_FALSE(discovery->lookup("024C41420016"));
  EXPECT_FALSE(discovery->lookup("airplay"));
}

TEST(AirplayDiscovery, Ap2NamesAndOddDeviceIds) {
  auto discovery = AirplayDiscovery::create();
  discovery->upsert(kAirplayServiceType,
                    service("Kitchen.._airplay._tcp.local.", 7000, {ip("10.0.0.5")}, {kv("deviceid", "aa:01")}));
  discovery->upsert(kAirplayServiceType,
                    service("Den_airplay._tcp.local.", 7000, {ip("10.0.0.6")}, {kv("deviceid", "bb")}));
  // No hex digit in the deviceid: stored under the empty id, which "airplay:" alone finds.
  discovery->upsert(kAirplayServiceType,
                    service("Odd._airplay._tcp.local.", 7000, {ip("10.0.0.7")}, {kv("deviceid", "zz")}));
  // No deviceid at all: not stored.
  discovery->upsert(kAirplayServiceType, service("None._airplay._tcp.local.", 7000, {ip("10.0.0.8")}, {}));

  EXPECT_EQ(discovery->lookup("airplay:AA01")->name, "Kitchen");
  EXPECT_EQ(discovery->lookup("airplay:BB")->name, "Den");
  EXPECT_EQ(discovery->lookup("airplay:")->name, "Odd");
  EXPECT_EQ(discovery->list().size(), 3u);
}

TEST(AirplayDiscovery, AddressesAreTheFirstIpv4) {
  auto discovery = AirplayDiscovery::create();
  discovery->upsert(kRaopServiceType, service("AA@V6 first._raop._tcp.local.", 5000,
                                              {ip("fe80::1"), ip("10.0.0.9"), ip("10.0.0.10")}, {kv("cn", "1")}));
  discovery->upsert(kRaopServiceType, service("BB@V6 only._raop._tcp.local.", 5000, {ip("fe80::2")}, {}));
  discovery->upsert(kAirplayServiceType,
                    service("V6 only._airplay._tcp.local.", 7000, {ip("fe80::3")}, {kv("deviceid", "CC")}));

  EXPECT_EQ(discovery->lookup("airplay:AA")->address, ip("10.0.0.9"));
  // Records without an IPv4 address are neither listed nor found.
  EXPECT_FALSE(discovery->lookup("airplay:BB"));
  EXPECT_FALSE(discovery->lookup("airplay:CC"));
  EXPECT_EQ(discovery->list().size(), 1u);
}

TEST(AirplayDiscovery, EqualNamesAreBothListedInByteOrder) {
  auto discovery = AirplayDiscovery::create();
  discovery->upsert(kRaopServiceType, service("01@Room._raop._tcp.local.", 5000, {ip("10.0.0.1")}, {}));
  discovery->upsert(kRaopServiceType, service("02@Room._raop._tcp.local.", 5000, {ip("10.0.0.2")}, {}));
  discovery->upsert(kRaopServiceType, service("03@Roo._raop._tcp.local.", 5000, {ip("10.0.0.3")}, {}));
  discovery->upsert(kRaopServiceType, service("04@attic._raop._tcp.local.", 5000, {ip("10.0.0.4")}, {}));
  const auto devices = discovery->list();
  ASSERT_EQ(devices.size(), 4u);
  EXPECT_EQ(devices[0].name, "Roo");  // a prefix first, upper case before lower case
  EXPECT_EQ(devices[1].name, "Room");
  EXPECT_EQ(devices[2].name, "Room");
  EXPECT_EQ(devices[3].name, "attic");
}

TEST(AirplayDiscovery, ResolvingAgainReplacesTheRecord) {
  auto discovery = AirplayDiscovery::create();
  discovery->upsert(kRaopServiceType, lab_airplay1());
  auto changed = lab_airplay1();
  changed.txt.push_back(kv("PW", "true"));  // keys are looked up ignoring case; the first one counts
  changed.txt.insert(changed.txt.begin(), kv("pw", "true"));
  discovery->upsert(kRaopServiceType, changed);
  EXPECT_TRUE(discovery->lookup("airplay:AABBCC000021")->pw);
  EXPECT_EQ(discovery->list().size(), 1u);
}

TEST(AirplayDiscovery, EachMapHoldsAtMost512Receivers) {
  test::LogCapture capture;
  auto discovery = AirplayDiscovery::create();
  for (int i = 0; i < 513; ++i) {
    discovery->upsert(kRaopServiceType,
                      service(fmt::format("{:04X}@R{}._raop._tcp.local.", i, i), 5000, {ip("10.0.0.1")}, {}));
  }
  EXPECT_EQ(discovery->list().size(), 512u);
  EXPECT_FALSE(discovery->lookup("airplay:0200"));
  EXPECT_EQ(capture.count("dropping new id 0200"), 1);
  // Known ids are still updated.
  discovery->upsert(kRaopServiceType, service("0000@Renamed._raop._tcp.local.", 5000, {ip("10.0.0.1")}, {}));
  EXPECT_EQ(discovery->lookup("airplay:0000")->name, "Renamed");
}

// The cap holds for AirPlay 2 records, which are removed by instance name: a removal makes
// room for one more, and neither ids nor names grow past 512 (many names for one id fill
// it as well).
TEST(AirplayDiscovery, TheAp2CapHoldsAcrossRemovals) {
  test::LogCapture capture;
  auto discovery = AirplayDiscovery::create();
  auto ap2 = [](int name, int id) {
    return service(fmt::format("R{}._airplay._tcp.local.", name), 7000, {ip("10.0.0.1")},
                   {kv("deviceid", fmt::format("{:04X}", id))});
  };
  for (int i = 0; i < 513; ++i) discovery->upsert(kAirplayServiceType, ap2(i, i));
  EXPECT_EQ(discovery->list().size(), 512u);
  EXPECT_FALSE(discovery->lookup("airplay:0200"));
  EXPECT_EQ(capture.count("AirPlay _airplay._tcp.local.: 512 instances known; dropping R512._airplay._tcp.local."), 1);
  ASSERT_TRUE(discovery->remove_instance(kAirplayServiceType, "R7._airplay._tcp.local."));
  discovery->upsert(kAirplayServiceType, ap2(512, 512));
  EXPECT_TRUE(discovery->lookup("airplay:0200"));
  EXPECT_FALSE(discovery->lookup("airplay:0007"));
  EXPECT_EQ(discovery->list().size(), 512u);

  auto one_id = AirplayDiscovery::create();
  for (int i = 0; i < 512; ++i) one_id->upsert(kAirplayServiceType, ap2(i, 1));
  one_id->upsert(kAirplayServiceType, ap2(600, 2));
  EXPECT_FALSE(one_id->lookup("airplay:0002"));
  ASSERT_EQ(one_id->list().size(), 1u);
  for (int i = 0; i < 511; ++i) one_id->remove_instance(kAirplayServiceType, fmt::format("R{}._airplay._tcp.local.", i));
  EXPECT_TRUE(one_id->lookup("airplay:0001"));
  one_id->remove_instance(kAirplayServiceType, "R511._airplay._tcp.local.");
  EXPECT_TRUE(one_id->list().empty());
}

TEST(AirplayDiscovery, NetworkTextIsEscapedInLogLines) {
  test::LogCapture capture;
  auto discovery = AirplayDiscovery::create();
  discovery->upsert(kRaopServiceType, service("no at sign\n[FAKE] line._raop._tcp.local.", 5000, {}, {}));
  discovery->upsert(kRaopServiceType,
                    service(fmt::format("AA@{}._raop._tcp.local.", std::string(500, 'x')), 5000, {}, {}));
  const std::string text = capture.text();
  EXPECT_NE(text.find("can't parse name no at sign\\n[FAKE] line"), std::string::npos) << text;
  EXPECT_EQ(text.find(std::string(200, 'x')), std::string::npos);
}

// browse_loop fed through a channel, as the mDNS daemon feeds it.
struct BrowseThread {
  std::shared_ptr<AirplayDiscovery> discovery = AirplayDiscovery::create();
  std::atomic<bool> stop{false};
  std::optional<Sender<BrowseEvent>> events;
  std::thread thread;

  explicit BrowseThread(std::string type) {
    auto [sender, receiver] = make_channel<BrowseEvent>(16);
    events.emplace(std::move(sender));
    thread = std::thread([this, type, r = std::make_shared<Receiver<BrowseEvent>>(std::move(receiver))] {
      browse_loop(discovery, nullptr, std::move(*r), type, stop);
    });
  }
  ~BrowseThread() {
    events.reset();
    if (thread.joinable()) thread.join();
  }
  void send(BrowseEvent event) { ASSERT_EQ(events->try_send(std::move(event)), TrySend::Sent); }
  // Closes the channel (a disconnect, unless `stop` is set); the thread drains it and ends.
  void end() {
    events.reset();
    thread.join();
  }
};

TEST(AirplayBrowse, RaopRemovalDeletesTheRecordAndADisconnectEndsTheThread) {
  test::LogCapture capture;
  BrowseThread browse{std::string(kRaopServiceType)};
  browse.send(lab_airplay1());
  browse.send(ServiceFound{std::string(kRaopServiceType), "ignored"});
  browse.send(ServiceRemoved{std::string(kRaopServiceType), "AABBCC000021@Lab AirPlay 1._raop._tcp.local."});
  browse.end();
  EXPECT_TRUE(browse.discovery->list().empty());
  EXPECT_EQ(capture.count("AirPlay removed (_raop._tcp.local.): AABBCC000021@Lab AirPlay 1._raop._tcp.local."), 1);
  EXPECT_EQ(capture.count("AirPlay mDNS daemon disconnected (_raop._tcp.local.); discovery stops"), 1);
}

// An AirPlay 2 removal names the instance, not the device id: the record found by its name
// goes, and with it the device's AirPlay 2 side (a RAOP record keeps the device listed).
TEST(AirplayBrowse, Ap2RemovalsDeleteTheRecordOfTheirInstance) {
  test::LogCapture capture;
  BrowseThread browse{std::string(kAirplayServiceType)};
  browse.discovery->upsert(kRaopServiceType, lab_airplay2_raop());
  auto alone = lab_airplay2();
  alone.fullname = "Attic._airplay._tcp.local.";
  alone.txt[0] = kv("deviceid", "AA:00:00:00:00:01");
  browse.send(lab_airplay2());
  browse.send(alone);
  browse.send(ServiceRemoved{std::string(kAirplayServiceType), "Lab AirPlay 2._airplay._tcp.local."});
  browse.send(ServiceRemoved{std::string(kAirplayServiceType), "Attic._airplay._tcp.local."});
  browse.send(ServiceRemoved{std::string(kAirplayServiceType), "Never seen._airplay._tcp.local."});
  browse.end();
  const auto devices = browse.discovery->list();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].id, "024C41420016");
  EXPECT_FALSE(devices[0].features);
  EXPECT_FALSE(devices[0].airplay_port);
  EXPECT_EQ(capture.count("AirPlay removed (_airplay._tcp.local.): Lab AirPlay 2._airplay._tcp.local."), 1);
  EXPECT_EQ(capture.count("AirPlay removed (_airplay._tcp.local.): Attic._airplay._tcp.local."), 1);
  EXPECT_EQ(capture.count("Never seen"), 0);
  EXPECT_EQ(capture.count("AirPlay mDNS daemon disconnected (_airplay._tcp.local.); discovery stops"), 1);
}

// Two instances announcing one device id: the record stays until both are gone. An
// instance that changes its deviceid leaves its old id behind.
TEST(AirplayDiscovery, Ap2RecordStaysWhileAnyInstanceAnnouncesIt) {
  auto discovery = AirplayDiscovery::create();
  auto renamed = lab_airplay2();
  renamed.fullname = "Lab AirPlay 2 (2)._airplay._tcp.local.";
  discovery->upsert(kAirplayServiceType, lab_airplay2());
  discovery->upsert(kAirplayServiceType, renamed);
  EXPECT_EQ(discovery->remove_instance(kAirplayServiceType, lab_airplay2().fullname), "024C41420016");
  EXPECT_TRUE(discovery->lookup("airplay:024C41420016"));
  EXPECT_EQ(discovery->remove_instance(kAirplayServiceType, renamed.fullname), "024C41420016");
  EXPECT_FALSE(discovery->lookup("airplay:024C41420016"));

  auto moved = lab_airplay2();
  discovery->upsert(kAirplayServiceType, moved);
  moved.txt[0] = kv("deviceid", "AA:00:00:00:00:02");
  discovery->upsert(kAirplayServiceType, moved);
  EXPECT_FALSE(discovery->lookup("airplay:024C41420016"));
  EXPECT_TRUE(discovery->lookup("airplay:AA0000000002"));
  EXPECT_EQ(discovery->remove_instance(kAirplayServiceType, moved.fullname), "AA0000000002");
  EXPECT_TRUE(discovery->list().empty());
}

TEST(AirplayBrowse, AStopIsNoDisconnect) {
  test::LogCapture capture;
  BrowseThread browse{std::string(kRaopServiceType)};
  browse.stop = true;
  browse.end();
  EXPECT_EQ(capture.count("disconnected"), 0);
}

TEST(AirplayBrowse, NoDaemonIsAStartError) {
  const char* saved = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  const std::string previous = saved ? saved : "";
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/corvane-test-bus", 1);
  auto started = AirplayDiscovery::start(AirplayDiscovery::create(), std::nullopt);
  if (saved) {
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", previous.c_str(), 1);
  } else {
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }
  ASSERT_FALSE(started);
  EXPECT_TRUE(started.error().message().starts_with("mdns daemon init: ")) << started.error().message();
}

}  // namespace
}  // namespace corvane::airplay
