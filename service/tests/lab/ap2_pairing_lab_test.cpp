// Against the lab's real AirPlay 2 receiver. With LAB_AP2_PIN: PIN pair-setup, the
// pairing stored sealed in the settings file and read back, pair-verify on a new
// connection; a wrong PIN and an altered stored key. In the default
// lab: the requests of a session (timing, realtime and buffered stream SETUPs, RECORD,
// volume, SETPEERS, SETRATEANCHORTIME, FLUSHBUFFERED, /feedback) and the event channel.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "airplay/ap2/ap2_session_channels.hpp"
#include "airplay/ap2/ap2_ptp.hpp"
#include "airplay/ap2/ap2_rtsp.hpp"
#include "airplay/ap2/tlv8.hpp"
#include "base/socket.hpp"
#include "base/text.hpp"
#include "lab/lab_support.hpp"
#include "settings/user_config.hpp"
#include "support/log_capture.hpp"
#include "support/private_env.hpp"
#include "support/process.hpp"

namespace corvane::ap2 {
namespace {

using namespace std::chrono_literals;
using corvane::test::lab_env;

IpAddress receiver_ip() { return boost::asio::ip::make_address(lab_env("LAB_AP2_IP")); }
IpAddress local_ip() { return boost::asio::ip::make_address(lab_env("LAB_PROG_IP")); }

std::unique_ptr<Ap2RtspConnection> connect_to_lab(std::chrono::milliseconds timeout = 5s) {
  const auto port = test::lab_ap2_port();
  auto connection = Ap2RtspConnection::connect(receiver_ip(), port, local_ip(), timeout);
  if (!connection) throw std::runtime_error(connection.error().chain());
  return std::move(*connection);
}

// A TXT value of the receiver's _airplay._tcp record, as cv-prog's avahi resolves it.
std::string announced(const std::string& key) {
  const auto browse = test::run("/usr/bin/avahi-browse", {"-rtp", "_airplay._tcp"},
                                {{"PATH", "/usr/bin:/bin"}, {"DBUS_SYSTEM_BUS_ADDRESS", lab_env("DBUS_SYSTEM_BUS_ADDRESS")}},
                                15s);
  const std::regex pattern("\"" + key + "=([^\"]*)\"");
  std::smatch match;
  std::istringstream lines(browse.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("=") && line.find(lab_env("LAB_AP2_IP")) != std::string::npos &&
        std::regex_search(line, match, pattern)) {
      return match[1];
    }
  }
  return "";
}

#define REQUIRE_PIN_LAB()                                                                  \
  REQUIRE_LAB();                                                                           \
  if (lab_env("LAB_AP2_IP").empty()) GTEST_SKIP() << "no AirPlay 2 receiver in this lab"; \
  if (lab_env("LAB_AP2_PIN").empty()) GTEST_SKIP() << "the receiver was started without LAB_AP2_PIN"

TEST(Ap2PinLab, PinPairingStoredSealedThenVerified) {
  REQUIRE_PIN_LAB();
  const auto identity = new_controller_identity();
  PairingCredentials credentials;
  {
    auto connection = connect_to_lab();
    ASSERT_TRUE(connection->pair_pin_start());
    auto paired = connection->pair_setup_pin(lab_env("LAB_AP2_PIN"), identity.controller_id, identity.controller_seed_hex);
    ASSERT_TRUE(paired) << paired.error().chain();
    credentials = std::move(*paired);
    EXPECT_FALSE(connection->encrypted());
  }
  EXPECT_EQ(credentials.accessory_ltpk_hex, announced("pk"));
  // The receiver's pairing identifier is its device id as it announces it.
  EXPECT_EQ(credentials.accessory_id, announced("deviceid"));

  // Stored in the settings file: the seed only sealed; read back whole.
  test::PrivateEnv env;
  const auto path = env.config_file();
  std::filesystem::create_directories(path.parent_path());
  UserConfig config;
  config.airplay_pairings["airplay:024C41420016"] = clone_credentials(credentials);
  config.save(path);
  std::ifstream in(path);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text.find(credentials.controller_seed_hex), std::string::npos) << "seed stored in the clear";
  EXPECT_NE(text.find("corvane-sealed:"), std::string::npos);
  const auto loaded = UserConfig::load_from(path);
  ASSERT_EQ(loaded.airplay_pairings.count("airplay:024C41420016"), 1u);
  const auto& stored = loaded.airplay_pairings.at("airplay:024C41420016");
  EXPECT_EQ(stored, credentials);

