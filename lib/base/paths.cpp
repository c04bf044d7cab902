/*
 * Finds the per-user folders, the program's own folder and executables on PATH. Each folder lookup
 * tries environment variables in a fixed order and takes the first usable one. The data and
 * runtime folders are created on the way, the latter through `ensure_private_dir`, which checks
 * what is really on disk before the path is handed out.
 */
#include "base/paths.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "base/text.hpp"

namespace corvane {
namespace fs = std::filesystem;
namespace {

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  // An empty variable counts as unset, so the next candidate is tried.
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

std::optional<fs::path> xdg_dir(const char* windows_variable, const char* windows_leaf, const char* xdg_variable,
                                const char* home_relative) {
  if (auto base = env(windows_variable)) return fs::path(*base) / windows_leaf;
  if (auto base = env(xdg_variable)) return fs::path(*base) / "corvane";
  // With HOME=/home/u and ".local/state" this gives /home/u/.local/state/corvane.
  if (auto home = env("HOME")) return fs::path(*home) / home_relative / "corvane";
  return std::nullopt;
}

}  // namespace

std::optional<fs::path> app_data_dir() {
  auto dir = xdg_dir("LOCALAPPDATA", "Corvane", "XDG_STATE_HOME", ".local/state");
  if (!dir) return std::nullopt;
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec || !fs::is_directory(*dir, ec)) return std::nullopt;
  return dir;
}

std::optional<fs::path> config_dir() {
  // Unlike `env`, this accepts an empty value and rejects invalid UTF-8, which moves the search on
  // to the next variable.
  auto set = [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
  };
  if (auto base = set("APPDATA")) return fs::path(*base) / "Corvane";
  if (auto base = set("XDG_CONFIG_HOME")) return fs::path(*base) / "corvane";
  if (auto home = set("HOME")) return fs::path(*home) / ".config" / "corvane";
  return std::nullopt;
}

Result<void> ensure_private_dir(const fs::path& dir) {
  std::error_code ec;
  // The error is not checked here: if a parent is missing, the `mkdir` below fails and reports it.
  // Only the last folder is given mode 0700.
  if (dir.has_parent_path()) fs::create_directories(dir.parent_path(), ec);
  // An existing entry is no error yet; the checks below decide whether it can be used.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(errno_error(fmt::format("creating {}", dir.string())));
  }
  struct stat st {};
  // `lstat` does not follow links, so a link to a directory fails the directory test.
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(errno_error(fmt::format("checking {}", dir.string())));
  if (!S_ISDIR(st.st_mode)) return fail("{} is not a directory", dir.string());
  // Any user can create a name under /tmp first, so existence alone does not show whose folder it
  // is.
  if (st.st_uid != ::geteuid()) return fail("{} is owned by another user", dir.string());
  // Mode 0755 leaves 055 under the mask and is tightened; 0700 leaves 0 and needs no call.
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    return std::unexpected(errno_error(fmt::format("making {} private", dir.string())));
  }
  return {};
}

Result<fs::path> runtime_dir() {
  fs::path dir;
  if (auto base = env("XDG_RUNTIME_DIR")) {
    dir = fs::path(*base) / "corvane";
  } else {
    dir = fs::path("/tmp") / fmt::format("corvane-{}", ::geteuid());
  }
  if (auto ok = ensure_private_dir(dir); !ok) return std::unexpected(std::move(ok.error()));
  return dir;
}

std::string find_on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return {};
  std::string_view rest = path;
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const fs::path dir(std::string(rest.substr(0, colon)));
    const fs::path candidate = dir / program;
    struct stat info {};
    // `stat` follows links, so a link to a program counts. The regular-file test rules out
    // directories, whose execute bit means search permission.
    if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate.string();
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return {};
}

Result<fs::path> program_dir() {
  std::error_code ec;
  const fs::path file = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail("finding the program's own file: {}", ec.message());
  return file.parent_path();
}

}  // namespace corvane
