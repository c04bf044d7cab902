// The controller core: the gate's own address, the stream-access check, privacy pruning,
// the settings it loads and saves, and the local address it gives each speaker.
#include "app/app.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/fake_clock.hpp"
#include "support/log_capture.hpp"
#include "support/private_env.hpp"

namespace corvane {
namespace {

// Throws when the text is not a valid address, so a typo in a test fails that test at once instead
// of comparing against an empty address.
IpAddress ip(const char* text) { return boost::asio::ip::make_address(text); }

// The default bind is the unspecified address, which picks no interface, and port 0 names no fixed
// port. explicit_ip stands for an address given with --advertise-ip and changes how App uses
// advertise_ip, see LocalAddressForASpeaker.
AppConfig config_with(std::string advertise_ip, const char* bind = "0.0.0.0", bool explicit_ip = false) {
  AppConfig config;
  config.advertise_ip = std::move(advertise_ip);
  config.bind = {ip(bind), 0};
  config.advertise_ip_explicit = explicit_ip;
  return config;
}

std::shared_ptr<App> make_app(std::string advertise_ip) { return App::create(config_with(std::move(advertise_ip))); }

// Call this before App::create, which reads the settings as it builds the object. The temporary
// stream closes at the end of its statement, so the text is on disk when the function returns.
void write_settings(const test::PrivateEnv& env, const std::string& text) {
  std::filesystem::create_directories(env.config_file().parent_path());
  std::ofstream(env.config_file()) << text;
}

// The text must parse as an address and belong to this host. A host name is not looked up and a
// trailing space is not trimmed, so both leave the gate with no address of its own.
TEST(App, GateOwnAddressOnlyWhenTheAdvertisedTextIsThisMachines) {
  test::PrivateEnv env;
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
  test::PrivateEnv env;
  auto app = make_app("203.0.113.10");
  // The call is the access check as well as the notice: true means the peer may listen, false
  // means it was refused.
  EXPECT_TRUE(app->note_privacy_refusal(ip("203.0.113.77")));  // privacy off

  // A listener without a peer address is one the gate cannot judge, and pruning leaves it alone.
  // Of these three, only the one with a foreign address goes, so the count falls from 3 to 2.
  auto airplay = app->broadcaster->subscribe(std::nullopt);
  auto local = app->broadcaster->subscribe(ip("127.0.0.1"));
  auto stranger = app->broadcaster->subscribe(ip("203.0.113.77"));
  app->apply_privacy_gate();  // privacy off: nothing happens
  EXPECT_EQ(app->broadcaster->subscriber_count(), 3u);

  // Capture starts after the setup, so the exact counts below see just what the switch itself
  // logs.
  test::LogCapture log;
  app->set_privacy_mode(true);  // prunes at once
  EXPECT_EQ(app->broadcaster->subscriber_count(), 2u);
  EXPECT_TRUE(stranger.is_closed());
  EXPECT_FALSE(airplay.is_closed());
  EXPECT_FALSE(local.is_closed());
  EXPECT_EQ(log.count("INFO  corvane::app] privacy mode enabled"), 1) << log.text();
  EXPECT_EQ(log.count("INFO  corvane::app] privacy mode: disconnected 1 stream listener(s) no longer allowed"), 1);

  EXPECT_FALSE(app->note_privacy_refusal(ip("203.0.113.10")));  // not bindable, so not own
  // A dual-stack socket reports an IPv4 peer in this mapped form, so it has to be judged as
  // 127.0.0.1. Loopback is admitted even though the gate has no own address here.
  EXPECT_TRUE(app->note_privacy_refusal(ip("::ffff:127.0.0.1")));
}

// A refused stream client is named on the status line: a renderer with that address among
// its own by its friendly name, else an AirPlay receiver at it, else by the address alone;
// the same client again within a minute gets no second notice.
TEST(App, PrivacyRefusalNamesTheSpeakerOrTheAddressOncePerMinute) {
  test::PrivateEnv env;
  // Privacy is on from construction, so no switch or prune line comes before the refusals.
  write_settings(env, R"({"privacy_mode": true})");
  auto renderers = std::make_shared<RendererList>();
  Renderer den;
  den.friendly_name = "Den";
  den.av_transport_control_url = "http://203.0.113.5/avt";
  den.ip = ip("203.0.113.5");
  den.resolved_ips = {den.ip, ip("203.0.113.6")};
  renderers->replace({den});
  auto airplay = airplay::AirplayDiscovery::create();
  // The receiver's display name is the part between the @ and the service type, here Kitchen.
  airplay->upsert(airplay::kRaopServiceType,
                  {"0A@Kitchen._raop._tcp.local.", 5000, {ip("203.0.113.7")}, {{"cn", "0,1"}, {"et", "0,1"}}});
  testing::FakeClock clock;
  auto app = App::create(config_with("203.0.113.2"), renderers, airplay, clock);
  test::LogCapture log;
  const std::string before = "Privacy mode refused a connection to the audio stream from ";
  const std::string after = ". Turn privacy mode off (Advanced) to let that device listen.";
  // The clock stands still during the loop, yet each peer gets its own notice: the one-minute
  // limit is kept per client, not for all refusals together. The label shows the address the
  // client used, in plain IPv4 form.
  for (const auto& [peer, label] : std::vector<std::pair<const char*, const char*>>{
           {"::ffff:203.0.113.6", "Den (203.0.113.6)"},
           {"203.0.113.7", "Kitchen (203.0.113.7)"},
           {"203.0.113.9", "203.0.113.9"}}) {
    EXPECT_FALSE(app->note_privacy_refusal(ip(peer)));
    EXPECT_EQ(app->status_message(), before + label + after) << peer;
  }
  // Every attempt is still refused; only the notice is held back. The attempts at 0 s and 59 s
  // stay silent, and the one at 61 s is announced although it comes 2 s after the last, so silent
  // attempts do not restart the minute.
  EXPECT_FALSE(app->note_privacy_refusal(ip("203.0.113.9")));
  clock.advance(std::chrono::seconds(59));
  EXPECT_FALSE(app->note_privacy_refusal(ip("203.0.113.9")));
  EXPECT_EQ(log.count(before + "203.0.113.9" + after), 1) << log.text();
  clock.advance(std::chrono::seconds(2));
  EXPECT_FALSE(app->note_privacy_refusal(ip("203.0.113.9")));
  EXPECT_EQ(log.count(before + "203.0.113.9" + after), 2);
}

TEST(App, PrivacySettingIsLoadedSavedAndOnlyActsOnAChange) {
  test::PrivateEnv env;
  write_settings(env, R"({"privacy_mode": true, "last_speaker_id": "uuid:kitchen", "auto_reconnect_on_launch": false})");
  auto app = make_app("127.0.0.1");
  EXPECT_TRUE(app->stream_gate->privacy());
  EXPECT_EQ(app->remembered_speaker(), "uuid:kitchen");
  EXPECT_FALSE(app->auto_reconnect_on_launch());

  // With the file gone, its reappearance is the sign that a save took place.
  std::filesystem::remove(env.config_file());
  test::LogCapture log;
  app->set_privacy_mode(true);  // unchanged: no save, no log line
  EXPECT_FALSE(std::filesystem::exists(env.config_file()));
  EXPECT_EQ(log.text(), "");

  app->set_privacy_mode(false);
  EXPECT_FALSE(app->stream_gate->privacy());
  EXPECT_EQ(log.count("privacy mode disabled"), 1);
  // Read back from disk, not from App. The old file was deleted, so the other fields can only have
  // come from the record App holds in memory.
  const UserConfig saved = UserConfig::load_from(env.config_file());
  EXPECT_FALSE(saved.privacy_mode);
  EXPECT_EQ(saved.last_speaker_id, "uuid:kitchen");  // the rest of the record went with it
}

TEST(App, StateStartsFromTheLoadedSettingsAndTheClock) {
  test::PrivateEnv env;
  write_settings(env, R"({"last_speaker_id": "airplay:AA:BB"})");
  testing::FakeClock clock;
  auto app = App::create(config_with("127.0.0.1"), nullptr, nullptr, clock);
  // The remembered speaker is also the first target, before anything is selected.
  EXPECT_EQ(app->target_speaker(), "airplay:AA:BB");
  EXPECT_EQ(app->started_at, clock.now());
  EXPECT_TRUE(app->streaming_enabled.load());
  EXPECT_FALSE(app->scanning.load());
  EXPECT_EQ(app->last_scan_unix.load(), 0u);
  EXPECT_EQ(app->connecting_to(), std::nullopt);
  // The callable gets the pending pairing to inspect, and its result is passed back.
  EXPECT_FALSE(app->with_pending_pairing([](auto& pending) { return pending.has_value(); }));
  EXPECT_FALSE(app->update_check.snapshot().last.has_value());
  EXPECT_FALSE(app->update_check.snapshot().checking);

  // The settings and the target are two fields: changing one leaves the other.
  app->set_target_speaker(std::nullopt);
  // Clearing the target must not forget the speaker to reconnect to at the next launch.
  EXPECT_EQ(app->remembered_speaker(), "airplay:AA:BB");
}

// A service thread keeps App alive while it runs and ends once `shutdown` is set, so that
// dropping the last other reference leaves neither App nor a thread behind.
TEST(App, ServiceThreadsHoldAppUntilShutdownThenLetItGo) {
  test::PrivateEnv env;
  auto app = make_app("127.0.0.1");
  app->spawn_reconnect_watchdog();
  app->spawn_update_scheduler();
  app->spawn_now_playing([] { return std::optional<NowPlaying>(); });
  std::atomic<int> turns{0};
  // The body receives a shared_ptr to App, and that reference is what keeps App alive while the
  // thread runs. It captures turns by reference, so the thread has to end before this test
  // returns.
  ASSERT_TRUE(app->spawn_service_thread("corvane-test-service", [&](const std::shared_ptr<App>& self) {
    while (self->sleep_unless_shutdown(std::chrono::hours(1))) ++turns;
  }));
  const std::weak_ptr<App> weak = app;
  // The threads are still running, so the wait gives up after 300 ms and reports false.
  EXPECT_FALSE(app->wait_for_service_threads(std::chrono::milliseconds(300)));
  // Shutdown has to come before the reset: the threads hold references of their own, so dropping
  // this one first would not free App. The hour-long sleep is cut short and returns false, which
  // is why turns stays 0.
  app->shutdown.store(true);
  EXPECT_TRUE(app->wait_for_service_threads(std::chrono::seconds(5)));
  EXPECT_EQ(turns.load(), 0);
  app.reset();
  EXPECT_TRUE(weak.expired());
}

TEST(App, ServiceThreadsSleepInShortStepsOnAppsClock) {
  test::PrivateEnv env;
  testing::FakeClock clock;
  auto app = App::create(config_with("127.0.0.1"), nullptr, nullptr, clock);
  const Clock::Instant start = clock.now();
  EXPECT_TRUE(app->sleep_unless_shutdown(std::chrono::milliseconds(1100)));
  EXPECT_EQ(clock.now() - start, std::chrono::milliseconds(1100));
  // The sleep is cut into steps of at most 250 ms: four full ones make 1000 ms and a fifth covers
  // the last 100 ms. The step length bounds how long a shutdown can go unnoticed.
  ASSERT_EQ(clock.sleeps.size(), 5u);
  EXPECT_EQ(clock.sleeps.front() - start, std::chrono::milliseconds(250));
  // Shutdown during a sleep: the next step sees it.
  clock.on_sleep = [&] { app->shutdown.store(true); };
  // One step runs, the hook sets the flag during it, and the check that follows ends the 24-hour
  // sleep. The count goes from 5 to 6.
  EXPECT_FALSE(app->sleep_unless_shutdown(std::chrono::hours(24)));
  EXPECT_EQ(clock.sleeps.size(), 6u);
  // The flag is already set, so it is checked before the first step and no sleep is added.
  EXPECT_FALSE(app->sleep_unless_shutdown(std::chrono::hours(24)));
  EXPECT_EQ(clock.sleeps.size(), 6u);
}

TEST(App, LatencyAdjustmentsFromManyThreadsAllCount) {
  test::PrivateEnv env;
  test::LogCapture quiet(log::Level::Warn);
  auto app = make_app("127.0.0.1");
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100'000; ++i) app->adjust_latency(1);
    });
  }
  for (auto& thread : threads) thread.join();
  // 8 threads times 100,000 calls times 44 frames. One millisecond is 44.1 frames and each call
  // truncates before adding; summing the milliseconds first would give 35,280,000. A lost update
  // between threads would show as a smaller total.
  EXPECT_EQ(app->pending_adjust_frames.load(), 35'200'000);
  // Truncated toward zero: -1 ms is -44 frames, -25 ms -1102.
  EXPECT_EQ(app->adjust_latency(-1), 35'200'000 - 44);
  // The return value is the new running total. -25 ms is -1102.5 frames, which becomes -1102;
  // rounding down would give -1103.
  EXPECT_EQ(app->adjust_latency(-25), 35'200'000 - 44 - 1102);
}

