// The reconnect watchdog: its retry rule as a table, and the watchdog against a scripted
// AirPlay 1 receiver on loopback whose keepalive answers start to fail (the session marks
// itself dead after two failed turns, about 12 s): nothing happens while reconnects are off,
// the warning, the status line and the reconnect 5 s later once they are on; and a receiver
// whose record left discovery, tried again as soon as the record is back, with one
// "Couldn't connect" on the status line for the whole outage.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "app/app.hpp"
#include "app/reconnect_watchdog.hpp"
#include "support/eventually.hpp"
#include "support/fake_raop.hpp"
#include "support/log_capture.hpp"
#include "support/private_env.hpp"
#include "support/loopback_app.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using testing::FakeRaopReceiver;
using testing::RaopReply;
using testing::RaopRequest;
using testing::RaopResponder;
using testing::rtsp_reply;
using Next = ReconnectRetries::Next;

TEST(ReconnectRetries, EveryTenSecondsAtOnceWhenTheRecordIsBackForTenMinutes) {
  struct Look {
    Clock::Duration at;  // since the first failure
    bool discovered;
    Next next;  // a Try is taken at once
  };
  struct Case {
    const char* what;
    bool discovered_at_failure;
    std::vector<Look> looks;
  };
  const std::vector<Case> cases = {
      {"record there throughout", true,
       {{5s, true, Next::Wait}, {9900ms, true, Next::Wait}, {10s, true, Next::Try}, {19s, true, Next::Wait},
        {20s, true, Next::Try}}},
      {"record away throughout", false, {{5s, false, Next::Wait}, {10s, false, Next::Try}, {15s, false, Next::Wait}}},
      {"record back", false,
       {{1s, false, Next::Wait}, {3s, true, Next::Try}, {4s, true, Next::Wait}, {12s, true, Next::Wait},
        {13s, true, Next::Try}}},
      {"record gone and back", true,
       {{2s, false, Next::Wait}, {2500ms, true, Next::Try}, {3s, false, Next::Wait}, {4s, true, Next::Try}}},
      {"ten minutes", true, {{9min + 50s, true, Next::Try}, {10min, true, Next::GiveUp}}},
  };
  const Clock::Instant failed{std::chrono::seconds(1000)};
  for (const Case& c : cases) {
    ReconnectRetries retries(failed, c.discovered_at_failure);
    for (const Look& look : c.looks) {
      const Next next = retries.next(failed + look.at, look.discovered);
      EXPECT_EQ(next, look.next) << c.what << " at " << std::chrono::duration<double>(look.at).count() << " s";
      if (next == Next::Try) retries.tried(failed + look.at);
    }
  }
}

IpAddress ip(const char* text) { return boost::asio::ip::make_address(text); }

const std::string kId = "airplay:AABBCCDDEEFF";

airplay::ResolvedService raop_service(std::uint16_t port) {
  return {"AABBCCDDEEFF@Kitchen._raop._tcp.local.", port, {ip("127.0.0.1")}, {{"cn", "0,1"}, {"et", "0,1"}}};
}

// An AirPlay 1 receiver that answers every request, until told to answer the keepalive's
// OPTIONS with 503 (which the session counts as a failure).
class DroppingReceiver {
 public:
  DroppingReceiver() {
    RaopResponder answer = [this](const RaopRequest& request) -> RaopReply {
      if (request.method == "OPTIONS" && failing_.load()) return {{rtsp_reply(503, "Service Unavailable", request.cseq())}};
      std::string headers;
      if (request.method == "SETUP") {
        headers = fmt::format("Transport: RTP/AVP/UDP;unicast;mode=record;server_port={0};control_port={0};"
                              "timing_port={0}\r\nSession: 1\r\n",
                              udp_port_);
      }
      return {{rtsp_reply(200, "OK", request.cseq(), headers)}};
    };
    fake_.emplace(std::vector<RaopResponder>(1000, answer));
  }
  std::uint16_t port() const { return fake_->port(); }
  void fail_keepalives(bool on) { failing_.store(on); }
  std::size_t sessions() const {
    std::size_t n = 0;
    for (const RaopRequest& request : fake_->requests()) n += request.method == "ANNOUNCE";
    return n;
  }

 private:
  UniqueFd udp_ = std::move(*udp_socket_for(ip("127.0.0.1")));
  std::uint16_t udp_port_ = [this] {
    const Sockaddr any = to_sockaddr(SocketAddress{ip("127.0.0.1"), 0});
    if (::bind(udp_.get(), any.get(), any.length) != 0) throw std::runtime_error("bind");
    return local_address_of(udp_.get())->port;
  }();
  std::atomic<bool> failing_{false};
  std::optional<FakeRaopReceiver> fake_;
};

