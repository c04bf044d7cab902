// Points this process's per-user folders (HOME, XDG_*, APPDATA, LOCALAPPDATA) into a fresh
// temporary home for the object's life, so code that loads or saves settings in the test
// process never touches the user's real files, and its release check at loopback. The
// previous values come back at the end.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "support/process.hpp"

namespace corvane::test {

class PrivateEnv {
 public:
  PrivateEnv() {
    for (const char* name : kVariables) {
      if (const char* value = std::getenv(name)) saved_[name] = value;
      ::unsetenv(name);
    }
    for (const auto& [name, value] : home_.env()) {
      if (name != "PATH") ::setenv(name.c_str(), value.c_str(), 1);
    }
  }
  ~PrivateEnv() {
    for (const char* name : kVariables) ::unsetenv(name);
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }
  PrivateEnv(const PrivateEnv&) = delete;
  PrivateEnv& operator=(const PrivateEnv&) = delete;

  const TempHome& home() const { return home_; }
  // Where the program keeps config.json in this home.
  std::filesystem::path config_file() const { return home_.root() / "config" / "corvane" / "config.json"; }

 private:
  static constexpr const char* kVariables[] = {"APPDATA",         "LOCALAPPDATA", "XDG_CONFIG_HOME",
                                               "XDG_STATE_HOME",  "XDG_RUNTIME_DIR", "HOME",
                                               "CORVANE_RELEASE_API_BASE", "CORVANE_RELEASE_CA"};
  TempHome home_;
  std::map<std::string, std::string> saved_;
};

}  // namespace corvane::test
