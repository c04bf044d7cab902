// The addresses of this PC: address texts, the bind address, the discovery interface, and
// the advertised address in network namespaces made by the test (a default route and an
// address; an address only; loopback only), including the program's fatal start-up text.
#include "app/local_address.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "app/app.hpp"
#include "platform/interfaces.hpp"
#include "support/private_env.hpp"
#include "support/net_namespace.hpp"
#include "support/process.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using test::ip_tool;
using test::NetNamespace;

// Builds the expected addresses for the tests below with Boost's own parser, so parse_ip_text is
// compared with an independent result. Malformed text throws here, so a typo in an expected value
// shows up as an exception and not as a mismatch.
IpAddress ip(const char* text) { return boost::asio::ip::make_address(text); }

TEST(LocalAddress, AddressTextsParseWholeAndWithoutZoneOrBrackets) {
  EXPECT_EQ(parse_ip_text("192.168.1.20"), ip("192.168.1.20"));
  EXPECT_EQ(parse_ip_text("::"), ip("::"));
  EXPECT_EQ(parse_ip_text("2001:db8::7"), ip("2001:db8::7"));
  EXPECT_EQ(parse_ip_text("::ffff:192.0.2.1"), ip("::ffff:192.0.2.1"));
  for (const char* bad : {"", "localhost", "192.168.1", "192.168.1.256", "192.168.1.20 ", " 192.168.1.20",
                          "01.2.3.4", "[::1]", "fe80::1%eth0", "fe80::1%1", "1.2.3.4:80"}) {
    EXPECT_EQ(parse_ip_text(bad), fail("invalid IP address syntax")) << bad;
  }
  EXPECT_EQ(parse_bind_address("::", 5901), (SocketAddress{ip("::"), 5901}));
  const auto bad = parse_bind_address("localhost", 5901);
  ASSERT_FALSE(bad);
  // The {:#} form prints the whole chain, outermost context first: the option and its value, then
  // the cause from parse_ip_text.
  EXPECT_EQ(fmt::format("{:#}", bad.error()), "parsing --bind localhost: invalid IP address syntax");
}

TEST(LocalAddress, DiscoveryInterfaceComesFromTheCommandLineTexts) {
  struct Case {
    std::optional<std::string> advertise_ip;
    const char* bind;
    std::optional<Ipv4Address> want;
  };
  const auto v4 = [](const char* text) { return std::optional(boost::asio::ip::make_address_v4(text)); };
  const Case cases[] = {
      {std::nullopt, "0.0.0.0", std::nullopt},
      {"192.168.1.20", "0.0.0.0", v4("192.168.1.20")},
      {"192.168.1.20", "10.0.0.5", v4("192.168.1.20")},  // whatever --bind says
      {"speaker-host.local", "10.0.0.5", v4("10.0.0.5")},
      {"speaker-host.local", "0.0.0.0", std::nullopt},
      {"2001:db8::1", "0.0.0.0", std::nullopt},
      {std::nullopt, "192.168.1.20", v4("192.168.1.20")},
      {std::nullopt, "::", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(discovery_ip(c.advertise_ip, c.bind), c.want) << c.advertise_ip.value_or("-") << " / " << c.bind;
  }
}

TEST(LocalAddress, OwnAddressesCanBeBoundOthersCannot) {
  EXPECT_TRUE(can_bind_ip(ip("127.0.0.1")));
  EXPECT_TRUE(can_bind_ip(ip("0.0.0.0")));
  EXPECT_TRUE(can_bind_ip(ip("::1")));
  EXPECT_FALSE(can_bind_ip(ip("203.0.113.10")));
  // An explicit --advertise-ip is taken unchecked, host names included.
  EXPECT_EQ(advertised_address("speaker-host.local"), "speaker-host.local");
}

// ---- in network namespaces made by the test --------------------------------------------

class InNamespace : public ::testing::Test {
 protected:
  // A skip raised in SetUp keeps the test body from running, so no test of this fixture tries to
  // create a namespace without root or the ip tool.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to create network namespaces (CI runs as root)";
    if (ip_tool() == nullptr) GTEST_SKIP() << "needs the ip tool (iproute2) to create network namespaces";
  }
};

