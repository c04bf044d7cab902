/*
 * Filters log records, formats them and writes them to one descriptor. A record first passes the
 * cheap `max_level` test, then the prefix match in the current settings; `write` then builds the
 * line and sends it out under a mutex. `init` swaps in new settings as a whole, so readers need no
 * lock. The signal-path functions share the timestamp and level helpers, which is why those work
 * on fixed buffers and literals.
 */
#include "base/log.hpp"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <memory>
#include <mutex>

namespace corvane::log {
namespace {

// What `init` sets, published whole: a record reads the current one with one atomic load,
// and a later `init` publishes a new one instead of changing fields that other threads read.
// Replaced ones are kept (a thread may still be reading one), which costs a few bytes per
// `init`, of which a run makes one.
struct Settings {
  Filter filter;
  int fd = 2;
  bool colour = false;
};

const Settings kDefaultSettings;
// Starts at the defaults, so `settings()` has something to return even before `init`.
std::atomic<const Settings*> g_settings{&kDefaultSettings};
// Keeps a line that takes several `::write` calls from mixing with another thread's. Direct
// callers of `write_raw` do not take it.
std::mutex g_write_mutex;

const Settings& settings() { return *g_settings.load(std::memory_order_acquire); }

void publish(std::unique_ptr<Settings> next) {
  static std::mutex mutex;
  // Being on the heap, the list is not destroyed at exit, so threads still logging then can read
  // their settings.
  static auto* kept = new std::vector<std::unique_ptr<Settings>>;  // reachable, never freed
  std::lock_guard lock(mutex);
  // Pairs with the acquire load in `settings()`: a thread that sees the new pointer also sees its
  // filled fields.
  g_settings.store(next.get(), std::memory_order_release);
  kept->push_back(std::move(next));
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

// Level names padded to five characters so that targets line up.
std::string_view level_field(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN ";
    case Level::Info: return "INFO ";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
    case Level::Off: break;
  }
  return "     ";
}

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::Error: return "\x1b[31m";
    case Level::Warn: return "\x1b[33m";
    case Level::Info: return "\x1b[32m";
    case Level::Debug: return "\x1b[34m";
    default: return "\x1b[35m";
  }
}

// Writes `value` as `width` decimal digits, zero-padded.
char* put_digits(char* out, long long value, int width) {
  // Fills from the right, so 7 in width 2 gives "07". Digits beyond `width` are dropped, and
  // `value` must not be negative, or the remainders would not map to digits.
  for (int i = width - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return out + width;
}

// "2025-01-31T08:15:02.250Z" (24 bytes) from the real-time clock. No library time
// conversion: this also runs in the fatal-signal handler.
void timestamp_now(char (&out)[24]) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // Clamping to 1970 keeps every division below on non-negative numbers.
  long long seconds = now.tv_sec < 0 ? 0 : now.tv_sec;
  const long long days = seconds / 86400;
  seconds %= 86400;
  // Civil date from days since 1970-01-01 (Howard Hinnant's civil_from_days).
  const long long z = days + 719468;
  // An era is 400 years, or 146097 days, counted from 1 March of year 0. Starting years in March
  // puts the leap day last, so it does not shift the other months.
  const long long era = z / 146097;
  const long long doe = z - era * 146097;
  const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // `mp` counts months from March (0) to February (11); five months from March span 153 days.
  const long long mp = (5 * doy + 2) / 153;
  const long long day = doy - (153 * mp + 2) / 5 + 1;
  const long long month = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the next calendar year. Day 0 gives z 719468, era 4, doe
  // 135080, yoe 369, doy 306 and mp 10, hence day 1, month 1, year 369 + 1600 + 1 = 1970.
  const long long year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  char* p = put_digits(out, year, 4);
  *p++ = '-';
  p = put_digits(p, month, 2);
  *p++ = '-';
  p = put_digits(p, day, 2);
  *p++ = 'T';
  p = put_digits(p, seconds / 3600, 2);
  *p++ = ':';
  p = put_digits(p, seconds / 60 % 60, 2);
  *p++ = ':';
  p = put_digits(p, seconds % 60, 2);
  *p++ = '.';
  // Truncates: 250,999,999 ns prints as 250.
  p = put_digits(p, now.tv_nsec / 1'000'000, 3);
  *p = 'Z';
}

std::string build_line(Level level, std::string_view target, std::string_view message, bool colour) {
  std::string line;
  // The fixed parts come to 44 bytes with colour, so 48 is enough unless the message has line
  // breaks to indent.
  line.reserve(48 + target.size() + message.size());
  char stamp[24];
  timestamp_now(stamp);
  line += '[';
  line.append(stamp, sizeof stamp);
  line += ' ';
  if (colour) line += level_colour(level);
  line += level_field(level);
  if (colour) line += "\x1b[0m";
  line += ' ';
  line += target;
  line += "] ";
  for (char c : message) {
    line += c;
    if (c == '\n') line += "    ";
  }
  line += '\n';
  return line;
}

}  // namespace

