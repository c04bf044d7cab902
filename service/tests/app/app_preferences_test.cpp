// The controller's status line and preferences: the 8 s display on a scripted clock, the
// status log line, which setters write config.json and how often (counted on the disk),
// passwords, the donation prompt, and saves racing each other.
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "app/app.hpp"
#include "support/fake_clock.hpp"
#include "support/file_writes.hpp"
#include "support/log_capture.hpp"
#include "support/private_env.hpp"
#include "support/loopback_app.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<App> make_app(Clock& clock = Clock::system()) {
  AppConfig config = corvane::test::loopback_app_config();
  return App::create(config, nullptr, nullptr, clock);
}

void write_settings(const test::PrivateEnv& env, const std::string& text) {
  std::filesystem::create_directories(env.config_file().parent_path());
  std::ofstream(env.config_file()) << text;
}

std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(AppStatus, ShownForEightWholeSecondsFromItsOwnSetting) {
  testing::FakeClock clock;
  auto app = make_app(clock);
  EXPECT_EQ(app->status_message(), std::nullopt);

  app->set_status("first");
  clock.advance(5s);
  app->set_status("second");  // replaces the first, and counts from now
  clock.advance(7900ms);
  EXPECT_EQ(app->status_message(), "second");
  clock.advance(100ms);  // 8.0 s
  EXPECT_EQ(app->status_message(), std::nullopt);
  EXPECT_EQ(app->status(), std::nullopt);

  // Expired but stored: a later clear leaves nothing, and a new message shows at once.
  app->set_status("third");
  EXPECT_EQ(app->status_message(), "third");
  app->clear_status();
  EXPECT_EQ(app->status_message(), std::nullopt);

  // A message set "after now" (a clock read on another thread a moment earlier) counts as
  // just set.
  app->set_status("fourth");
  clock.advance(-2s);
  EXPECT_EQ(app->status_message(), "fourth");
}

TEST(AppStatus, MessageIsLoggedOnOneLineWithItsControlCharactersEscaped) {
  test::LogCapture log;
  auto app = make_app();
  app->set_status("Couldn't connect to speaker: Kitchen\n[2030-01-01T00:00:00.000Z ERROR corvane] forged\x1b[2J");
  EXPECT_EQ(log.count("WARN  corvane::app] Couldn't connect to speaker: Kitchen\\n[2030-01-01T00:00:00.000Z ERROR "
                      "corvane] forged\\u{1b}[2J"),
            1)
      << log.text();
  EXPECT_EQ(log.count("forged"), 1);
  // The message itself stays as it was given.
  EXPECT_EQ(app->status_message()->find('\n'), std::string("Couldn't connect to speaker: Kitchen").size());
}

TEST(AppPreferences, BooleansAreSavedOnlyWhenTheyChange) {
  test::PrivateEnv env;
  write_settings(env, "{}");
  auto app = make_app();
  test::FileWrites writes(env.config_file());
  struct Case {
    const char* key;
    bool (App::*get)() const;
    void (App::*set)(bool);
    bool initial;
  };
  const Case cases[] = {
      {"auto_reconnect_on_launch", &App::auto_reconnect_on_launch, &App::set_auto_reconnect_on_launch, true},
      {"auto_reconnect_on_drop", &App::auto_reconnect_on_drop, &App::set_auto_reconnect_on_drop, true},
      {"forward_now_playing", &App::forward_now_playing, &App::set_forward_now_playing, false},
      {"always_minimise_to_tray", &App::always_minimise_to_tray, &App::set_always_minimise_to_tray, false},
      {"check_for_updates", &App::check_for_updates, &App::set_check_for_updates, true},
  };
  int expected = 0;
  for (const Case& c : cases) {
    EXPECT_EQ((*app.*c.get)(), c.initial) << c.key;
    (*app.*c.set)(c.initial);  // unchanged: nothing written
    EXPECT_EQ(writes.count(), expected) << c.key;
    (*app.*c.set)(!c.initial);
    EXPECT_EQ(writes.count(), ++expected) << c.key;
    EXPECT_EQ((*app.*c.get)(), !c.initial) << c.key;
    (*app.*c.set)(!c.initial);
    EXPECT_EQ(writes.count(), expected) << c.key;
    EXPECT_NE(file_text(env.config_file()).find(fmt::format("\"{}\": {}", c.key, !c.initial)), std::string::npos)
        << c.key;
  }

  EXPECT_FALSE(app->onboarding_dismissed());
  app->dismiss_onboarding();
  app->dismiss_onboarding();
  EXPECT_EQ(writes.count(), ++expected);
  EXPECT_TRUE(app->onboarding_dismissed());
  app->show_onboarding_again();
  app->show_onboarding_again();
  EXPECT_EQ(writes.count(), ++expected);
  EXPECT_FALSE(UserConfig::load_from(env.config_file()).onboarding_dismissed);
}