// The web UI switch: the flag the HTTP server reads, logged only when it changes, not saved.
TEST(App, WebUiSwitchLogsOnlyAChangeAndIsNotSaved) {
  test::PrivateEnv env;
  auto app = make_app("127.0.0.1");
  // Taken before the switch is used: this copy must see later changes, because a reader keeps the
  // same shared flag and does not ask App again.
  const auto flag = app->web_ui_enabled;
  test::LogCapture log;
  app->set_web_ui(true);
  app->set_web_ui(true);
  EXPECT_TRUE(flag->load());
  app->set_web_ui(false);
  EXPECT_FALSE(flag->load());
  EXPECT_EQ(log.count("INFO  corvane::app] web UI: enabled"), 1) << log.text();
  EXPECT_EQ(log.count("INFO  corvane::app] web UI: disabled"), 1) << log.text();
  // The private environment starts without a settings file, so any save would have created one.
  EXPECT_FALSE(std::filesystem::exists(env.config_file()));
}

TEST(App, WithoutSettingsFileTheDefaultsHold) {
  test::PrivateEnv env;
  auto app = make_app("127.0.0.1");
  EXPECT_FALSE(app->stream_gate->privacy());
  EXPECT_EQ(app->remembered_speaker(), std::nullopt);
  EXPECT_TRUE(app->auto_reconnect_on_launch());
}

