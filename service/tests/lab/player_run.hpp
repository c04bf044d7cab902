// The program as a user runs it, beside the real driver host, for the lab tests.
#pragma once

#include <csignal>
#include <chrono>
#include <filesystem>
#include <functional>
#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lab/lab_support.hpp"
#include "support/driver_host_tools.hpp"
#include "support/process.hpp"

namespace corvane::test {

// How the driver host beside the program runs: its extra arguments (--pulse, say), extra
// variables of both (PULSE_SERVER), what to do with it before the program starts, and the
// home both run in (a fresh one unless given: a second run in the same home finds the
// settings of the first).
struct HostSetup {
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::function<bool(HostAdmin&)> before_program;  // false: the run does not start
  std::shared_ptr<TempHome> home;
};

// `corvane --headless --source {source} {args}` (a --player choice, say) beside a driver
// host in the same private home, so that its volume pusher and driver-event consumer reach
// that host. The program reaches cv-prog's avahi-daemon for AirPlay discovery.
class PlayerRun {
 public:
  PlayerRun(const std::string& source, const std::vector<std::string>& args, HostSetup setup = {})
      : home_(setup.home ? setup.home : std::make_shared<TempHome>()), admin_path_(home_->root() / "admin.sock") {
    auto env = home_->env();
    env["DBUS_SYSTEM_BUS_ADDRESS"] = lab_env("DBUS_SYSTEM_BUS_ADDRESS");
    for (const auto& [name, value] : setup.env) env[name] = value;
    std::vector<std::string> host_args{"--admin-socket", admin_path_.string()};
    host_args.insert(host_args.end(), setup.args.begin(), setup.args.end());
    host_.emplace(CORVANE_DRIVER_HOST, host_args, env);
    if (!host_->wait_for_stdout("ready\n", std::chrono::seconds(20))) return;
    admin_.emplace(admin_path_);
    if (!admin_->connected()) return;
    if (setup.before_program && !setup.before_program(*admin_)) return;
    std::vector<std::string> all{"--headless", "--source", source, "--port", "0"};
    all.insert(all.end(), args.begin(), args.end());
    program_.emplace(CORVANE_BINARY, all, env);
    // "stream URL: http://{address}:{port}/stream.raw (web UI off ...", or with --web
    // "web UI: http://{address}:{port}/".
    const bool web = std::ranges::find(args, "--web") != args.end();
    const std::string line = web ? "web UI: http://" : "stream URL: http://";
    if (!program_->wait_for_stderr(web ? line : "/stream.raw (web UI off", std::chrono::seconds(15))) return;
    const std::string& err = program_->err();
    const auto at = err.find(line);
    port_ = static_cast<std::uint16_t>(std::stoi(err.substr(err.find(':', at + line.size()) + 1)));
  }
  ~PlayerRun() {
    if (program_) (void)stop();
    if (admin_) admin_->send("quit");
    if (host_) host_->wait(std::chrono::seconds(20));
  }

  bool started() const { return port_ != 0; }
  const TempHome& home() const { return *home_; }
  std::uint16_t port() const { return port_; }
  test::HostAdmin& host() { return *admin_; }
  std::string diagnostics() const {
    return "host:\n" + (host_ ? host_->out() + host_->err() : "") + "\nprogram:\n" + (program_ ? program_->err() : "");
  }
  // Waits for a log line (reading the program's output all the while, so it never blocks).
  bool logged(const std::string& text, std::chrono::milliseconds within = std::chrono::seconds(20)) {
    return program_->wait_for_stderr(text, within);
  }
  // Keeps reading the program's output for a while.
  void pump(std::chrono::milliseconds span) { (void)program_->wait_for_stderr("\x01 never logged", span); }
  // The SID of the program's subscription, from its log.
  std::string sid() const {
    const std::string& err = program_->err();
    const auto at = err.find("GENA subscribed: sid=");
    if (at == std::string::npos) return "";
    const auto from = at + 21;
    return err.substr(from, err.find(' ', from) - from);
  }
  // Ends the program as Ctrl-C does; its exit code.
  std::optional<int> stop() {
    program_->signal(SIGINT);
    auto code = program_->wait(std::chrono::seconds(15));
    log_ = program_->err();
    program_.reset();
    return code;
  }
  const std::string& log() const { return program_ ? program_->err() : log_; }

 private:
  std::shared_ptr<test::TempHome> home_;
  std::filesystem::path admin_path_;
  std::optional<test::Child> host_;
  std::optional<test::HostAdmin> admin_;
  std::optional<test::Child> program_;
  std::uint16_t port_ = 0;
  std::string log_;
};

}  // namespace corvane::test
