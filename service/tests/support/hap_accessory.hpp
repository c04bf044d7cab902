// The HomeKit accessory server from the npm registry (hap-nodejs) behind its RTSP adapter
// (tests/peers/hap_accessory), as a receiver that pairs only with a PIN, on loopback. Not
// there until scripts/setup has installed it: `installed()` says so.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>

#include "support/process.hpp"

namespace corvane::test {

class HapAccessory {
 public:
  static bool installed() {
    return std::filesystem::exists(std::filesystem::path(CORVANE_HAP_ACCESSORY_DIR) / "node_modules" / "hap-nodejs");
  }

  // Starts the accessory with this PIN and its storage below `home`; `pin_start_hold` delays
  // the answer to /pair-pin-start. `ready()` is false when it did not come up.
  HapAccessory(const TempHome& home, std::string_view pin,
               std::chrono::milliseconds pin_start_hold = std::chrono::milliseconds(0)) {
    const std::filesystem::path dir = CORVANE_HAP_ACCESSORY_DIR;
    const std::filesystem::path storage = home.root() / "hap";
    std::filesystem::create_directories(storage);
    adapter_ = std::make_unique<Child>("/usr/bin/env",
                                       std::vector<std::string>{"node", (dir / "adapter.js").string(),
                                                                storage.string(), std::string(pin),
                                                                std::to_string(pin_start_hold.count())},
                                       home.env());
    if (!adapter_->wait_for_stdout("\n", std::chrono::seconds(30))) return;
    std::istringstream line(adapter_->out());
    std::string word;
    line >> word >> port_ >> id_ >> ltpk_hex_;
    ready_ = word == "READY";
  }

  bool ready() const { return ready_; }
  std::uint16_t port() const { return port_; }
  const std::string& id() const { return id_; }  // its pairing identifier
  const std::string& ltpk_hex() const { return ltpk_hex_; }
  // Waits until the adapter has printed this line ("PIN START", "VERIFIED").
  bool printed(const std::string& line, std::chrono::milliseconds within) {
    return adapter_->wait_for_stdout("\n" + line + "\n", within);
  }
  std::string output() const { return adapter_->out() + adapter_->err(); }

 private:
  std::unique_ptr<Child> adapter_;
  bool ready_ = false;
  std::uint16_t port_ = 0;
  std::string id_;
  std::string ltpk_hex_;
};

}  // namespace corvane::test
