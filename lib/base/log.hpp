// The one process-wide logger.
//
// A line reads "[2025-01-31T08:15:02.250Z INFO  corvane::app] message"; continuation
// lines of a message are indented by four spaces. Each module names its target once:
//
//   namespace { const corvane::log::Target kLog{"corvane::app"}; }
//   kLog.info("latency adjust: {:+} ms", ms);
//
// A record above the most verbose level of any directive costs one relaxed atomic load.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace corvane::log {

enum class Level : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// "off", "error", ... "trace", ignoring case.
std::optional<Level> parse_level(std::string_view text);

// The filter: a global level and target-prefix directives, of which the longest match wins.
struct Filter {
  Level global = Level::Info;
  std::vector<std::pair<std::string, Level>> targets;

  Level level_for(std::string_view target) const;
  Level most_verbose() const;
};

// Reads comma-separated directives ("warn,corvane::ssdp=trace"). Malformed entries are
// skipped. A bare level sets `global`.
Filter parse_filter(std::string_view directives);

// Where lines go: a file descriptor the logger does not own after `init`, or standard error.
struct Config {
  Filter filter;
  int fd = 2;
  bool colour = false;
};

// Installs the logger. Meant to be called once, before other threads exist; a later call
// (tests make several) takes effect safely for records logged from then on.
void init(Config config);

// For the fatal-signal path, where nothing may allocate or lock; each of these is
// async-signal-safe. Whether a record of `level` and `target` would be written:
bool admits(Level level, std::string_view target);
// The destination's descriptor.
int destination_fd();
// Writes "[{timestamp} {LEVEL} {target}] " into `out` (cut at `size`); returns its length.
std::size_t line_prefix(Level level, std::string_view target, char* out, std::size_t size);
// Writes all of `text` to `fd`, retrying after interruptions; failures are dropped.
void write_raw(int fd, std::string_view text);

// Formats one line without writing it (the timestamp is taken now).
std::string format_line(Level level, std::string_view target, std::string_view message);

namespace detail {
extern std::atomic<std::uint8_t> max_level;
bool target_enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message);
}  // namespace detail

inline bool enabled(Level level) {
  return static_cast<std::uint8_t>(level) <= detail::max_level.load(std::memory_order_relaxed);
}

class Target {
 public:
  explicit constexpr Target(std::string_view name) : name_(name) {}
  constexpr std::string_view name() const { return name_; }

  template <class... Args>
  void log(Level level, fmt::format_string<Args...> format, Args&&... args) const {
    if (!enabled(level) || !detail::target_enabled(level, name_)) return;
    detail::write(level, name_, fmt::format(format, std::forward<Args>(args)...));
  }
  template <class... Args>
  void error(fmt::format_string<Args...> f, Args&&... a) const { log(Level::Error, f, std::forward<Args>(a)...); }
  template <class... Args>
  void warn(fmt::format_string<Args...> f, Args&&... a) const { log(Level::Warn, f, std::forward<Args>(a)...); }
  template <class... Args>
  void info(fmt::format_string<Args...> f, Args&&... a) const { log(Level::Info, f, std::forward<Args>(a)...); }
  template <class... Args>
  void debug(fmt::format_string<Args...> f, Args&&... a) const { log(Level::Debug, f, std::forward<Args>(a)...); }
  template <class... Args>
  void trace(fmt::format_string<Args...> f, Args&&... a) const { log(Level::Trace, f, std::forward<Args>(a)...); }

 private:
  std::string_view name_;
};

}  // namespace corvane::log
