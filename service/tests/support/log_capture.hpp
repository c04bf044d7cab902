// Sends the process's log lines to a temporary file for the life of the object, so that a
// test can read exactly what a piece of code logged.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "base/log.hpp"

namespace corvane::test {

class LogCapture {
 public:
  explicit LogCapture(log::Level level = log::Level::Debug) {
    char name[] = "/tmp/corvane-log-capture-XXXXXX";
    fd_ = ::mkstemp(name);
    path_ = name;
    log::Config config;
    config.filter.global = level;
    config.fd = fd_;
    log::init(config);
  }
  ~LogCapture() {
    log::init(log::Config{});
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string text() const {
    std::ifstream in(path_);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
  }
  // Lines holding `needle`.
  int count(const std::string& needle) const {
    std::istringstream lines(text());
    int n = 0;
    for (std::string line; std::getline(lines, line);) n += line.find(needle) != std::string::npos;
    return n;
  }

 private:
  int fd_ = -1;
  std::string path_;
};

}  // namespace corvane::test
