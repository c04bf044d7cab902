// The controller's release check against the loopback release service, which answers the
// built-in repository with a newer release: the scheduler's first turn on App's clock (due
// or not by the stored last check, or switched off), the user's check one at a time, the
// banner's skip and snooze as the settings file keeps them, and the program's own first
// check, with libcurl loaded only for it.
#include <signal.h>

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/release_fetch.hpp"
#include "support/eventually.hpp"
#include "support/fake_clock.hpp"
#include "support/file_writes.hpp"
#include "support/log_capture.hpp"
#include "support/private_env.hpp"
#include "support/proc_memory.hpp"
#include "support/process.hpp"
#include "support/release_service.hpp"
#include "support/loopback_app.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<App> make_app(Clock& clock = Clock::system()) {
  AppConfig config = corvane::test::loopback_app_config();
  return App::create(config, nullptr, nullptr, clock);
}

void write_settings(const test::PrivateEnv& env, const nlohmann::json& settings) {
  std::filesystem::create_directories(env.config_file().parent_path());
  std::ofstream(env.config_file()) << settings.dump();
}

const std::string kReleasePage = update::built_in_release_endpoint().web_prefix + "corvane/corvane/releases/tag/v0.2.0";

class AppUpdateCheck : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    service_ = new test::ReleaseService({{update::built_in_release_endpoint().repo, "v0.2.0"}});
  }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
  }
  static test::ReleaseService& service() { return *service_; }

  // A fresh private home whose release check asks the suite's service.
  struct CheckAtTheService {
    test::PrivateEnv env;
    CheckAtTheService() {
      ::setenv("CORVANE_RELEASE_API_BASE", service().api_base().c_str(), 1);
      ::setenv("CORVANE_RELEASE_CA", service().ca_file().c_str(), 1);
    }
  };

 private:
  static test::ReleaseService* service_;
};
test::ReleaseService* AppUpdateCheck::service_ = nullptr;