TEST_F(InNamespace, WithADefaultRouteTheProbeGivesTheRouteSource) {
  NetNamespace ns;
  ns.add_link({"10.200.0.2/24", "10.100.0.7/24"});
  ns.add_default_route("10.200.0.1");
  EXPECT_EQ(ns.run([] { return local_ip_probe(); }), "10.200.0.2");
  EXPECT_EQ(ns.run([] { return advertised_address(std::nullopt); }), "10.200.0.2");
  EXPECT_EQ(ns.run([] { return route_probe(ip("10.100.0.50")); }), ip("10.100.0.7"));
  EXPECT_EQ(ns.run([] { return route_probe(ip("198.51.100.9")); }), ip("10.200.0.2"));
}

TEST_F(InNamespace, WithAnAddressOnlyTheFirstUsableInterfaceAddressIsAdvertised) {
  NetNamespace ns;
  ns.add_link({"10.200.0.2/24", "169.254.3.3/16", "10.100.0.7/24"});
  EXPECT_EQ(ns.run([] { return usable_ipv4_addrs(); }),
            (std::vector{boost::asio::ip::make_address_v4("10.100.0.7"), boost::asio::ip::make_address_v4("10.200.0.2")}));
  EXPECT_EQ(ns.run([] { return local_ip_probe(); }), fail("could not determine local IP; pass --advertise-ip"));
  EXPECT_EQ(ns.run([] { return advertised_address(std::nullopt); }), "10.100.0.7");

  // A speaker there is no route to gets the advertised address.
  test::PrivateEnv env;
  const auto chosen = ns.run([] {
    AppConfig config;
    config.advertise_ip = "10.100.0.7";
    config.bind = {ip("0.0.0.0"), 0};
    auto app = App::create(config);
    return std::pair(app->local_ip_for(ip("198.51.100.9")), app->local_ip_for(ip("10.200.0.40")));
  });
  EXPECT_EQ(chosen.first, ip("10.100.0.7"));
  EXPECT_EQ(chosen.second, ip("10.200.0.2"));
}

TEST_F(InNamespace, WithLoopbackOnlyStartUpFailsUnlessAnAddressIsGiven) {
  NetNamespace ns;
  EXPECT_TRUE(ns.run([] { return usable_ipv4_addrs(); }).empty());
  EXPECT_EQ(ns.run([] { return advertised_address(std::nullopt); }),
            fail("could not determine local IP; pass --advertise-ip"));

  test::TempHome home;
  // These are arguments for the ip tool, which starts the program inside the namespace. Port 0
  // lets the system choose a free port, so the URL expected further down ends at the colon.
  const std::vector<std::string> program = {"netns", "exec", ns.name(), CORVANE_BINARY, "--headless",
                                            "--no-discovery", "--no-airplay", "--source", "sine", "--port", "0"};
  const auto failed = test::run(ip_tool(), program, home.env());
  EXPECT_EQ(failed.code, 1) << failed.err;
  EXPECT_NE(failed.err.find("ERROR corvane] fatal: could not determine local IP; pass --advertise-ip\n"),
            std::string::npos)
      << failed.err;

  std::vector<std::string> given = program;
  given.insert(given.end(), {"--advertise-ip", "192.0.2.20"});
  test::Child child(ip_tool(), given, home.env());
  EXPECT_TRUE(child.wait_for_stderr("stream URL: http://192.0.2.20:", 20s)) << child.err();
  // Waiting for the audio loop line before the signal matters: a SIGINT sent before the handler is
  // installed would kill the process instead of giving exit code 0.
  EXPECT_TRUE(child.wait_for_stderr("audio loop: source = sine-440", 20s)) << child.err();
  child.signal(SIGINT);
  EXPECT_EQ(child.wait(20s), 0) << child.err();
}

}  // namespace
}  // namespace corvane