namespace detail {
// Off until `init` raises it, so records from Error to Trace are dropped before then.
std::atomic<std::uint8_t> max_level{static_cast<std::uint8_t>(Level::Off)};

bool target_enabled(Level level, std::string_view target) {
  // A higher number is more verbose: Info (3) passes a Debug (4) filter, while Trace (5) does not.
  return level <= settings().filter.level_for(target);
}

void write(Level level, std::string_view target, std::string_view message) {
  const Settings& s = settings();
  // Formatting stays outside the lock to keep it short. The timestamp is taken here too, so lines
  // of two threads can land slightly out of time order.
  const std::string line = build_line(level, target, message, s.colour);
  std::lock_guard lock(g_write_mutex);
  write_raw(s.fd, line);
}
}  // namespace detail

void write_raw(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    // A return of 0 also ends the loop, which would otherwise spin without progress.
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return;  // a log destination that fails is not reported anywhere
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

int destination_fd() { return settings().fd; }

bool admits(Level level, std::string_view target) { return enabled(level) && detail::target_enabled(level, target); }

std::size_t line_prefix(Level level, std::string_view target, char* out, std::size_t size) {
  char stamp[24];
  timestamp_now(stamp);
  const std::string_view field = level_field(level);
  std::size_t used = 0;
  for (std::string_view piece : {std::string_view("["), std::string_view(stamp, sizeof stamp), std::string_view(" "),
                                 field, std::string_view(" "), target, std::string_view("] ")}) {
    // `used` never exceeds `size`, so the subtraction cannot wrap. A long target is cut, and no
    // terminating zero is written.
    const std::size_t n = std::min(piece.size(), size - used);
    std::copy_n(piece.data(), n, out + used);
    used += n;
  }
  return used;
}

std::optional<Level> parse_level(std::string_view text) {
  const std::string t = lower(trim(text));
  if (t == "off") return Level::Off;
  if (t == "error") return Level::Error;
  if (t == "warn") return Level::Warn;
  if (t == "info") return Level::Info;
  if (t == "debug") return Level::Debug;
  if (t == "trace") return Level::Trace;
  return std::nullopt;
}

Level Filter::level_for(std::string_view target) const {
  std::size_t best_length = 0;
  std::optional<Level> best;
  for (const auto& [prefix, level] : targets) {
    // Matching is by plain characters, so "corvane::ss" also covers "corvane::ssdp". Of equally
    // long matches the first stays. The `!best` test lets an empty prefix match, as its length of
    // 0 is not greater than the initial 0.
    if (target.starts_with(prefix) && (!best || prefix.size() > best_length)) {
      best = level;
      best_length = prefix.size();
    }
  }
  return best.value_or(global);
}

Level Filter::most_verbose() const {
  Level most = global;
  // An upper bound for `max_level`: a directive quieter than `global` cannot lower it, since other
  // targets still use `global`.
  for (const auto& entry : targets) most = std::max(most, entry.second);
  return most;
}

Filter parse_filter(std::string_view directives) {
  Filter filter;
  while (!directives.empty()) {
    const auto comma = directives.find(',');
    const std::string_view item = trim(directives.substr(0, comma));
    // With "warn,corvane::ssdp=trace" the first turn takes "warn" and leaves the rest; without a
    // further comma the rest becomes empty and the loop ends.
    directives = comma == std::string_view::npos ? std::string_view{} : directives.substr(comma + 1);
    if (item.empty()) continue;
    const auto equals = item.find('=');
    if (equals == std::string_view::npos) {
      // The last valid bare level wins.
      if (auto level = parse_level(item)) filter.global = *level;
      continue;
    }
    const std::string_view target = trim(item.substr(0, equals));
    if (auto level = parse_level(item.substr(equals + 1)); level && !target.empty()) {
      filter.targets.emplace_back(std::string(target), *level);
    }
  }
  return filter;
}

void init(Config config) {
  auto next = std::make_unique<Settings>(Settings{std::move(config.filter), config.fd, config.colour});
  // Read before `publish` takes ownership of `next`.
  const auto most_verbose = static_cast<std::uint8_t>(next->filter.most_verbose());
  publish(std::move(next));
  detail::max_level.store(most_verbose, std::memory_order_release);
}

std::string format_line(Level level, std::string_view target, std::string_view message) {
  return build_line(level, target, message, false);
}

}  // namespace corvane::log