TEST(AppPreferences, PasswordsAreSavedEveryTimeSealedAndRemovedWhenEmpty) {
  test::PrivateEnv env;
  write_settings(env, "{}");
  auto app = make_app();
  test::FileWrites writes(env.config_file());
  const std::string id = "airplay:AA:BB";

  app->set_airplay_password(id, "kitchen-secret");
  EXPECT_EQ(writes.count(), 1);
  EXPECT_EQ(app->airplay_password(id), "kitchen-secret");
  EXPECT_EQ(app->airplay_password("airplay:AA:B"), std::nullopt);  // exactly this id
  app->set_airplay_password(id, "kitchen-secret");                 // unchanged, saved again
  EXPECT_EQ(writes.count(), 2);
  EXPECT_EQ(UserConfig::load_from(env.config_file()).airplay_passwords.at(id), "kitchen-secret");
  EXPECT_EQ(file_text(env.config_file()).find("kitchen-secret"), std::string::npos) << "stored in the clear";

  app->set_airplay_password(id, "");
  EXPECT_EQ(writes.count(), 3);
  EXPECT_EQ(app->airplay_password(id), std::nullopt);
  EXPECT_TRUE(UserConfig::load_from(env.config_file()).airplay_passwords.empty());
  app->set_airplay_password("airplay:never-stored", "");  // nothing to remove: saved all the same
  EXPECT_EQ(writes.count(), 4);
}

TEST(AppPreferences, DonationPromptIsDueOnceASpeakerWasUsedAndNotWhileSnoozed) {
  test::PrivateEnv env;
  testing::FakeClock clock;
  clock.set_unix_seconds(1'800'000'000);
  struct Case {
    const char* settings;
    std::int64_t seconds_later;
    bool due;
  };
  const Case cases[] = {
      {"{}", 0, false},  // no speaker used yet, and no snooze either
      {R"({"donation_prompt_hidden_until": 1})", 0, false},
      {R"({"last_speaker_id": "uuid:den"})", 0, true},
      {R"({"last_speaker_id": "uuid:den", "donation_prompt_hidden_until": 1800000001})", 0, false},
      {R"({"last_speaker_id": "uuid:den", "donation_prompt_hidden_until": 1800000001})", 1, true},
      {R"({"last_speaker_id": "uuid:den", "donation_prompt_hidden_until": 1799999999})", 0, true},
  };
  for (const Case& c : cases) {
    write_settings(env, c.settings);
    testing::FakeClock at;
    at.set_unix_seconds(1'800'000'000 + static_cast<std::uint64_t>(c.seconds_later));
    EXPECT_EQ(make_app(at)->donation_prompt_due(), c.due) << c.settings << " +" << c.seconds_later;
  }

  // Snoozed for 7 days: saved every time, hidden until the last second of the seventh day.
  write_settings(env, R"({"last_speaker_id": "uuid:den"})");
  auto app = make_app(clock);
  test::FileWrites writes(env.config_file());
  app->snooze_donation_prompt(7);
  app->snooze_donation_prompt(7);
  EXPECT_EQ(writes.count(), 2);
  EXPECT_EQ(UserConfig::load_from(env.config_file()).donation_prompt_hidden_until, 1'800'000'000u + 7 * 86400);
  clock.advance(std::chrono::seconds(7 * 86400 - 1));
  EXPECT_FALSE(app->donation_prompt_due());
  clock.advance(1s);
  EXPECT_TRUE(app->donation_prompt_due());
  // A snooze so long that the time would wrap hides it for good.
  app->snooze_donation_prompt(UINT64_MAX);
  EXPECT_EQ(UserConfig::load_from(env.config_file()).donation_prompt_hidden_until, UINT64_MAX);
  EXPECT_FALSE(app->donation_prompt_due());
}

TEST(AppPreferences, WithoutASettingsFolderChangesStayInMemory) {
  test::PrivateEnv env;
  for (const char* name : {"APPDATA", "XDG_CONFIG_HOME", "HOME"}) ::unsetenv(name);
  ASSERT_EQ(config_path(), std::nullopt);
  auto app = make_app();
  app->dismiss_onboarding();
  app->set_forward_now_playing(true);
  app->set_airplay_password("airplay:1", "pw");
  app->snooze_donation_prompt(30);
  EXPECT_TRUE(app->onboarding_dismissed());
  EXPECT_TRUE(app->forward_now_playing());
  EXPECT_EQ(app->airplay_password("airplay:1"), "pw");
  EXPECT_TRUE(app->read_settings([](const UserConfig& s) { return s.donation_prompt_hidden_until.has_value(); }));
  for (const auto& entry : std::filesystem::recursive_directory_iterator(env.home().root())) {
    EXPECT_NE(entry.path().filename(), "config.json") << entry.path();
  }
}

// Saves racing from many threads never interleave, and the last one leaves the file with
// the record as it stands in memory; readers go on meanwhile.
TEST(AppPreferences, ConcurrentSavesLeaveTheFinalRecordOnDisk) {
  test::PrivateEnv env;
  write_settings(env, "{}");
  auto app = make_app();
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done.load()) (void)app->always_minimise_to_tray();
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        app->set_airplay_password(fmt::format("airplay:{}", t), fmt::format("pw-{}-{}", t, i));
        if (t == 0) app->set_forward_now_playing(i % 2 == 0);
      }
    });
  }
  for (auto& writer : writers) writer.join();
  done = true;
  reader.join();
  const UserConfig saved = UserConfig::load_from(env.config_file());
  EXPECT_TRUE(app->read_settings([&](const UserConfig& s) { return s == saved; }));
  EXPECT_EQ(saved.airplay_passwords.at("airplay:3"), "pw-3-19");
  EXPECT_FALSE(saved.forward_now_playing);
}

}  // namespace
}  // namespace corvane