class AppReconnectSlow : public ::testing::Test {
 protected:
  void SetUp() override {
    log_.emplace();
    discovery_->upsert(airplay::kRaopServiceType, raop_service(receiver_.port()));
    AppConfig config = corvane::test::loopback_app_config();
    app_ = App::create(config, std::make_shared<RendererList>(), discovery_);
  }
  void TearDown() override {
    app_->shutdown.store(true);
    EXPECT_TRUE(app_->wait_for_service_threads(10s));
    if (auto session = app_->take_session()) app_->stop_session(std::move(*session));
    app_->wait_for_session_stops(10s);
    app_->wait_for_endpoint_rename(10s);
    app_.reset();
    log_.reset();
  }

  bool session_dead() {
    return app_->with_session([](const std::optional<ActiveSession>& s) { return s && session_is_dead_for(*s, kId); });
  }
  // Plays, then the receiver stops answering its keepalives until the session is dead.
  void play_until_dropped() {
    ASSERT_TRUE(app_->select(kId, false));
    receiver_.fail_keepalives(true);
    ASSERT_TRUE(eventually([&] { return session_dead(); }, 20s, 50ms)) << log_->text();
    receiver_.fail_keepalives(false);
  }

  test::PrivateEnv env_;
  DroppingReceiver receiver_;
  std::shared_ptr<airplay::AirplayDiscovery> discovery_ = airplay::AirplayDiscovery::create();
  std::optional<test::LogCapture> log_;
  std::shared_ptr<App> app_;
};

TEST_F(AppReconnectSlow, ADroppedSessionIsReconnectedOnlyWhileReconnectsAreOn) {
  auto& log = *log_;
  app_->set_auto_reconnect_on_drop(false);
  app_->spawn_reconnect_watchdog();
  play_until_dropped();
  // Three polls of the watchdog: the dead session stays.
  std::this_thread::sleep_for(3s);
  EXPECT_TRUE(app_->has_session());
  EXPECT_TRUE(session_dead());
  EXPECT_EQ(log.count("dropped; auto-reconnecting"), 0) << log.text();

  app_->set_auto_reconnect_on_drop(true);
  ASSERT_TRUE(eventually([&] { return log.count("WARN  corvane::app] AirPlay session to Kitchen dropped; "
                                                "auto-reconnecting in 5 s") == 1; },
                         3s));
  EXPECT_EQ(app_->status_message(), "Lost connection to Kitchen — reconnecting…");
  const auto noticed = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] { return receiver_.sessions() == 2 && app_->has_session() && !session_dead(); }, 10s))
      << log.text();
  EXPECT_GE(std::chrono::steady_clock::now() - noticed, 4500ms) << "reconnected before the 5 s were up";
  EXPECT_EQ(app_->active_speaker_id(), kId);
  EXPECT_EQ(log.count("Couldn't connect to speaker"), 0);
}

TEST_F(AppReconnectSlow, AReceiverGoneFromDiscoveryIsTriedAgainOnceItsRecordIsBack) {
  auto& log = *log_;
  app_->spawn_reconnect_watchdog();
  play_until_dropped();
  // The receiver reboots: its record leaves with it, so the first reconnect finds nothing.
  discovery_->remove("AABBCCDDEEFF", airplay::kRaopServiceType);
  ASSERT_TRUE(eventually([&] { return log.count("auto-reconnect: Kitchen is still away") == 1; }, 15s)) << log.text();
  EXPECT_EQ(log.count("WARN  corvane::app] Couldn't connect to speaker: no AirPlay speaker with id " + kId), 1);
  EXPECT_FALSE(app_->has_session());
  EXPECT_EQ(app_->target_speaker(), kId);

  std::this_thread::sleep_for(1s);
  discovery_->upsert(airplay::kRaopServiceType, raop_service(receiver_.port()));
  const auto back = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] { return receiver_.sessions() == 2 && app_->has_session(); }, 10s)) << log.text();
  EXPECT_LT(std::chrono::steady_clock::now() - back, 5s) << "not reconnected as soon as the record was back";
  EXPECT_EQ(log.count("Couldn't connect to speaker"), 1) << log.text();
  EXPECT_EQ(log.count("dropped; auto-reconnecting"), 1);
}

}  // namespace
}  // namespace corvane
