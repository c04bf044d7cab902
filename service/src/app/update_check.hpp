// The daily release check, apart from the controller's threads and locks: what the release
// service's answer says about the latest release, its comparison with this program's own
// version, the update banner's rule, when a check is due, one check's steps and the
// scheduler's rhythm. The HTTPS request itself is release_fetch's.
//
// Unix times here are wall-clock readings in whole seconds since 1970 (negative before).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "app/semver.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "settings/user_config.hpp"

namespace corvane::update {

// The program's own version, compared with the published one.
inline constexpr std::string_view kOwnVersion = CORVANE_VERSION;
// A check is due once this long after the previous one finished.
inline constexpr std::int64_t kCheckIntervalSeconds = 86400;
// The most of a release service answer that is read.
inline constexpr std::size_t kMaxResponseBytes = 1048576;
// The most characters of a tag that are shown or logged.
inline constexpr std::size_t kShownTagChars = 64;

// Where the latest release is asked for, and the web pages that belong to it.
struct ReleaseEndpoint {
  std::string api_host;  // a host name, or an IP literal without brackets
  std::uint16_t api_port = 443;
  std::string owner;
  std::string repo;
  std::string web_page;    // the repository's page, without a trailing "/"
  std::string web_prefix;  // scheme, host and "/": what an address from an answer must start with
  // The test service only: the certificate authorities to trust in place of the system's,
  // and never a proxy on the way.
  std::optional<std::string> ca_file;
  bool loopback = false;

  // "{web_page}/releases/latest", the page shown when an answer gives none that passes.
  std::string latest_page() const { return web_page + "/releases/latest"; }
  // "/repos/{owner}/{repo}/releases/latest".
  std::string api_path() const;
  // "corvane/{own version} (+{web_page})".
  std::string user_agent() const;
};

// One published release as the check reads it and the banner shows it.
struct LatestRelease {
  std::string tag;  // as published, leading "v" included
  std::string url;  // its page (always one that passed the vetting)
  // Read from the answer but never opened or downloaded by this program.
  std::optional<std::string> installer_url;
  SemVer version;  // from the tag
  friend bool operator==(const LatestRelease&, const LatestRelease&) = default;
};

struct UpToDate {
  friend bool operator==(const UpToDate&, const UpToDate&) = default;
};
struct Available {
  LatestRelease release;
  friend bool operator==(const Available&, const Available&) = default;
};
// The program's own version is no semantic version: nothing to compare.
struct DevelopmentBuild {
  friend bool operator==(const DevelopmentBuild&, const DevelopmentBuild&) = default;
};
struct Failed {
  std::string message;  // the error's whole chain
  friend bool operator==(const Failed&, const Failed&) = default;
};
using UpdateStatus = std::variant<UpToDate, Available, DevelopmentBuild, Failed>;

// The release object of a 200 answer. Drafts and prereleases are refused; `url` is the
// answer's "html_url" only when it passes `is_vetted_page`, else the latest-release page;
// the installer is the first asset named exactly "CorvaneSetup.exe". Errors hold no
// control characters.
Result<LatestRelease> parse_latest_release(std::string_view body, const ReleaseEndpoint& endpoint);

// ": {message}" when the body is a JSON object whose "message" is a string (control
// characters escaped, cut at 512 bytes), else "".
std::string api_error_suffix(std::string_view body);

// What an answer with this status and (already size-checked) body means: 200 parsed, the
// rate limit (403, 429), no release (404), any other status.
Result<LatestRelease> release_from_response(long status, std::string_view body, const ReleaseEndpoint& endpoint);

// An address that starts with exactly `prefix` (its trailing "/" included) and holds only
// printable ASCII: no control character, no white space.
bool is_vetted_page(std::string_view url, std::string_view prefix);

// A tag as shown or logged: its first 64 characters.
std::string_view shown_tag(std::string_view tag);

// The banner's rule: the latest tag's version when it is newer than `own`, not snoozed
// (no end, or `now` at or past it) and not the skipped tag.
std::optional<SemVer> should_show_update_banner(const SemVer& own, std::string_view latest_tag,
                                                const std::optional<std::string>& skipped_tag,
                                                std::optional<std::uint64_t> snooze_end, std::int64_t now);

// What the banner shows, from the settings (so it survives a restart): the stored latest
// release when the rule says so, its page vetted again (the file may have been edited) and
// no installer address.
std::optional<LatestRelease> update_banner(const UserConfig& settings, std::string_view own_version,
                                           std::int64_t now, const ReleaseEndpoint& endpoint);

// Whether the scheduler's turn should check: never with `check_for_updates` off or a
// clock before 1970; always without a previous check; else once a day has passed. A stored
// time up to a day ahead counts as just now; further ahead, as due, so that a clock that
// was once set wrong does not stop the checks for as long as it was wrong.
bool update_check_due(const UserConfig& settings, std::int64_t now);

// `now` plus `days` days, in Unix seconds (before 1970 counts as 0; no wrap-around).
std::uint64_t snooze_end(std::int64_t now, std::uint64_t days);

// The outcome of the last check and whether one runs now, behind one mutex.
class UpdateCheckSlot {
 public:
  struct Snapshot {
    std::optional<std::pair<UpdateStatus, std::uint64_t>> last;  // with its finish time
    bool checking = false;
  };
  // A manual request: false while a check runs (nothing to do); otherwise marks one running.
  bool try_begin();
  // An automatic check marks itself running without looking.
  void begin();
  // A check that ends without a result (switched off, or its thread did not start).
  void cancel();
  void finish(UpdateStatus status, std::int64_t now);
  Snapshot snapshot() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::pair<UpdateStatus, std::uint64_t>> last_;
  bool checking_ = false;
};

// What one check needs from its owner; the controller binds these to its settings, the
// HTTPS request and its wall clock. No lock is held while `fetch` runs.
struct CheckHooks {
  std::string_view own_version = kOwnVersion;
  // `check_for_updates`, read under the settings lock.
  std::function<bool()> enabled;
  // Changes the settings under their lock and saves them.
  std::function<void(const std::function<void(UserConfig&)>&)> record;
  std::function<Result<LatestRelease>()> fetch;
  std::function<std::int64_t()> now;
};

// One check (log target corvane::app): stores its result in `slot`, and in the settings
// when the check ran; an automatic one (`manual` false) stops without a trace when the
// setting is off by then.
void run_update_check(bool manual, UpdateCheckSlot& slot, const CheckHooks& hooks);

inline constexpr std::chrono::seconds kFirstTurnDelay{20};
inline constexpr std::chrono::seconds kTurnInterval{3600};
inline constexpr std::chrono::milliseconds kSchedulerStep{250};

// The body of `corvane-update-check`: the first turn 20 s after start, then one an hour
// counted from the end of the previous; a turn runs `check` when `due` says so. Returns
// within a step of `shutdown`.
void run_update_scheduler(const std::atomic<bool>& shutdown, Clock& clock, const std::function<bool()>& due,
                          const std::function<void()>& check);

}  // namespace corvane::update