TEST(App, LocalAddressForASpeaker) {
  test::PrivateEnv env;
  struct Case {
    AppConfig config;
    const char* speaker;
    // Failures are compared too, including their text, so a changed error message breaks the case
    // that expects it.
    Result<IpAddress> want;
  };
  const Case cases[] = {
      // --advertise-ip wins for every speaker, checked or not.
      {config_with("192.0.2.20", "127.0.0.1", true), "127.0.0.1", ip("192.0.2.20")},
      {config_with("2001:db8::20", "0.0.0.0", true), "127.0.0.1", ip("2001:db8::20")},
      {config_with("speaker-host", "0.0.0.0", true), "127.0.0.1",
       fail("bad advertise_ip \"speaker-host\": invalid IP address syntax")},
      // A specific bind address next.
      {config_with("192.0.2.20", "127.0.0.1"), "127.0.0.5", ip("127.0.0.1")},
      // Then the route towards the speaker.
      {config_with("192.0.2.20"), "127.0.0.5", ip("127.0.0.1")},
      {config_with("192.0.2.20", "::"), "::1", ip("::1")},
  };
  for (const Case& c : cases) {
    auto app = App::create(c.config);
    EXPECT_EQ(app->local_ip_for(ip(c.speaker)), c.want) << c.config.advertise_ip << " / " << c.speaker;
  }
}

}  // namespace
}  // namespace corvane

