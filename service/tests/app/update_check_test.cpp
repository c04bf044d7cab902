// The release check apart from the network: what an answer says, the banner's rule, when
// a check is due, one check's steps on a settings record, and the scheduler's rhythm on a
// scripted clock.
#include "app/update_check.hpp"

#include <gtest/gtest.h>

#include "app/release_fetch.hpp"
#include "support/fake_clock.hpp"
#include "support/log_capture.hpp"

namespace corvane::update {
namespace {

using namespace std::chrono_literals;

const ReleaseEndpoint& site() { return built_in_release_endpoint(); }
// Joins onto web_prefix as it stands, which already ends in "/", so rest is given without a
// leading slash.
std::string page(std::string_view rest) { return site().web_prefix + std::string(rest); }

// fields is raw JSON text spliced in behind the three fixed members. The comma is added only when
// there is something to follow it, since a trailing comma would make the whole body invalid JSON.
std::string release_json(const std::string& fields) {
  return R"({"tag_name":"v0.2.0","draft":false,"prerelease":false)" + (fields.empty() ? "" : "," + fields) + "}";
}

TEST(ReleaseAnswer, ReadsTagPageAndTheFirstInstaller) {
  const std::string body = release_json(fmt::format(
      R"("html_url":"{}","assets":[1,{{"name":"notes.txt","browser_download_url":"a"}},)"
      R"({{"name":"CorvaneSetup.exe","browser_download_url":"{}"}},)"
      R"({{"name":"CorvaneSetup.exe","browser_download_url":"second"}}])",
      page("corvane/corvane/releases/tag/v0.2.0"), page("dl/CorvaneSetup.exe")));
  // The asset list starts with a bare number and a file of another name. Both have to be passed
  // over without failing the parse, and the third matching entry must not replace the second one's
  // address.
  const auto release = parse_latest_release(body, site());
  ASSERT_TRUE(release) << release.error().chain();
  EXPECT_EQ(release->tag, "v0.2.0");
  EXPECT_EQ(release->url, page("corvane/corvane/releases/tag/v0.2.0"));
  EXPECT_EQ(release->installer_url, page("dl/CorvaneSetup.exe"));
  EXPECT_EQ(release->version.to_string(), "0.2.0");

  // The first installer decides, even when its address is no text.
  const auto no_address = parse_latest_release(
      release_json(R"("assets":[{"name":"CorvaneSetup.exe","browser_download_url":7},)"
                   R"({"name":"CorvaneSetup.exe","browser_download_url":"second"}])"),
      site());
  ASSERT_TRUE(no_address);
  EXPECT_EQ(no_address->installer_url, std::nullopt);
  // An "assets" value that is an object instead of an array costs the installer address but not
  // the release: the result is still dereferenced here.
  EXPECT_EQ(parse_latest_release(release_json(R"("assets":{"name":"CorvaneSetup.exe"})"), site())->installer_url,
            std::nullopt);
}

TEST(ReleaseAnswer, OnlyAVettedPageIsUsedElseTheLatestReleasePage) {
  const std::string prefix = site().web_prefix;
  const std::string host_only = prefix.substr(0, prefix.size() - 1);  // "https://host"
  const std::pair<std::string, bool> cases[] = {
      {"\"" + page("corvane/corvane/releases/tag/v0.2.0") + "\"", true},
      {"\"https://elsewhere.example/corvane/releases/v0.2.0\"", false},
      {"\"" + host_only + ".evil.example/x\"", false},  // the prefix without its "/"
      {"\"" + host_only + "\"", false},
      {"\"" + page("a b") + "\"", false},
      {"\"" + page("a\\u0000b") + "\"", false},
      {"\"" + page("a\\nb") + "\"", false},
      {"\"" + page("a\\u00a0b") + "\"", false},  // no-break space
      {"\"" + page("a\\u0085b") + "\"", false},  // a C1 control
      {"\"http" + prefix.substr(5) + "x\"", false},
      {"42", false},
  };
  for (const auto& [html_url, used] : cases) {
    // A refused page does not refuse the release: the parse succeeds in each case and just the
    // address is replaced.
    const auto release = parse_latest_release(release_json(R"("html_url":)" + html_url), site());
    ASSERT_TRUE(release) << html_url;
    // The expected text is decoded from the same JSON only when the page is to be used. For the
    // case 42, get<std::string>() would throw, but the condition keeps it from being evaluated.
    EXPECT_EQ(release->url, used ? nlohmann::json::parse(html_url).get<std::string>() : site().latest_page())
        << html_url;
  }
  // A missing html_url ends at the same fallback as a refused one.
  EXPECT_EQ(parse_latest_release(release_json(""), site())->url, site().latest_page());
  EXPECT_EQ(site().latest_page(), site().web_page + "/releases/latest");
}

TEST(ReleaseAnswer, RefusalsAndTheirTexts) {
  // Longer than the 64 characters a shown tag may have, so the refusal quoting it must contain the
  // cut form and not all 100.
  const std::string long_tag(100, 'x');
  const std::pair<std::string, std::string> cases[] = {
      {R"({"tag_name":"v1.0.0","draft":true})", "latest release is a draft or prerelease"},
      {R"({"tag_name":"v1.0.0","draft":false,"prerelease":true})", "latest release is a draft or prerelease"},
      {R"({"draft":false})", "release JSON has no tag_name"},
      {R"({"tag_name":7})", "release JSON has no tag_name"},
      {R"([1,2])", "release JSON has no tag_name"},
      {R"({"tag_name":"latest"})",
       "release tag \"latest\" is not a version: unexpected character \"l\" while parsing major version number"},
      {R"({"tag_name":"v1.0.0\u001b[2J"})",
       "release tag \"v1.0.0\\u{1b}[2J\" is not a version: unexpected character \"\\u{1b}\" after patch version number"},
      {R"({"tag_name":")" + long_tag + "\"}",
       "release tag \"" + long_tag.substr(0, 64) +
           "\" is not a version: unexpected character \"x\" while parsing major version number"},
  };
  // chain() is compared whole, so the control character in the tag has to arrive escaped in both
  // places: in the quoted tag and in the version parser's own message.
  for (const auto& [body, message] : cases) {
    const auto release = parse_latest_release(body, site());
    ASSERT_FALSE(release) << body;
    EXPECT_EQ(release.error().chain(), message) << body;
  }
  // "draft" and "prerelease" count only as the JSON value true.
  EXPECT_TRUE(parse_latest_release(R"({"tag_name":"v1.0.0","draft":"true","prerelease":1})", site()));

  // The body carries a raw escape byte. message() gives the outermost context alone, while chain()
  // adds the JSON parser's cause, which is where bytes of the input could come through.
  const auto not_json = parse_latest_release("<html>\x1b[31m", site());
  ASSERT_FALSE(not_json);
  EXPECT_EQ(not_json.error().message(), "release JSON");
  EXPECT_EQ(not_json.error().chain().find('\x1b'), std::string::npos) << not_json.error().chain();
}

TEST(ReleaseAnswer, StatusTextsAndTheServiceMessage) {
  // One body with a service message is used for all statuses. 404 has a fixed text and leaves the
  // message out; 302 is reported as an error like 500 rather than followed.
  const std::pair<long, std::string> statuses[] = {
      {403, "GitHub rate limit reached: API rate limit exceeded"},
      {429, "GitHub rate limit reached: API rate limit exceeded"},
      {404, "no release has been published yet"},
      {500, "GitHub API returned HTTP 500: API rate limit exceeded"},
      {302, "GitHub API returned HTTP 302: API rate limit exceeded"},
  };
  for (const auto& [status, message] : statuses) {
    EXPECT_EQ(release_from_response(status, R"({"message":"API rate limit exceeded"})", site()).error().chain(),
              message);
  }
  // The suffix brings its own ": " or is empty, so a caller can append it without looking. A body
  // that is no JSON, no object or has no text message gives the empty one.
  const std::pair<std::string, std::string> bodies[] = {
      {R"({"message":"Not Found"})", ": Not Found"},
      {R"({"message":7})", ""},
      {R"(["message"])", ""},
      {"<html>busy</html>", ""},
      {"", ""},
      // The service's own text is shown and logged: no control character passes.
      {R"({"message":"slow\r\n\u001b[2Jdown"})", ": slow\\r\\n\\u{1b}[2Jdown"},
  };
  for (const auto& [body, suffix] : bodies) EXPECT_EQ(api_error_suffix(body), suffix) << body;
}

TEST(ReleaseAnswer, ShownTagsAreCutAt64Characters) {
  EXPECT_EQ(shown_tag("v0.2.0"), "v0.2.0");
  // The last two characters take two bytes each in UTF-8, so this is 65 characters in 67 bytes.
  // The cut leaves 64 characters in 65 bytes; cutting at 64 bytes would split the first of the
  // two.
  const std::string long_tag = "v" + std::string(62, 'e') + "\xc3\xa9\xc3\xa9";  // 65 characters
  EXPECT_EQ(shown_tag(long_tag), "v" + std::string(62, 'e') + "\xc3\xa9");
}

SemVer own() { return *parse_semver("0.1.9"); }

TEST(UpdateBanner, ShowsANewerUnskippedUnsnoozedRelease) {
  constexpr std::int64_t now = 1'700'000'000;
  struct Case {
    const char* what;
    std::string tag;
    std::optional<std::string> skipped;
    std::optional<std::uint64_t> snooze_end;
    bool shown;
  };
  // A skip is compared as text, not as a version: "0.2.0" does not hide "v0.2.0", although both
  // parse to the same version. The snooze end itself is already outside the snooze, so now + 1
  // hides the banner and now does not.
  const Case cases[] = {
      {"newer", "v0.2.0", {}, {}, true},
      {"same", "v0.1.9", {}, {}, false},
      {"older", "v0.1.8", {}, {}, false},
      {"newer pre-release", "0.2.0-beta.1", {}, {}, true},
      {"not a version", "nightly", {}, {}, false},
      {"skipped", "v0.2.0", "v0.2.0", {}, false},
      {"skipped spelled otherwise", "v0.2.0", "0.2.0", {}, true},
      {"a later release after a skip", "v0.2.1", "v0.2.0", {}, true},
      {"snoozed", "v0.2.0", {}, now + 1, false},
      {"snooze over", "v0.2.0", {}, now, true},
  };
  for (const auto& c : cases) {
    const auto shown = should_show_update_banner(own(), c.tag, c.skipped, c.snooze_end, now);
    EXPECT_EQ(shown.has_value(), c.shown) << c.what;
    if (shown) {
      // The returned value is the version parsed from the release tag, not the own version it was
      // compared with.
      EXPECT_EQ(*shown, *parse_tag_version(c.tag)) << c.what;
    }
  }
  // Against an own version 0.2.0 the beta is older.
  EXPECT_FALSE(should_show_update_banner(*parse_semver("0.2.0"), "0.2.0-beta.1", {}, {}, now));
}

TEST(UpdateBanner, ComesFromTheSettingsWithTheStoredPageVettedAgain) {
  constexpr std::int64_t now = 1'700'000'000;
  UserConfig settings;
  // Fresh settings hold no tag, so there is nothing to show even though the own version is valid.
  EXPECT_EQ(update_banner(settings, "0.1.9", now, site()), std::nullopt);
  settings.update_latest_tag = "v0.2.0";
  settings.update_latest_url = page("corvane/corvane/releases/tag/v0.2.0");
  auto banner = update_banner(settings, "0.1.9", now, site());
  ASSERT_TRUE(banner);
  EXPECT_EQ(banner->tag, "v0.2.0");
  EXPECT_EQ(banner->url, page("corvane/corvane/releases/tag/v0.2.0"));
  // The banner is rebuilt from the stored tag and page. No installer address is among the settings
  // set here, so it stays empty.
  EXPECT_EQ(banner->installer_url, std::nullopt);
  EXPECT_EQ(banner->version.to_string(), "0.2.0");
  // An address edited in the file to point elsewhere, or none: the latest-release page.
  for (const std::optional<std::string>& url :
       {std::optional<std::string>("https://elsewhere.example/setup"), std::optional<std::string>(page("a\tb")),
        std::optional<std::string>()}) {
    settings.update_latest_url = url;
    // The page is vetted when it is read as well, because the settings can change between the
    // check that stored it and the banner that shows it. The banner stays; its address falls back.
    EXPECT_EQ(update_banner(settings, "0.1.9", now, site())->url, site().latest_page());
  }
  // Snoozed for three days: hidden until then, even with the release stored.
  settings.update_banner_hidden_until = snooze_end(now, 3);
  // Three days are 259,200 s: one second before that the banner is hidden, and at exactly that
  // second it is back.
  EXPECT_EQ(update_banner(settings, "0.1.9", now + 3 * 86400 - 1, site()), std::nullopt);
  EXPECT_TRUE(update_banner(settings, "0.1.9", now + 3 * 86400, site()));
  // Skipped, and an own version that is none.
  settings.update_skipped_tag = "v0.2.0";
  // The time is the snooze end, at which the banner was just shown, so the skipped tag alone
  // accounts for the missing banner.
  EXPECT_EQ(update_banner(settings, "0.1.9", now + 3 * 86400, site()), std::nullopt);
  // Cleared so that the next line depends on the unparsable own version "dev" and not on the skip.
  settings.update_skipped_tag.reset();
  EXPECT_EQ(update_banner(settings, "dev", now + 3 * 86400, site()), std::nullopt);
}

TEST(UpdateBanner, SnoozeEndsNeverWrapAround) {
  EXPECT_EQ(snooze_end(1000, 3), 1000u + 3 * 86400);
  // A clock before 1970 counts as 0, so one day from -5 ends at 86,400 and not at 86,395.
  EXPECT_EQ(snooze_end(-5, 1), 86400u);
  // The day count times 86,400 does not fit in 64 bits. The result stays at the maximum; a wrapped
  // product could give an end in the past and cut the snooze short.
  EXPECT_EQ(snooze_end(1000, UINT64_MAX / 2), UINT64_MAX);
}

TEST(UpdateCheckDue, OnceADayAndNeverStoppedByAWrongClock) {
  constexpr std::int64_t now = 1'700'000'000;
  // Builds fresh settings for each call, so no case sees the stored time of another.
  const auto due = [](bool on, std::optional<std::uint64_t> last, std::int64_t at) {
    UserConfig settings;
    settings.check_for_updates = on;
    settings.update_last_check_unix = last;
    return update_check_due(settings, at);
  };
  EXPECT_TRUE(due(true, std::nullopt, now));
  EXPECT_FALSE(due(false, std::nullopt, now));
  EXPECT_FALSE(due(false, 0, now));
  // The boundary is inclusive: at 86,399 s since the last check it is still too early, at 86,400 s
  // the next one is due.
  EXPECT_FALSE(due(true, now - 86399, now));
  EXPECT_TRUE(due(true, now - 86400, now));
  // Turned straight into an unsigned number, -1 would become a huge time and make the check look
  // long overdue.
  EXPECT_FALSE(due(true, 0, -1));  // a clock before 1970
  // A stored time ahead of the clock: up to a day counts as just now; more, as due.
  EXPECT_FALSE(due(true, now + 1, now));
  EXPECT_FALSE(due(true, now + 86400, now));
  // A stored time this far ahead is not believed. Waiting for the clock to reach it would hold
  // checks back, and with UINT64_MAX below it would do so for good.
  EXPECT_TRUE(due(true, now + 86401, now));
  EXPECT_TRUE(due(true, UINT64_MAX, now));
}

// One check on a settings record, with the fetch and the clock scripted.
struct CheckRig {
  UserConfig settings;
  UpdateCheckSlot slot;
  int fetches = 0;
  int records = 0;
  std::int64_t now = 1'700'000'000;
  // Starts as a failure, so a test that fetches without setting an answer gets a Failed outcome
  // with the text "unset" and not an accidental release.
  Result<LatestRelease> answer = fail("unset");

  // The hooks hold this, so they must not outlive the rig. They read settings, answer and now at
  // the time of the call, which lets a test change these between two checks.
  CheckHooks hooks(std::string_view own_version = "0.1.9") {
    return CheckHooks{.own_version = own_version,
                      .enabled = [this] { return settings.check_for_updates; },
                      .record =
                          [this](const std::function<void(UserConfig&)>& change) {
                            // Counts calls, not changed fields. The tests use it to see that one
                            // check writes its results in a single record step.
                            ++records;
                            change(settings);
                          },
                      .fetch =
                          [this] {
                            ++fetches;
                            // The slot has to be marked as checking before the request starts, so
                            // that a snapshot taken during the fetch shows a check in progress.
                            EXPECT_TRUE(slot.snapshot().checking);
                            return answer;
                          },
                      .now = [this] { return now; }};
  }
};

// The tag must parse as a version, since the result of parse_tag_version is dereferenced
// unchecked.
LatestRelease release(std::string tag) {
  return LatestRelease{.tag = tag,
                       .url = page("corvane/corvane/releases/tag/" + tag),
                       .installer_url = std::nullopt,
                       .version = *parse_tag_version(tag)};
}

TEST(UpdateCheckRun, StoresTheOutcomeAndWhatWasSeen) {
  test::LogCapture log;
  CheckRig rig;
  rig.answer = release("v0.2.0");
  // The first argument tells a manual check (true) from an automatic one (false). The automatic
  // one obeys the setting, which is on by default in this rig.
  run_update_check(false, rig.slot, rig.hooks());
  auto snapshot = rig.slot.snapshot();
  EXPECT_FALSE(snapshot.checking);
  ASSERT_TRUE(snapshot.last);
  EXPECT_EQ(snapshot.last->first, UpdateStatus(Available{release("v0.2.0")}));
  EXPECT_EQ(snapshot.last->second, 1'700'000'000u);
  EXPECT_EQ(rig.settings.update_last_check_unix, 1'700'000'000u);
  EXPECT_EQ(rig.settings.update_latest_tag, "v0.2.0");
  EXPECT_EQ(rig.settings.update_latest_url, page("corvane/corvane/releases/tag/v0.2.0"));
  EXPECT_EQ(log.count(fmt::format("INFO  corvane::app] update available: v0.2.0 (this is v0.1.9) — {}",
                                  page("corvane/corvane/releases/tag/v0.2.0"))),
            1)
      << log.text();

  // An older release is stored as the latest seen all the same.
  rig.answer = release("v0.1.8");
  // Moves the clock by a day so the new stamp, 1,700,086,400, can be told from the first one.
  // run_update_check itself does not ask whether a check is due.
  rig.now += 86400;
  run_update_check(true, rig.slot, rig.hooks());
  EXPECT_EQ(rig.slot.snapshot().last->first, UpdateStatus(UpToDate{}));
  EXPECT_EQ(rig.settings.update_latest_tag, "v0.1.8");
  EXPECT_EQ(rig.settings.update_last_check_unix, 1'700'086'400u);
  EXPECT_EQ(log.count("INFO  corvane::app] update check: v0.1.9 is the latest release"), 1) << log.text();

  // A failure advances the last check too, and is logged once with its chain.
  rig.answer = std::unexpected(Error("boom").context("curl_easy_perform"));
  rig.now += 86400;
  run_update_check(false, rig.slot, rig.hooks());
  // The context is put in front of the cause, which gives "curl_easy_perform: boom" both here and
  // in the log line.
  EXPECT_EQ(rig.slot.snapshot().last->first, UpdateStatus(Failed{"curl_easy_perform: boom"}));
  EXPECT_EQ(rig.settings.update_last_check_unix, 1'700'172'800u);
  // Still the tag from the check before: a failure moves the time forward but leaves the last
  // release seen in place.
  EXPECT_EQ(rig.settings.update_latest_tag, "v0.1.8");
  EXPECT_EQ(log.count("WARN  corvane::app] update check failed: curl_easy_perform: boom"), 1) << log.text();
  EXPECT_EQ(rig.fetches, 3);
  EXPECT_EQ(rig.records, 3);
}

TEST(UpdateCheckRun, NoRequestForADevelopmentBuildOrASwitchedOffCheck) {
  CheckRig rig;
  // The answer is left unset. A fetch would show up as Failed, and also in the sum of fetches at
  // the end of the test.
  run_update_check(false, rig.slot, rig.hooks("dev"));
  EXPECT_EQ(rig.slot.snapshot().last->first, UpdateStatus(DevelopmentBuild{}));

  CheckRig off;
  off.settings.check_for_updates = false;
  // Takes the slot beforehand, as the caller of a check may do. The run that then finds the
  // setting off has to give it back, or try_begin would keep refusing.
  ASSERT_TRUE(off.slot.try_begin());
  run_update_check(false, off.slot, off.hooks());
  EXPECT_FALSE(off.slot.snapshot().checking);
  EXPECT_FALSE(off.slot.snapshot().last);
  // Nothing is recorded, not even the time of the last check, so switching the setting on again
  // finds the check due as before.
  EXPECT_EQ(off.settings, UserConfig{.check_for_updates = false});
  // A manual check runs whatever the setting says.
  off.answer = release("v0.1.9");
  run_update_check(true, off.slot, off.hooks());
  EXPECT_EQ(off.slot.snapshot().last->first, UpdateStatus(UpToDate{}));
  // The manual check accounts for the single fetch, which leaves none for the development build or
  // the switched-off run.
  EXPECT_EQ(rig.fetches + off.fetches, 1);
}

TEST(UpdateCheckRun, OneManualCheckAtATime) {
  UpdateCheckSlot slot;
  // try_begin claims the slot and refuses a second claim until cancel or finish frees it. cancel
  // frees it without an outcome, finish stores one together with its time.
  EXPECT_TRUE(slot.try_begin());
  EXPECT_FALSE(slot.try_begin());
  slot.cancel();  // its thread did not start
  EXPECT_TRUE(slot.try_begin());
  slot.finish(UpToDate{}, 5);
  EXPECT_FALSE(slot.snapshot().checking);
  // The automatic check does not look.
  slot.begin();
  slot.begin();
  EXPECT_TRUE(slot.snapshot().checking);
}

// The scheduler on a scripted clock, the wall clock moving with it: when the checks come.
struct SchedulerRun {
  std::vector<std::chrono::seconds> checks;  // since start
  // Taken from the clock's movement between two calls of the sleep hook, starting at the clock's
  // first reading.
  std::chrono::milliseconds longest_sleep{0};
};

// settings is a copy that the run updates as it goes. The caller's record keeps the stored time it
// had, so a test can start several runs from it.
SchedulerRun run_scheduler(UserConfig settings, std::chrono::hours for_how_long) {
  testing::FakeClock clock;
  std::atomic<bool> shutdown{false};
  const auto start = clock.now();
  constexpr std::int64_t start_unix = 1'700'000'000;
  // Derived from the fake clock and cut to whole seconds, so the time the due rule sees and the
  // time the scheduler sleeps by cannot drift apart.
  const auto unix_now = [&] {
    return start_unix + std::chrono::duration_cast<std::chrono::seconds>(clock.now() - start).count();
  };
  SchedulerRun run;
  auto previous = start;
  clock.on_sleep = [&] {
    run.longest_sleep = std::max(run.longest_sleep,
                                 std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - previous));
    previous = clock.now();
    // This is what ends the run: the scheduler works until shutdown is set, and no other thread is
    // there to set it.
    if (clock.now() - start >= for_how_long) shutdown = true;
  };
  run_update_scheduler(
      shutdown, clock, [&] { return update_check_due(settings, unix_now()); },
      [&] {
        run.checks.push_back(std::chrono::duration_cast<std::chrono::seconds>(clock.now() - start));
        // Stands in for the record step of a real check. Without the new stamp the check would
        // stay due and come again at each hourly turn.
        settings.update_last_check_unix = static_cast<std::uint64_t>(unix_now());
      });
  return run;
}

TEST(UpdateScheduler, First20sAfterStartThenAtTheFirstHourlyTurnADayLater) {
  constexpr std::uint64_t start_unix = 1'700'000'000;
  UserConfig settings;
  // 86 400 s before the first turn: due then.
  settings.update_last_check_unix = start_unix + 20 - 86400;
  auto run = run_scheduler(settings, std::chrono::hours(50));
  // 20 s, then the 24th hourly turn after it (each counted from the end of the last), twice.
  EXPECT_EQ(run.checks, (std::vector<std::chrono::seconds>{20s, 20s + 24h, 20s + 48h}));
  // The long waits are slept in slices of at most 250 ms, so a shutdown is noticed soon and not
  // after the rest of an hour.
  EXPECT_LE(run.longest_sleep, 250ms);

  // 86 399 s before it: not yet; at the next turn.
  settings.update_last_check_unix = start_unix + 20 - 86399;
  run = run_scheduler(settings, std::chrono::hours(2));
  // At 1 h 20 s the stored time is 89,999 s old, so the check is due. The run stops at 2 h, before
  // the turn at 2 h 20 s.
  EXPECT_EQ(run.checks, (std::vector<std::chrono::seconds>{20s + 1h}));

  settings.check_for_updates = false;
  // With no stored time a check would be due at the first turn, so the empty list over 30 hours
  // comes from the switch alone.
  settings.update_last_check_unix.reset();
  EXPECT_TRUE(run_scheduler(settings, std::chrono::hours(30)).checks.empty());
}

TEST(UpdateScheduler, EndsAtShutdownWithoutATurn) {
  testing::FakeClock clock;
  std::atomic<bool> shutdown{true};
  int turns = 0;
  // The comma expression counts the turn and then answers that a check is due, so a single turn
  // would be seen in the counter.
  run_update_scheduler(shutdown, clock, [&] { return ++turns, true; }, [] {});
  EXPECT_EQ(turns, 0);
  // Shutdown is looked at before the first sleep too, so the 20 s start delay is not begun.
  EXPECT_TRUE(clock.sleeps.empty());
}

}  // namespace
}  // namespace corvane::update