  // A short time-out: the sealed TEARDOWN at the end goes unanswered (see below).
  auto connection = connect_to_lab(1s);
  auto shared = connection->pair_verify(stored);
  ASSERT_TRUE(shared) << shared.error().error.chain();
  ASSERT_TRUE(connection->encrypted());
  // Observed peer behaviour: this receiver (shairport-sync 5.2.1) answers pair-verify M3
  // with State 4 but leaves its side of the connection plain (its cipher set-up after
  // pair-verify is switched off), so sealed requests after pair-verify cannot be shown
  // here; the scripted accessory of the unit tests shows them. What the receiver does
  // prove is that the stored key verifies its M2 signature and that it accepts our M3.
}

TEST(Ap2PinLab, WrongPinFailsAtM4) {
  REQUIRE_PIN_LAB();
  const auto identity = new_controller_identity();
  auto connection = connect_to_lab();
  ASSERT_TRUE(connection->pair_pin_start());
  const std::string wrong = lab_env("LAB_AP2_PIN") == "0000" ? "1111" : "0000";
  auto paired = connection->pair_setup_pin(wrong, identity.controller_id, identity.controller_seed_hex);
  ASSERT_FALSE(paired);
  EXPECT_TRUE(paired.error().chain().starts_with("PIN pair-setup M4→M5 (wrong PIN?)")) << paired.error().chain();
}

TEST(Ap2PinLab, AlteredStoredKeyIsRejected) {
  REQUIRE_PIN_LAB();
  const auto identity = new_controller_identity();
  PairingCredentials credentials;
  {
    auto connection = connect_to_lab();
    auto paired = connection->pair_setup_pin(lab_env("LAB_AP2_PIN"), identity.controller_id, identity.controller_seed_hex);
    ASSERT_TRUE(paired) << paired.error().chain();
    credentials = std::move(*paired);
  }
  auto key = *decode_hex32(credentials.accessory_ltpk_hex);
  key[0] ^= 0x01;
  credentials.accessory_ltpk_hex = hex_text(key);
  auto connection = connect_to_lab();
  auto verified = connection->pair_verify(credentials);
  ASSERT_FALSE(verified);
  EXPECT_TRUE(verified.error().rejected);
  EXPECT_EQ(verified.error().error.chain(), "pair-verify M2→M3: pair-verify: accessory signature invalid");
  EXPECT_FALSE(connection->encrypted());
}

// ---- the default lab: the requests of a session ---------------------------------------

#define REQUIRE_AP2_LAB()                                                                  \
  REQUIRE_LAB();                                                                           \
  if (lab_env("LAB_AP2_IP").empty()) GTEST_SKIP() << "no AirPlay 2 receiver in this lab"; \
  if (!lab_env("LAB_AP2_PIN").empty()) GTEST_SKIP() << "the receiver takes a PIN of its own"

// A paired, sealed session with PTP timing running.
struct LabSession {
  std::unique_ptr<Ap2RtspConnection> connection = connect_to_lab();
  Key32 shared_key;
  UniqueFd control_socket;
  std::uint16_t control_port = 0;
  TimingSetupReply timing;
};

Result<void> open_session(LabSession& session, const PtpMaster& master) {
  auto paired = session.connection->pair_setup_transient();
  if (!paired) return std::unexpected(paired.error());
  auto* keys = std::get_if<TransientPaired>(&*paired);
  if (keys == nullptr) return fail("transient pairing refused");
  session.shared_key = std::move(keys->shared_key);
  auto timing = session.connection->setup_timing_ptp(master.clock()->clock_id, master.uuid());
  if (!timing) return std::unexpected(timing.error());
  session.timing = *timing;
  auto socket = udp_socket_for(local_ip());
  if (!socket) return std::unexpected(socket.error());
  const Sockaddr any_port = to_sockaddr(SocketAddress{local_ip(), 0});
  if (::bind(socket->get(), any_port.get(), any_port.length) != 0) return std::unexpected(errno_error("bind", errno));
  session.control_port = local_address_of(socket->get())->port;
  session.control_socket = std::move(*socket);
  return {};
}

// Reads what the metadata FIFO gives within `timeout`.
std::string read_fifo(int fd, std::chrono::milliseconds timeout) {
  std::string out;
  const auto end = std::chrono::steady_clock::now() + timeout;
  char buffer[4096];
  while (std::chrono::steady_clock::now() < end) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) out.append(buffer, static_cast<std::size_t>(n));
    else std::this_thread::sleep_for(20ms);
  }
  return out;
}

