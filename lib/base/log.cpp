#include "base/log.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>
#include <mutex>

namespace corvane::log {
namespace {

struct State {
  Filter filter;
  int fd = 2;
  bool colour = false;
  std::mutex write_mutex;
};

State& state() {
  static State instance;
  return instance;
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

std::string timestamp_now() {
  using namespace std::chrono;
  const auto now = time_point_cast<milliseconds>(system_clock::now());
  const auto ms = now.time_since_epoch().count() % 1000;
  const std::time_t seconds = system_clock::to_time_t(now);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", utc.tm_year + 1900, utc.tm_mon + 1,
                     utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, (ms + 1000) % 1000);
}

std::string build_line(Level level, std::string_view target, std::string_view message, bool colour) {
  std::string line;
  line.reserve(48 + target.size() + message.size());
  line += '[';
  line += timestamp_now();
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
std::atomic<std::uint8_t> max_level{static_cast<std::uint8_t>(Level::Off)};

bool target_enabled(Level level, std::string_view target) {
  return level <= state().filter.level_for(target);
}

void write(Level level, std::string_view target, std::string_view message) {
  State& s = state();
  const std::string line = build_line(level, target, message, s.colour);
  std::lock_guard lock(s.write_mutex);
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = ::write(s.fd, rest.data(), rest.size());
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return;  // a log destination that fails is not reported anywhere
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}
}  // namespace detail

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
    if (target.starts_with(prefix) && (!best || prefix.size() > best_length)) {
      best = level;
      best_length = prefix.size();
    }
  }
  return best.value_or(global);
}

Level Filter::most_verbose() const {
  Level most = global;
  for (const auto& entry : targets) most = std::max(most, entry.second);
  return most;
}

Filter parse_filter(std::string_view directives) {
  Filter filter;
  while (!directives.empty()) {
    const auto comma = directives.find(',');
    const std::string_view item = trim(directives.substr(0, comma));
    directives = comma == std::string_view::npos ? std::string_view{} : directives.substr(comma + 1);
    if (item.empty()) continue;
    const auto equals = item.find('=');
    if (equals == std::string_view::npos) {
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
  State& s = state();
  s.filter = std::move(config.filter);
  s.fd = config.fd;
  s.colour = config.colour;
  detail::max_level.store(static_cast<std::uint8_t>(s.filter.most_verbose()), std::memory_order_relaxed);
}

std::string format_line(Level level, std::string_view target, std::string_view message) {
  return build_line(level, target, message, false);
}

}  // namespace corvane::log