namespace corvane {
namespace {

TEST(App, SpeakerListRowsSortedByLabelBytes) {
  auto renderers = std::make_shared<RendererList>();
  auto renderer = [](std::string name, const char* address, std::optional<std::string> udn) {
    Renderer r;
    r.friendly_name = std::move(name);
    r.av_transport_control_url = std::string("http://") + address + "/avt";
    r.ip = boost::asio::ip::make_address(address);
    r.resolved_ips = {r.ip};
    r.udn = std::move(udn);
    return r;
  };
  // A group is shown as one row: its label joins the zone name and the member names, and the same
  // text goes into the hint.
  Renderer group = renderer("Living Room", "10.0.0.5", "uuid:RINCON_5");
  group.zone_name = "Living Room";
  group.group_member_names = {"Kitchen"};
  // Handed over out of order, so the sorted rows cannot come from insertion order.
  renderers->replace({renderer("kitchen radio", "10.0.0.7", std::nullopt), renderer("Bedroom", "10.0.0.6", "uuid:b"),
                      group});
  auto app = App::create(config_with("10.0.0.2"), renderers);

  const auto [rows, active] = app->speaker_list();
  EXPECT_FALSE(active);
  ASSERT_EQ(rows.size(), 3u);
  // Upper case sorts before lower case: bytewise, not locale order.
  EXPECT_EQ(rows[0].label, "Bedroom");
  EXPECT_EQ(rows[1].label, "Living Room + Kitchen");
  // A case-insensitive order would put this row before Living Room; by bytes, k comes after both B
  // and L.
  EXPECT_EQ(rows[2].label, "kitchen radio");
  EXPECT_EQ(rows[0].id, "uuid:b");
  EXPECT_EQ(rows[2].id, "10.0.0.7");  // no UDN: the address is the id
  EXPECT_EQ(rows[1].hint, "Sonos group: Living Room + Kitchen");
  EXPECT_FALSE(rows[0].hint);
  EXPECT_EQ(rows[1].ip, "10.0.0.5");
  for (const auto& row : rows) EXPECT_FALSE(row.active);
}


TEST(App, SpeakerListLabelsAirplayReceiversByHowTheyAreReached) {
  using airplay::kAirplayServiceType;
  using airplay::kRaopServiceType;
  using airplay::TxtProperty;
  auto renderers = std::make_shared<RendererList>();
  Renderer tv;
  tv.friendly_name = "TV";
  tv.av_transport_control_url = "http://10.0.0.5/avt";
  tv.ip = ip("10.0.0.5");
  tv.resolved_ips = {tv.ip};
  renderers->replace({tv});
  auto airplay = airplay::AirplayDiscovery::create();
  const auto txt = [](std::vector<std::pair<std::string, std::string>> pairs) {
    std::vector<TxtProperty> out;
    for (auto& [k, v] : pairs) out.push_back({k, v});
    return out;
  };
  // AirPlay 2 only, at the renderer's address, with a password.
  airplay->upsert(kAirplayServiceType, {"TV._airplay._tcp.local.", 7000, {ip("10.0.0.5")},
                                        txt({{"deviceid", "01"}, {"features", "0x400000000200"}})});
  // The 01 before the @ matches the deviceid above, so both records describe one receiver and the
  // password mark here reaches its label. Five records thus give four receivers, which with the
  // renderer make five rows.
  airplay->upsert(kRaopServiceType, {"01@TV._raop._tcp.local.", 7000, {ip("10.0.0.5")}, txt({{"pw", "1"}})});
  airplay->upsert(kRaopServiceType, {"02@Kitchen._raop._tcp.local.", 5000, {ip("10.0.0.6")},
                                     txt({{"cn", "0,1"}, {"et", "0,1"}})});
  // The line break in the name has to come out escaped, or it would split the label over two
  // lines.
  airplay->upsert(kRaopServiceType, {"03@Old\nOne._raop._tcp.local.", 5000, {ip("10.0.0.7")}, txt({{"cn", "3"}})});
  // Same cn value as the receiver above, but the password decides the label: it reads
  // password-protected, not unsupported.
  airplay->upsert(kRaopServiceType,
                  {"04@Locked._raop._tcp.local.", 5000, {ip("10.0.0.8")}, txt({{"cn", "3"}, {"pw", "yes"}})});
  auto app = App::create(config_with("10.0.0.2"), renderers, airplay);

  const auto [rows, active] = app->speaker_list();
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0].label, "Kitchen (AirPlay)");
  // The id is built from the part before the @, so it does not change when the receiver is
  // renamed.
  EXPECT_EQ(rows[0].id, "airplay:02");
  EXPECT_EQ(rows[0].ip, "10.0.0.6");
  EXPECT_FALSE(rows[0].hint);
  EXPECT_EQ(rows[1].label, "Locked (AirPlay, password-protected)");
  EXPECT_EQ(rows[2].label, "Old\\nOne (AirPlay, unsupported)");
  EXPECT_EQ(rows[3].label, "TV");
  EXPECT_EQ(rows[4].label, "TV (AirPlay 2, higher delay, password)");
  ASSERT_TRUE(rows[4].hint);
  EXPECT_TRUE(rows[4].hint->starts_with("This speaker also has a non-AirPlay (UPnP) entry in the list"));
}

