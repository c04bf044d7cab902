// The controller core: the gate's own address, the stream-access check and privacy pruning.
#include "app.hpp"

#include <gtest/gtest.h>

namespace corvane {
namespace {

IpAddress ip(const char* text) { return boost::asio::ip::make_address(text); }

std::shared_ptr<App> make_app(std::string advertise_ip) {
  AppConfig config;
  config.advertise_ip = std::move(advertise_ip);
  config.bind = {ip("0.0.0.0"), 0};
  return App::create(std::move(config));
}

TEST(App, GateOwnAddressOnlyWhenTheAdvertisedTextIsThisMachines) {
  struct Case {
    const char* advertise_ip;
    std::vector<IpAddress> own;
  };
  for (const Case& c : {Case{"127.0.0.1", {ip("127.0.0.1")}}, Case{"::1", {ip("::1")}},
                        Case{"203.0.113.10", {}},  // documentation range: not this machine
                        Case{"localhost", {}}, Case{"127.0.0.1 ", {}}, Case{"", {}}}) {
    EXPECT_EQ(make_app(c.advertise_ip)->stream_gate->snapshot().own_ips, c.own) << c.advertise_ip;
  }
}

TEST(App, StreamAccessFollowsTheGateAndPruningKeepsAdmittedListeners) {
  auto app = make_app("203.0.113.10");
  EXPECT_TRUE(app->note_privacy_refusal(ip("203.0.113.77")));  // privacy off

  auto airplay = app->broadcaster->subscribe(std::nullopt);
  auto local = app->broadcaster->subscribe(ip("127.0.0.1"));
  auto stranger = app->broadcaster->subscribe(ip("203.0.113.77"));
  app->apply_privacy_gate();  // privacy off: nothing happens
  EXPECT_EQ(app->broadcaster->subscriber_count(), 3u);

  app->stream_gate->set_privacy(true);
  EXPECT_FALSE(app->note_privacy_refusal(ip("203.0.113.77")));
  EXPECT_FALSE(app->note_privacy_refusal(ip("203.0.113.10")));  // not bindable, so not own
  EXPECT_TRUE(app->note_privacy_refusal(ip("::ffff:127.0.0.1")));
  // An unknown client gets no status notice.
  EXPECT_EQ(app->status(), std::nullopt);

  app->apply_privacy_gate();
  EXPECT_EQ(app->broadcaster->subscriber_count(), 2u);
  EXPECT_TRUE(stranger.is_closed());
  EXPECT_FALSE(airplay.is_closed());
  EXPECT_FALSE(local.is_closed());
}

}  // namespace
}  // namespace corvane
