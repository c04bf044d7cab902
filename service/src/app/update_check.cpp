/*
 * Decides when to ask for the latest release, reads the answer and keeps the outcome. The
 * scheduler waits, asks `due` and runs `check`; run_update_check fetches through its hooks,
 * records the result in the settings and ends by updating the slot, whose mutex guards the running
 * mark and the last status. The banner is worked out later from the recorded settings, without a
 * new request. Times are Unix seconds, and a negative clock reading is stored as 0.
 */
#include "app/update_check.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "base/text.hpp"

namespace corvane::update {
namespace {

const log::Target kLog{"corvane::app"};

// The service's own texts are shown and logged: no control character may pass.
std::string safe_text(std::string_view text) { return sanitize_for_log(text, 512); }

// A missing member or one of another type, such as the string "true", counts as false.
bool is_true(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

// The pointer refers into `object` and is valid only while that JSON value lives unchanged.
const std::string* string_member(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

// The first asset with the exact name decides: if it has no text URL, later ones are not tried. A
// release without an installer is still a valid result.
std::optional<std::string> installer_url(const nlohmann::json& release) {
  const auto assets = release.find("assets");
  if (assets == release.end() || !assets->is_array()) return std::nullopt;
  for (const auto& asset : *assets) {
    if (!asset.is_object()) continue;
    const std::string* name = string_member(asset, "name");
    if (!name || *name != "CorvaneSetup.exe") continue;
    if (const std::string* url = string_member(asset, "browser_download_url")) return *url;
    return std::nullopt;
  }
  return std::nullopt;
}

std::uint64_t unix_or_zero(std::int64_t now) { return now < 0 ? 0 : static_cast<std::uint64_t>(now); }

}  // namespace

std::string ReleaseEndpoint::api_path() const { return fmt::format("/repos/{}/{}/releases/latest", owner, repo); }

std::string ReleaseEndpoint::user_agent() const { return fmt::format("corvane/{} (+{})", kOwnVersion, web_page); }

Result<LatestRelease> parse_latest_release(std::string_view body, const ReleaseEndpoint& endpoint) {
  nlohmann::json release;
  try {
    release = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(Error(safe_text(e.what())).context("release JSON"));
  }
  // An answer that is valid JSON but no object, such as an array, is read as an empty object and
  // so ends in the missing tag_name error.
  const nlohmann::json empty = nlohmann::json::object();
  const nlohmann::json& object = release.is_object() ? release : empty;
  if (is_true(object, "draft") || is_true(object, "prerelease")) return fail("latest release is a draft or prerelease");
  const std::string* tag = string_member(object, "tag_name");
  if (!tag) return fail("release JSON has no tag_name");
  auto version = parse_tag_version(*tag);
  if (!version) {
    return std::unexpected(Error(safe_text(version.error().chain()))
                               .context(fmt::format("release tag {} is not a version", debug_quote(shown_tag(*tag)))));
  }
  // A missing or refused page does not fail the check; the endpoint's own latest page takes its
  // place.
  const std::string* page = string_member(object, "html_url");
  return LatestRelease{.tag = *tag,
                       .url = page && is_vetted_page(*page, endpoint.web_prefix) ? *page : endpoint.latest_page(),
                       .installer_url = installer_url(object),
                       .version = std::move(*version)};
}

// The body of an error answer may be no JSON at all, such as an HTML page. The suffix is then
// empty, so the caller still reports the status itself.
std::string api_error_suffix(std::string_view body) {
  try {
    const auto json = nlohmann::json::parse(body);
    if (!json.is_object()) return "";
    if (const std::string* message = string_member(json, "message")) return ": " + safe_text(*message);
  } catch (const nlohmann::json::exception&) {
  }
  return "";
}

Result<LatestRelease> release_from_response(long status, std::string_view body, const ReleaseEndpoint& endpoint) {
  switch (status) {
    case 200:
      return parse_latest_release(body, endpoint);
    case 403:
    case 429:
      return fail("GitHub rate limit reached{}", api_error_suffix(body));
    case 404:
      return fail("no release has been published yet");
    default:
      return fail("GitHub API returned HTTP {}{}", status, api_error_suffix(body));
  }
}

// An empty prefix is refused explicitly because every text starts with it. The range leaves out
// spaces, control characters and all bytes outside ASCII, whether char is signed or not.
bool is_vetted_page(std::string_view url, std::string_view prefix) {
  return !prefix.empty() && url.starts_with(prefix) &&
         std::all_of(url.begin(), url.end(), [](char c) { return c > 0x20 && c < 0x7f; });
}

std::string_view shown_tag(std::string_view tag) { return utf8_prefix(tag, kShownTagChars); }

std::optional<SemVer> should_show_update_banner(const SemVer& own, std::string_view latest_tag,
                                                const std::optional<std::string>& skipped_tag,
                                                std::optional<std::uint64_t> snooze_end, std::int64_t now) {
  auto latest = parse_tag_version(latest_tag);
  // Build metadata counts in this order too: with 1.2.0 as `own`, "v1.2.0" gives no banner but
  // "v1.2.0+1" does.
  if (!latest || *latest <= own) return std::nullopt;
  // The end is exclusive: at exactly `snooze_end` the banner may show again.
  if (snooze_end && unix_or_zero(now) < *snooze_end) return std::nullopt;
  // Skipping compares the tag's text, not its version, so a skipped "v1.3.0" does not hide
  // "1.3.0", and a later release shows again.
  if (skipped_tag && *skipped_tag == latest_tag) return std::nullopt;
  return std::move(*latest);
}

std::optional<LatestRelease> update_banner(const UserConfig& settings, std::string_view own_version,
                                           std::int64_t now, const ReleaseEndpoint& endpoint) {
  const auto own = parse_semver(own_version);
  // An own version that does not parse has nothing to compare with, so it gets no banner.
  if (!own || !settings.update_latest_tag) return std::nullopt;
  auto version = should_show_update_banner(*own, *settings.update_latest_tag, settings.update_skipped_tag,
                                           settings.update_banner_hidden_until, now);
  if (!version) return std::nullopt;
  const auto& stored = settings.update_latest_url;
  // The stored page is vetted again against the present endpoint. The installer's URL is not among
  // the recorded values, so a banner built here has none.
  return LatestRelease{
      .tag = *settings.update_latest_tag,
      .url = stored && is_vetted_page(*stored, endpoint.web_prefix) ? *stored : endpoint.latest_page(),
      .installer_url = std::nullopt,
      .version = std::move(*version)};
}

bool update_check_due(const UserConfig& settings, std::int64_t now) {
  if (!settings.check_for_updates) return false;
  // No recorded check makes one due at once, even with a negative clock.
  if (!settings.update_last_check_unix) return true;
  if (now < 0) return false;
  const std::uint64_t last = *settings.update_last_check_unix;
  const auto current = static_cast<std::uint64_t>(now);
  // The last check lies in the future when the clock was set back. Up to one interval ahead is
  // waited out; further ahead, a check is due, or a wrong clock could hold checks off for years.
  // Testing the order first keeps the unsigned subtraction from wrapping.
  if (last > current) return last - current > static_cast<std::uint64_t>(kCheckIntervalSeconds);
  return current - last >= static_cast<std::uint64_t>(kCheckIntervalSeconds);
}

std::uint64_t snooze_end(std::int64_t now, std::uint64_t days) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t start = unix_or_zero(now);
  // Tested by division before multiplying, so a huge `days` gives the largest value instead of
  // wrapping to an early end. One day from 1000 gives 87400.
  if (days > (kMax - start) / 86400) return kMax;
  return start + days * 86400;
}

// Test and set happen under one lock, so of two callers at once only one gets true. The winner
// must see to it that finish or cancel follows, or later calls keep getting false.
bool UpdateCheckSlot::try_begin() {
  std::lock_guard lock(mutex_);
  if (checking_) return false;
  checking_ = true;
  return true;
}

void UpdateCheckSlot::begin() {
  std::lock_guard lock(mutex_);
  checking_ = true;
}

// Ends the check without a result; the previous status and its time stay.
void UpdateCheckSlot::cancel() {
  std::lock_guard lock(mutex_);
  checking_ = false;
}

// Mark and result change under one lock, so a snapshot cannot show a finished check with the
// previous result.
void UpdateCheckSlot::finish(UpdateStatus status, std::int64_t now) {
  std::lock_guard lock(mutex_);
  checking_ = false;
  last_ = std::make_pair(std::move(status), unix_or_zero(now));
}

UpdateCheckSlot::Snapshot UpdateCheckSlot::snapshot() const {
  std::lock_guard lock(mutex_);
  return {last_, checking_};
}

// Each return goes through finish or cancel, which clears the running mark a caller may have set
// with try_begin.
void run_update_check(bool manual, UpdateCheckSlot& slot, const CheckHooks& hooks) {
  const auto own = parse_semver(hooks.own_version);
  if (!own) {
    slot.finish(DevelopmentBuild{}, hooks.now());
    return;
  }
  // The setting stops automatic checks only; a manual one runs regardless.
  if (!manual && !hooks.enabled()) {
    slot.cancel();
    return;
  }
  // Sets the mark for callers that did not claim the slot first; for the others it changes
  // nothing.
  slot.begin();
  auto release = hooks.fetch();
  const std::int64_t now = hooks.now();
  const std::uint64_t finished = unix_or_zero(now);
  if (!release) {
    // A failure records its time as well, so the next automatic check waits a full interval. The
    // tag and page of the last successful check are kept.
    hooks.record([&](UserConfig& settings) { settings.update_last_check_unix = finished; });
    const std::string chain = release.error().chain();
    kLog.warn("update check failed: {}", chain);
    slot.finish(Failed{chain}, now);
    return;
  }
  // Recorded before the comparison, so a release that is not newer also replaces the stored tag
  // and page.
  hooks.record([&](UserConfig& settings) {
    settings.update_last_check_unix = finished;
    settings.update_latest_tag = release->tag;
    settings.update_latest_url = release->url;
  });
  if (release->version <= *own) {
    kLog.info("update check: v{} is the latest release", hooks.own_version);
    slot.finish(UpToDate{}, now);
    return;
  }
  kLog.info("update available: {} (this is v{}) — {}", shown_tag(release->tag), hooks.own_version, release->url);
  // The release is moved away here, so this must stay after the recording and the log line that
  // read it.
  slot.finish(Available{std::move(*release)}, now);
}

void run_update_scheduler(const std::atomic<bool>& shutdown, Clock& clock, const std::function<bool()>& due,
                          const std::function<void()>& check) {
  if (!sleep_unless_stopped(clock, kFirstTurnDelay, kSchedulerStep, shutdown)) return;
  while (true) {
    // The check runs on this thread, so the next wait starts only once it has ended, and shutdown
    // is noticed in the waits.
    if (due()) check();
    if (!sleep_unless_stopped(clock, kTurnInterval, kSchedulerStep, shutdown)) return;
  }
}

}  // namespace corvane::update