TEST(Ap2RequestsLab, RealtimeSessionRequests) {
  REQUIRE_AP2_LAB();
  auto master = PtpMaster::start(receiver_ip(), local_ip(), "lab");
  ASSERT_TRUE(master) << master.error().chain();
  LabSession session;
  auto opened = open_session(session, *master);
  ASSERT_TRUE(opened) << opened.error().chain();
  EXPECT_NE(session.timing.event_port, 0);

  test::LogCapture log;
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto events = spawn_event_channel(receiver_ip(), session.timing.event_port, stop, "Lab AirPlay 2");
  ASSERT_TRUE(events);
  EXPECT_EQ(log.count("AirPlay 2: event channel open to " + lab_env("LAB_AP2_IP")), 1) << log.text();

  auto& c = *session.connection;
  auto stream = c.setup_stream(session.shared_key, session.control_port, realtime_stream_params(2000));
  ASSERT_TRUE(stream) << stream.error().chain();
  EXPECT_NE(stream->data_port, 0);
  const std::vector<IpAddress> peers{receiver_ip(), local_ip()};
  EXPECT_TRUE(c.set_peers(peers));
  auto recorded = c.record();
  EXPECT_TRUE(recorded) << recorded.error().chain();

  // The volume shows in the receiver's metadata FIFO (item ssnc/pvol, hex-coded).
  const int fifo = ::open(lab_env("LAB_AP2_META").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  auto volume = c.set_volume_db(-15.0f);
  EXPECT_TRUE(volume) << volume.error().chain();
  if (fifo >= 0) {
    const std::string meta = read_fifo(fifo, 2s);
    ::close(fifo);
    EXPECT_NE(meta.find("70766f6c"), std::string::npos) << meta.substr(0, 2000);
  } else {
    ADD_FAILURE() << "no metadata FIFO at " << lab_env("LAB_AP2_META");
  }
  auto fed = c.feedback();
  EXPECT_TRUE(fed) << fed.error().chain();

  stop->store(true);
  events->join();
  EXPECT_EQ(log.count("AirPlay 2 event channel closed"), 1);
}

TEST(Ap2RequestsLab, BufferedSessionRequests) {
  REQUIRE_AP2_LAB();
  auto master = PtpMaster::start(receiver_ip(), local_ip(), "lab");
  ASSERT_TRUE(master) << master.error().chain();
  LabSession session;
  auto opened = open_session(session, *master);
  if (!opened) {
    // Observed: right after another sender's session ends, the receiver can still be tearing
    // it down and refuse the next pairing; a second connection a moment later is taken.
    std::this_thread::sleep_for(1s);
    session = LabSession{};
    opened = open_session(session, *master);
  }
  ASSERT_TRUE(opened) << opened.error().chain();
  auto& c = *session.connection;
  auto stream = c.setup_buffered_stream(session.shared_key, session.control_port, true);
  ASSERT_TRUE(stream) << stream.error().chain();
  EXPECT_NE(stream->data_port, 0);
  auto recorded = c.record();
  EXPECT_TRUE(recorded) << recorded.error().chain();
  auto anchored = c.set_rate_anchor_time(1, 0, master->clock()->now_ns() + 500'000'000, master->clock()->clock_id);
  EXPECT_TRUE(anchored) << anchored.error().chain();
  auto flushed = c.flush_buffered(100, 44100);
  EXPECT_TRUE(flushed) << flushed.error().chain();

  // The keepalive keeps the session: its requests are answered 200.
  auto shared = std::make_shared<SharedAp2Connection>();
  shared->connection = std::move(session.connection);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto dead = std::make_shared<std::atomic<bool>>(false);
  test::LogCapture log;
  auto keepalive = spawn_feedback_keepalive(shared, stop, dead, "Lab AirPlay 2");
  ASSERT_TRUE(keepalive);
  std::this_thread::sleep_for(4500ms);  // two rounds
  stop->store(true);
  keepalive->join();
  EXPECT_FALSE(dead->load());
  EXPECT_EQ(log.count("/feedback failed"), 0) << log.text();
  EXPECT_EQ(log.count("AP2 RTSP > POST /feedback"), 2) << log.text();
}

}  // namespace
}  // namespace corvane::ap2