// Two hours on App's clock, in the scheduler's 250 ms steps, pass at once.
TEST_F(AppUpdateCheck, TheSchedulerAsksAbout20sAfterStartOnceADayHasPassed) {
  struct Case {
    const char* what;
    std::optional<std::uint64_t> last_check_ago;  // as of the first turn
    bool enabled;
    std::optional<std::uint64_t> asked_at;  // seconds after start; none: not in two hours
  };
  const Case cases[] = {
      {"never checked", std::nullopt, true, 20},
      {"checked 86 400 s ago", 86400, true, 20},
      {"checked 86 399 s ago: not due at 20 s, due at the first hourly turn", 86399, true, 3620},
      {"check_for_updates off", std::nullopt, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CheckAtTheService at;
    testing::FakeClock clock;
    const std::uint64_t start_unix = clock.unix_seconds();
    nlohmann::json settings = {{"check_for_updates", c.enabled}};
    if (c.last_check_ago) settings["update_last_check_unix"] = start_unix + 20 - *c.last_check_ago;
    write_settings(at.env, settings);
    auto app = make_app(clock);
    const Clock::Instant start = clock.now();
    // Only the scheduler's thread moves the clock.
    clock.on_sleep = [&clock, start, &shutdown = app->shutdown] {
      if (clock.now() - start >= 2h) shutdown = true;
    };
    const std::size_t before = service().requests().size();
    app->spawn_update_scheduler();
    ASSERT_TRUE(app->wait_for_service_threads(60s));

    const std::size_t asked = service().requests().size() - before;
    const auto status = app->update_status();
    EXPECT_FALSE(status.checking);
    if (!c.asked_at) {
      EXPECT_EQ(asked, 0u);
      EXPECT_FALSE(status.last);
      continue;
    }
    EXPECT_EQ(asked, 1u);
    ASSERT_TRUE(status.last);
    EXPECT_EQ(status.last->second, start_unix + *c.asked_at);
    EXPECT_TRUE(std::holds_alternative<update::Available>(status.last->first));
    const UserConfig saved = UserConfig::load_from(at.env.config_file());
    EXPECT_EQ(saved.update_last_check_unix, start_unix + *c.asked_at);
    EXPECT_EQ(saved.update_latest_tag, "v0.2.0");
  }
}

TEST_F(AppUpdateCheck, TheUsersChecksRunOneAtATimeAndShowTheBanner) {
  CheckAtTheService at;
  test::LogCapture log;
  auto app = make_app();
  // Asked for by hand, the check runs with the daily check switched off.
  app->set_check_for_updates(false);
  const std::size_t before = service().requests().size();
  app->check_for_updates_now();
  EXPECT_TRUE(app->update_status().checking);
  app->check_for_updates_now();  // marked running before the first call returned: nothing
  ASSERT_TRUE(test::eventually([&] { return !app->update_status().checking; }, 10s));
  EXPECT_EQ(service().requests().size() - before, 1u);
  const auto status = app->update_status();
  ASSERT_TRUE(status.last);
  ASSERT_TRUE(std::holds_alternative<update::Available>(status.last->first));
  EXPECT_EQ(std::get<update::Available>(status.last->first).release.url, kReleasePage);
  EXPECT_EQ(log.count("INFO  corvane::app] update available: v0.2.0 (this is v0.1.9) — " + kReleasePage), 1)
      << log.text();
  const auto banner = app->update_banner();
  ASSERT_TRUE(banner);
  EXPECT_EQ(banner->tag, "v0.2.0");
  EXPECT_EQ(banner->url, kReleasePage);
  EXPECT_EQ(banner->installer_url, std::nullopt);

  // Once it is done, the next one asks again.
  app->check_for_updates_now();
  ASSERT_TRUE(test::eventually([&] { return !app->update_status().checking; }, 10s));
  EXPECT_EQ(service().requests().size() - before, 2u);
}

// A clock that reads before 1970 (0 on App's clock) tells no day: no check is due, unless
// none was ever made.
TEST(AppUpdateCheckDue, NotOnAClockBefore1970) {
  test::PrivateEnv env;
  testing::FakeClock clock;
  auto app = make_app(clock);
  clock.set_unix_seconds(0);
  EXPECT_TRUE(app->update_check_due());
  write_settings(env, {{"update_last_check_unix", 1'700'000'000}});
  auto checked = make_app(clock);
  EXPECT_FALSE(checked->update_check_due());
  clock.set_unix_seconds(1'700'086'400);
  EXPECT_TRUE(checked->update_check_due());
}

TEST(AppUpdateBanner, SkipAndSnoozeHideItAndAreSavedEveryTime) {
  test::PrivateEnv env;
  testing::FakeClock clock;
  write_settings(env, {{"update_latest_tag", "v0.2.0"}, {"update_latest_url", kReleasePage}});
  auto app = make_app(clock);
  test::FileWrites writes(env.config_file());
  ASSERT_TRUE(app->update_banner());

  // The window passes the whole tag, however much of it it shows.
  app->skip_update("v0.2.0");
  EXPECT_FALSE(app->update_banner());
  app->skip_update("v0.2.0");
  EXPECT_EQ(writes.count(), 2);
  EXPECT_EQ(UserConfig::load_from(env.config_file()).update_skipped_tag, "v0.2.0");
  app->skip_update("v0.1.0");  // another release skipped: this one shows again
  ASSERT_TRUE(app->update_banner());

  app->snooze_update_banner(3);
  app->snooze_update_banner(3);
  EXPECT_EQ(writes.count(), 5);
  EXPECT_EQ(UserConfig::load_from(env.config_file()).update_banner_hidden_until, clock.unix_seconds() + 3 * 86400);
  clock.advance(std::chrono::seconds(3 * 86400 - 1));
  EXPECT_FALSE(app->update_banner());
  clock.advance(1s);
  EXPECT_TRUE(app->update_banner());
}

// The program itself, 25 s in real time: its scheduler asks the test endpoint that its
// environment names, and libcurl comes into the process only for that request.
TEST(AppUpdateCheckSlow, TheProgramAsksTheTestEndpointAbout20sAfterStartAndOnlyThenLoadsLibcurl) {
  test::ReleaseService service({{update::built_in_release_endpoint().repo, "v0.2.0"}});
  test::TempHome home;
  auto env = home.env();
  env["CORVANE_RELEASE_API_BASE"] = service.api_base();
  env["CORVANE_RELEASE_CA"] = service.ca_file();
  test::Child program(CORVANE_BINARY,
                      {"--headless", "--no-discovery", "--no-airplay", "--source", "sine", "--bind", "127.0.0.1",
                       "--port", "0"},
                      env);
  ASSERT_TRUE(program.wait_for_stderr("HTTP server listening", 10s)) << program.err();
  const auto listening = std::chrono::steady_clock::now();
  EXPECT_EQ(test::process_memory(program.pid()).mapped({"libcurl"}), std::vector<std::string>{});

  ASSERT_TRUE(program.wait_for_stderr("update available: v0.2.0 (this is v0.1.9) — " + kReleasePage, 40s))
      << program.err();
  EXPECT_GE(std::chrono::steady_clock::now() - listening, 19s);
  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(requests.front())["path"], update::built_in_release_endpoint().api_path());
  EXPECT_EQ(test::process_memory(program.pid()).mapped({"libcurl.so.4"}).size(), 1u);
  program.signal(SIGTERM);
  EXPECT_EQ(program.wait(10s), 0);
  EXPECT_EQ(UserConfig::load_from(home.root() / "config" / "corvane" / "config.json").update_latest_tag, "v0.2.0");
}

}  // namespace
}  // namespace corvane
