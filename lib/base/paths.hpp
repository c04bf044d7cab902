// Per-user folders, and the program's own. On Windows the per-user ones were %LOCALAPPDATA%
// and %APPDATA%; here the same variables are honoured when set, else the XDG base
// directories.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/error.hpp"

namespace corvane {

// The data folder for startup.txt and corvane.log: $LOCALAPPDATA/Corvane when LOCALAPPDATA is
// set and not empty, else $XDG_STATE_HOME/corvane, else ~/.local/state/corvane. Created on
// demand; none when no variable gives a folder or it cannot be created.
std::optional<std::filesystem::path> app_data_dir();

// The folder of config.json: $APPDATA/Corvane, else $XDG_CONFIG_HOME/corvane, else
// $HOME/.config/corvane. A variable counts as set when its value is valid UTF-8; an empty
// value is used as it is (a relative folder). Not created here; none without any of them.
std::optional<std::filesystem::path> config_dir();

// The per-user runtime folder for the instance lock and local sockets:
// $XDG_RUNTIME_DIR/corvane, else /tmp/corvane-{uid}. Created with mode 0700; an existing
// folder must be a real directory owned by the user with no access for others.
Result<std::filesystem::path> runtime_dir();

// Creates `dir` (and missing parents) and makes sure it is a private folder of this user:
// a directory, not a link, owned by the caller, mode 0700.
Result<void> ensure_private_dir(const std::filesystem::path& dir);

// The absolute path of `program` in the first folder of PATH that holds it as an executable
// file, or empty (also without PATH).
std::string find_on_path(const std::string& program);

// The folder of the running program's file (links resolved), where the files it ships with
// sit: /proc/self/exe's folder.
Result<std::filesystem::path> program_dir();

}  // namespace corvane
