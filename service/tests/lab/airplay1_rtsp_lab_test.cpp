// Against the lab's AirPlay 1 receiver (shairport-sync 3.3.8), from inside cv-prog: the
// RTSP handshake of a session, each request once and in order, with the RSA-wrapped key;
// with the lab's password setting, the Digest answer and both refusals.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "airplay/rtsp.hpp"
#include "base/base64.hpp"
#include "base/socket.hpp"
#include "lab/lab_support.hpp"

namespace corvane::airplay {
namespace {

using namespace std::chrono_literals;

std::optional<std::string> lab_password() {
  const std::string password = test::lab_env("LAB_AP1_PASSWORD");
  return password.empty() ? std::nullopt : std::optional(password);
}

Result<RtspConnection> connect_to_lab(std::optional<std::string> password) {
  RtspConnectConfig config;
  config.remote_ip = boost::asio::ip::make_address(test::lab_env("LAB_AP1_IP"));
  config.port = static_cast<std::uint16_t>(std::stoi(test::lab_env("LAB_AP1_PORT")));
  config.local_ip = boost::asio::ip::make_address(test::lab_env("LAB_PROG_IP"));
  config.timeout = 3s;
  if (password) config.password = Secret(std::string_view(*password));
  config.legacy_digest = false;  // the receiver announces a model (am=ShairportSync)
  return RtspConnection::connect(std::move(config));
}

TEST(AirPlay1Rtsp, HandshakeAgainstTheRealReceiver) {
  REQUIRE_LAB();
  test::MetadataPipe metadata(test::lab_env("LAB_AP1_META"));
  const auto password = lab_password();
  auto connection = connect_to_lab(password);
  ASSERT_TRUE(connection) << connection.error().chain();

  // Local UDP ports for the receiver's control and timing traffic (nothing answers them
  // here; the handshake does not wait for them).
  auto control = udp_socket_for(connection->remote_ip());
  auto timing = udp_socket_for(connection->remote_ip());
  ASSERT_TRUE(control && timing);
  for (int fd : {control->get(), timing->get()}) {
    const Sockaddr any = to_sockaddr(SocketAddress{boost::asio::ip::make_address(test::lab_env("LAB_PROG_IP")), 0});
    ASSERT_EQ(::bind(fd, any.get(), any.length), 0);
  }
  const auto control_port = local_address_of(control->get())->port;
  const auto timing_port = local_address_of(timing->get())->port;

  ASSERT_TRUE(connection->options_challenge());
  // A password lab answers the first request 401 once; the retry carries the digest.
  const std::uint32_t retries = connection->cseq() - 1;
  EXPECT_EQ(retries, password ? 1u : 0u);

  auto announced = connection->announce(random_rsa_cipher());
  ASSERT_TRUE(announced) << announced.error().chain();
  auto setup = connection->setup(control_port, timing_port);
  ASSERT_TRUE(setup) << setup.error().chain();
  EXPECT_GE(setup->server_port, 6001);
  EXPECT_LE(setup->server_port, 6020);
  EXPECT_GE(setup->control_port, 6001);
  EXPECT_GE(setup->timing_port, 6001);
  EXPECT_NE(setup->server_port, setup->control_port);
  ASSERT_TRUE(connection->session());
  EXPECT_FALSE(connection->session()->empty());

  auto latency = connection->record(1000, 123456);
  ASSERT_TRUE(latency) << latency.error().chain();
  EXPECT_EQ(*latency, 11025u);

  ASSERT_TRUE(connection->set_volume(-6.060606f));
  // Five requests, each once, plus the one Digest retry.
  EXPECT_EQ(connection->cseq(), 5 + retries);
  connection->teardown();
  EXPECT_EQ(connection->cseq(), 6 + retries);
  EXPECT_FALSE(connection->poisoned());

  if (!metadata.open()) GTEST_SKIP() << "the receiver's metadata pipe could not be opened";
  std::vector<std::string> volumes;
  for (int i = 0; i < 40 && volumes.empty(); ++i) {
    std::this_thread::sleep_for(50ms);
    volumes = metadata.volumes();
  }
  ASSERT_FALSE(volumes.empty()) << "the receiver logged no volume";
  EXPECT_TRUE(volumes.back().starts_with("-6.06")) << volumes.back();
}

TEST(AirPlay1RtspPassword, WrongOrMissingPasswordIsRefused) {
  REQUIRE_LAB();
  const auto password = lab_password();
  if (!password) GTEST_SKIP() << "the lab runs without LAB_AP1_PASSWORD";
  const std::string ip = test::lab_env("LAB_AP1_IP");
  {
    auto connection = connect_to_lab(*password + "-wrong");
    ASSERT_TRUE(connection);
    auto result = connection->options_challenge();
    if (result) result = connection->announce(Cipher{});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().chain(), "authentication failed for " + ip + " — wrong AirPlay password?");
  }
  {
    auto connection = connect_to_lab(std::nullopt);
    ASSERT_TRUE(connection);
    auto result = connection->options_challenge();
    if (result) result = connection->announce(Cipher{});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().chain(), ip + " is password-protected — a password is required");
  }
}

}  // namespace
}  // namespace corvane::airplay