// With no thread to give (the process may start none: RLIMIT_NPROC 0, for root after
// dropping to another user), a connect that cannot start leaves no connect in flight behind
// (which would refuse every later selection), and a rescan none running, with its text.
TEST(AppDeathTest, AConnectOrRescanThatCannotStartLeavesNothingInFlight) {
  // This style runs the test binary again for the child instead of only forking, so the child does
  // not inherit a process in which earlier tests have started threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Runs in the child process only, since neither the user change nor the lowered hard limit could
  // be undone for the tests that follow. Exit codes 1 and 2 are failed checks, 3 and 4 a setup
  // that did not work.
  const auto no_threads_left = [] {
    test::PrivateEnv env;
    AppConfig config;
    config.advertise_ip = "127.0.0.1";
    auto app = App::create(config, std::make_shared<RendererList>());
    // Root is exempt from the process limit, so the user has to change before the limit is set, or
    // threads would still start and the test would prove nothing.
    if (::geteuid() == 0 && ::setuid(65534) != 0) std::_Exit(3);
    const rlimit none{0, 0};
    if (::setrlimit(RLIMIT_NPROC, &none) != 0) std::_Exit(4);
    // The failed start must be handled inside the call. An exception escaping here would end the
    // child without code 0.
    app->select_async("uuid:den", true);
    if (app->connecting_to()) std::_Exit(1);
    app->trigger_rescan();
    const auto status = app->status_message();
    // All three are needed: the scanning flag is down again, a status exists, and it tells the
    // user the scan could not start.
    if (app->scanning.load() || !status || !status->starts_with("Couldn't start speaker scan: ")) std::_Exit(2);
    std::_Exit(0);
  };
  EXPECT_EXIT(no_threads_left(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace corvane
