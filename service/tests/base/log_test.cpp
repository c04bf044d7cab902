/*
 * Tests logging from the directive text to the bytes written. A filter is parsed into a global
 * level and levels per target prefix, a record is formatted with its UTC time, level and target,
 * and the logger writes what passes the filter to a configured descriptor. That configuration is
 * shared by the whole process, so the test that changes it joins its threads and restores the
 * default before it closes the file.
 */
#include "base/log.hpp"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <ctime>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

namespace corvane::log {
namespace {

// The longest matching prefix decides, whatever the order of the directives; the global level
// applies only when no prefix matches. Spaces, the case of a level and empty entries do no harm,
// and an entry with no target or an unknown level is ignored.
TEST(LogFilter, LevelsAndLongestPrefix) {
  struct Case {
    const char* directives;
    Level global_from_cli;  // --log-level replaces a bare level of the variable
    const char* target;
    Level want;
  };
  const Case cases[] = {
      {"", Level::Info, "corvane::app", Level::Info},
      {"corvane::ssdp=trace,error", Level::Warn, "corvane::ssdp", Level::Trace},
      {"corvane::ssdp=trace,error", Level::Warn, "corvane::app", Level::Warn},
      {"corvane=debug,corvane::airplay=error", Level::Info, "corvane::airplay::session", Level::Error},
      {"corvane=debug,corvane::airplay=error", Level::Info, "corvane::app", Level::Debug},
      {"corvane::airplay=error,corvane=debug", Level::Info, "corvane::airplay", Level::Error},
      {" corvane::gena = TRACE ,, =debug,bogus=loud", Level::Info, "corvane::gena", Level::Trace},
      {"corvane::gena=trace", Level::Off, "corvane::upnp", Level::Off},
  };
  for (const auto& c : cases) {
    Filter filter = parse_filter(c.directives);
    // Set after parsing, so it replaces a bare level in the text: in the second row "error" gives
    // way to Warn for corvane::app.
    filter.global = c.global_from_cli;
    EXPECT_EQ(filter.level_for(c.target), c.want) << c.directives << " / " << c.target;
  }
  // The highest level found in any directive or the global one, here Trace although the global
  // level is Warn.
  EXPECT_EQ(parse_filter("corvane::ssdp=trace,warn").most_verbose(), Level::Trace);
}

TEST(LogFilter, LevelNamesIgnoreCase) {
  EXPECT_EQ(parse_level("DEBUG"), Level::Debug);
  EXPECT_EQ(parse_level("Off"), Level::Off);
  EXPECT_EQ(parse_level("verbose"), std::nullopt);
}

// Level names are padded to five characters so that targets line up. Further lines of a message
// are indented by four spaces, which sets them apart from the start of a new record.
TEST(LogLine, ExactFormatWithIndentedContinuation) {
  const std::regex line(
      R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z WARN  corvane::app\] first\n    second\n    third\n)");
  EXPECT_TRUE(std::regex_match(format_line(Level::Warn, "corvane::app", "first\nsecond\nthird"), line));
  EXPECT_TRUE(format_line(Level::Error, "corvane", "x").find(" ERROR corvane] x\n") != std::string::npos);
  EXPECT_TRUE(format_line(Level::Info, "corvane", "x").find(" INFO  corvane] x\n") != std::string::npos);
  EXPECT_TRUE(format_line(Level::Trace, "corvane", "x").find(" TRACE corvane] x\n") != std::string::npos);
}

// The timestamp is the UTC time of the record, as the C library's own conversion gives it.
// The reference reads the same fine clock: time() reads the coarse one, which may still show
// the previous second for a few milliseconds after the fine clock has moved on.
TEST(LogLine, TimestampIsTheCurrentUtcTime) {
  auto utc_text = [] {
    timespec fine{};
    ::clock_gettime(CLOCK_REALTIME, &fine);
    const std::time_t now = fine.tv_sec;
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    return std::string(text);
  };
  const std::string before = utc_text();
  // Skips the opening bracket and takes the 19 characters up to the seconds, leaving out the
  // milliseconds.
  const std::string stamp = format_line(Level::Info, "corvane", "x").substr(1, 19);
  const std::string after = utc_text();
  // A second may pass between the readings, so the stamp may equal either one.
  EXPECT_TRUE(stamp == before || stamp == after) << stamp << " " << before << " " << after;
}

TEST(Logger, FiltersAndNeverInterleavesLines) {
  char path[] = "/tmp/corvane-log-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  Config config;
  config.filter = parse_filter("corvane::noisy=trace");
  config.filter.global = Level::Warn;
  config.fd = fd;
  init(config);

  const Target noisy{"corvane::noisy"};
  const Target quiet{"corvane::quiet"};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop goes on changing it; the two targets are shared by
    // reference and outlive the threads.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        noisy.trace("thread {} line {} {}", t, i, std::string(200, 'x'));
        quiet.info("dropped {}", i);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Must follow the joins, or late records would miss the file, and precede the close, or the
  // logger would hold a closed descriptor.
  init(Config{});  // back to standard error for other tests
  ::close(fd);

  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ::unlink(path);
  // Each record must fill its line exactly, so two writes mixed together fail the match.
  const std::regex whole(R"(\[[^ ]+Z TRACE corvane::noisy\] thread \d line \d+ x{200})");
  std::istringstream lines(text);
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    ASSERT_TRUE(std::regex_match(line, whole)) << line;
  }
  // 1600 lines means that no trace record was lost and that none of the info records passed the
  // Warn level.
  EXPECT_EQ(count, 8 * 200);
}

}  // namespace
}  // namespace corvane::log
