#include "settings/user_config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>
#include <set>
#include <vector>

#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/socket.hpp"
#include "base/text.hpp"
#include "platform/data_protection.hpp"

namespace corvane {
namespace fs = std::filesystem;
namespace {

const log::Target kLog{"corvane::user_config"};
using Json = nlohmann::ordered_json;

// Bounds on what start-up reads. The program's own file is a few kilobytes and three levels
// deep; unknown values may nest further, but a value nested without bound would exhaust the
// stack when it is copied.
constexpr std::size_t kMaxFileBytes = 1 << 20;
constexpr std::size_t kMaxNesting = 64;

// Every named field with its key, in the order the file lists them. Unknown keys are
// written right after `airplay_controller_seed_hex`.
template <class Config, class Visit>
void for_each_field(Config& c, Visit&& visit) {
  visit("last_speaker_id", c.last_speaker_id);
  visit("onboarding_dismissed", c.onboarding_dismissed);
  visit("always_minimise_to_tray", c.always_minimise_to_tray);
  visit("donation_prompt_hidden_until", c.donation_prompt_hidden_until);
  visit("auto_reconnect_on_launch", c.auto_reconnect_on_launch);
  visit("prefer_realtime_airplay", c.prefer_realtime_airplay);
  visit("auto_reconnect_on_drop", c.auto_reconnect_on_drop);
  visit("airplay_mfi_encryption", c.airplay_mfi_encryption);
  visit("airplay_passwords", c.airplay_passwords);
  visit("airplay_pairings", c.airplay_pairings);
  visit("airplay_controller_id", c.airplay_controller_id);
  visit("airplay_controller_seed_hex", c.airplay_controller_seed_hex);
  visit("forward_now_playing", c.forward_now_playing);
  visit("airplay_uncompressed_alac", c.airplay_uncompressed_alac);
  visit("privacy_mode", c.privacy_mode);
  visit("airplay_latency_ms", c.airplay_latency_ms);
  visit("check_for_updates", c.check_for_updates);
  visit("update_last_check_unix", c.update_last_check_unix);
  visit("update_latest_tag", c.update_latest_tag);
  visit("update_latest_url", c.update_latest_url);
  visit("update_skipped_tag", c.update_skipped_tag);
  visit("update_banner_hidden_until", c.update_banner_hidden_until);
}
constexpr std::string_view kKeyBeforeUnknown = "airplay_controller_seed_hex";

constexpr std::array<std::string_view, 4> kPairingMembers = {"controller_id", "controller_seed_hex", "accessory_id",
                                                             "accessory_ltpk_hex"};

bool is_named_key(std::string_view key) {
  static const UserConfig names;
  bool found = false;
  for_each_field(names, [&](std::string_view name, const auto&) { found |= name == key; });
  return found;
}

// Every stored secret; `visit(std::string&)` returns false to drop the entry holding it (a
// pairing without its seed goes as a whole).
template <class Visit>
void for_each_secret(UserConfig& config, Visit&& visit) {
  for (auto it = config.airplay_passwords.begin(); it != config.airplay_passwords.end();) {
    it = visit(it->second) ? std::next(it) : config.airplay_passwords.erase(it);
  }
  for (auto it = config.airplay_pairings.begin(); it != config.airplay_pairings.end();) {
    it = visit(it->second.controller_seed_hex) ? std::next(it) : config.airplay_pairings.erase(it);
  }
  if (config.airplay_controller_seed_hex && !visit(*config.airplay_controller_seed_hex)) {
    config.airplay_controller_seed_hex.reset();
  }
}

std::string os_error(int error_number) { return std::strerror(error_number); }

// ---- reading ---------------------------------------------------------------------------

// Line and column of a byte offset, for parse errors. The offending text itself is never
// quoted: it may be part of a secret.
std::string position_of(std::string_view text, std::size_t byte) {
  std::size_t line = 1;
  std::size_t column = 1;
  for (std::size_t i = 0; i + 1 < byte && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return fmt::format("line {} column {}", line, column);
}

// One JSON value, strictly: a named key given twice (or a member of a stored pairing given
// twice) is an error, as is anything after the value.
Result<Json> parse_json(std::string_view text) {
  struct Frame {
    bool object = false;
    std::string key;
    std::set<std::string> seen;
  };
  struct TooDeep {};
  std::vector<Frame> frames;
  std::optional<std::string> duplicate;
  auto watch = [&](int /*depth*/, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
      case Json::parse_event_t::array_start:
        if (frames.size() == kMaxNesting) throw TooDeep{};
        frames.push_back({event == Json::parse_event_t::object_start, {}, {}});
        break;
      case Json::parse_event_t::object_end:
      case Json::parse_event_t::array_end: frames.pop_back(); break;
      case Json::parse_event_t::key: {
        std::string key = parsed.get<std::string>();
        const bool top = frames.size() == 1 && is_named_key(key);
        const bool pairing = frames.size() == 3 && frames[0].key == "airplay_pairings" && frames[1].object;
        if ((top || pairing) && !frames.back().seen.insert(key).second && !duplicate) duplicate = key;
        frames.back().key = std::move(key);
        break;
      }
      case Json::parse_event_t::value: break;
    }
    return true;
  };
  try {
    Json root = Json::parse(text.begin(), text.end(), watch);
    if (duplicate) return fail("duplicate field {}", debug_quote(*duplicate));
    return root;
  } catch (const TooDeep&) {
    return fail("nested deeper than {} levels", kMaxNesting);
  } catch (const Json::parse_error& e) {
    const std::string_view what = e.what();
    const char* kind = what.find("unexpected end of input") != std::string_view::npos ? "unexpected end of input"
                       : what.find("expected end of input") != std::string_view::npos ? "trailing characters"
                                                                                       : "syntax error";
    return fail("{} at {}", kind, position_of(text, e.byte));
  }
}

// One field from its JSON value; wrong types and out-of-range numbers are errors.
Result<void> read_value(const Json& value, std::string_view key, bool& out) {
  if (!value.is_boolean()) return fail("invalid type for {}: expected a boolean", key);
  out = value.get<bool>();
  return {};
}

Result<void> read_value(const Json& value, std::string_view key, std::string& out) {
  if (!value.is_string()) return fail("invalid type for {}: expected a string", key);
  out = value.get<std::string>();
  return {};
}

// Integers only: a negative, fractional or exponent number is not one.
Result<void> read_unsigned(const Json& value, std::string_view key, std::uint64_t max, std::uint64_t& out) {
  if (!value.is_number_unsigned()) return fail("invalid type for {}: expected an unsigned integer", key);
  out = value.get<std::uint64_t>();
  if (out > max) return fail("{} is out of range", key);
  return {};
}

Result<void> read_value(const Json& value, std::string_view key, std::uint64_t& out) {
  return read_unsigned(value, key, std::numeric_limits<std::uint64_t>::max(), out);
}

Result<void> read_value(const Json& value, std::string_view key, std::uint32_t& out) {
  std::uint64_t wide = 0;
  auto read = read_unsigned(value, key, std::numeric_limits<std::uint32_t>::max(), wide);
  out = static_cast<std::uint32_t>(wide);
  return read;
}

Result<void> read_value(const Json& value, std::string_view key, PairingCredentials& out) {
  if (!value.is_object()) return fail("invalid type for {}: expected an object", key);
  std::string* members[] = {&out.controller_id, &out.controller_seed_hex, &out.accessory_id, &out.accessory_ltpk_hex};
  for (std::size_t i = 0; i < kPairingMembers.size(); ++i) {
    const auto it = value.find(std::string(kPairingMembers[i]));
    if (it == value.end()) return fail("{}: missing field {}", key, kPairingMembers[i]);
    if (auto read = read_value(*it, fmt::format("{}.{}", key, kPairingMembers[i]), *members[i]); !read) return read;
  }
  return {};
}

template <class T>
Result<void> read_value(const Json& value, std::string_view key, std::optional<T>& out) {
  if (value.is_null()) {
    out.reset();
    return {};
  }
  return read_value(value, key, out.emplace());
}

template <class T>
Result<void> read_value(const Json& value, std::string_view key, std::map<std::string, T>& out) {
  if (!value.is_object()) return fail("invalid type for {}: expected an object", key);
  out.clear();
  for (const auto& [entry_key, entry] : value.items()) {
    auto read = read_value(entry, fmt::format("{}[{}]", key, debug_quote(entry_key)), out[entry_key]);
    if (!read) return read;
  }
  return {};
}

Result<UserConfig> from_json(const Json& root) {
  if (!root.is_object()) return fail("expected a JSON object");
  UserConfig config;
  for (const auto& [key, value] : root.items()) {
    bool named = false;
    Result<void> read;
    for_each_field(config, [&](std::string_view name, auto& field) {
      if (named || name != key) return;
      named = true;
      read = read_value(value, name, field);
    });
    if (!read) return std::unexpected(std::move(read.error()));
    if (!named) config.extra[key] = value;
  }
  return config;
}

Result<SecretKey> user_key(bool create) {
  auto file = user_key_file();
  if (!file) return fail("no data directory for the key file");
  return create ? SecretKey::open_or_create(*file) : SecretKey::open(*file);
}

// Opens every sealed secret in place. One that does not open (sealed by another user or
// on another machine, or the key file is gone) is dropped, so the user can enter the
// password or pair again; a pairing without its seed is of no use and goes as a whole.
void unseal_secrets(UserConfig& config, const fs::path& path) {
  std::optional<Result<SecretKey>> key;
  std::size_t lost = 0;
  std::string why;
  // True when the value is usable (plain or opened).
  auto open = [&](std::string& value) {
    if (!is_sealed(value)) return true;
    if (!key) key.emplace(user_key(false));
    auto opened = *key ? (*key)->unseal(value) : Result<std::string>(std::unexpected((*key).error()));
    if (!opened) {
      ++lost;
      if (why.empty()) why = opened.error().message();
      return false;
    }
    value = std::move(*opened);
    return true;
  };
  for_each_secret(config, open);
  if (lost > 0) {
    kLog.warn("user_config: {} stored secret(s) in {} could not be unsealed ({}); treating them as absent", lost,
              path.string(), why);
  }
}

// ---- writing ---------------------------------------------------------------------------

bool has_secrets(const UserConfig& config) {
  return !config.airplay_passwords.empty() || !config.airplay_pairings.empty() ||
         config.airplay_controller_seed_hex.has_value();
}

Json to_json(bool value) { return value; }
Json to_json(const std::string& value) { return value; }
Json to_json(std::uint64_t value) { return value; }
Json to_json(std::uint32_t value) { return value; }

Json to_json(const PairingCredentials& pairing) {
  Json out = Json::object();
  out["controller_id"] = pairing.controller_id;
  out["controller_seed_hex"] = pairing.controller_seed_hex;
  out["accessory_id"] = pairing.accessory_id;
  out["accessory_ltpk_hex"] = pairing.accessory_ltpk_hex;
  return out;
}

template <class T>
Json to_json(const std::optional<T>& value) {
  return value ? to_json(*value) : Json(nullptr);
}

template <class T>
Json to_json(const std::map<std::string, T>& map) {
  Json out = Json::object();
  for (const auto& [key, value] : map) out[key] = to_json(value);
  return out;
}

// The file's text, every secret sealed with `key` (which may be null when there is none).
Result<std::string> serialize(const UserConfig& config, const SecretKey* key) {
  UserConfig sealed = config;
  std::optional<Error> failure;
  for_each_secret(sealed, [&](std::string& secret) {
    if (failure) return true;
    auto done = key ? key->seal(secret) : Result<std::string>(fail("no key to seal secrets with"));
    if (done) secret = std::move(*done);
    else failure = std::move(done.error());
    return true;
  });
  if (failure) return std::unexpected(std::move(*failure));

  Json root = Json::object();
  for_each_field(sealed, [&](std::string_view name, const auto& field) {
    root[std::string(name)] = to_json(field);
    if (name != kKeyBeforeUnknown) return;
    for (const auto& [unknown, value] : sealed.extra) {
      if (!is_named_key(unknown)) root[unknown] = value;  // a named key can never be an unknown one
    }
  });
  try {
    return root.dump(2);
  } catch (const Json::exception& e) {
    return fail("{}", e.what());  // names the bad byte's position only
  }
}

// Creates the folder and its missing parents, private to the user (0700); an existing
// folder of ours that others can enter is closed.
Result<void> make_private_folder(const fs::path& dir) {
  fs::path prefix;
  for (const auto& part : dir) {
    prefix /= part;
    if (part == prefix.root_path() || part.empty()) continue;
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return fail("{}", os_error(errno));
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return fail("{}", os_error(errno));
  if (!S_ISDIR(st.st_mode)) return fail("{}", os_error(ENOTDIR));
  if (st.st_uid == ::geteuid() && (st.st_mode & 077) != 0) (void)::chmod(dir.c_str(), st.st_mode & 0700);
  return {};
}

Result<void> write_file(int fd, std::string_view text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("{}", os_error(errno));
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return fail("{}", os_error(errno));
  return {};
}

enum class ReadStatus { Ok, Missing, Failed, TooLarge };

// Reads a regular file of at most kMaxFileBytes (a symbolic link is followed to one). A
// FIFO or a device is refused without reading: one would block start-up, the other (such as
// /dev/zero) never end.
ReadStatus read_whole_file(const fs::path& path, std::string& text, std::string& failure) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) {
    if (errno == ENOENT) return ReadStatus::Missing;
    failure = os_error(errno);
    return ReadStatus::Failed;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    failure = os_error(errno);
    return ReadStatus::Failed;
  }
  if (S_ISDIR(st.st_mode)) {
    failure = os_error(EISDIR);
    return ReadStatus::Failed;
  }
  if (!S_ISREG(st.st_mode)) {
    failure = "not a regular file";
    return ReadStatus::Failed;
  }
  char buffer[65536];
  for (;;) {
    // One byte beyond the bound tells a file that is too large (or still growing).
    const std::size_t want = std::min(sizeof buffer, kMaxFileBytes + 1 - text.size());
    const ssize_t n = ::read(fd.get(), buffer, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failure = os_error(errno);
      return ReadStatus::Failed;
    }
    if (n == 0) return ReadStatus::Ok;
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > kMaxFileBytes) {
      failure = fmt::format("larger than {} MiB", kMaxFileBytes >> 20);
      return ReadStatus::TooLarge;
    }
  }
}

// Renames `from` to `to` unless `to` exists. Falls back to a hard link where the file system
// has no such rename.
int rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  if (::link(from.c_str(), to.c_str()) != 0) return -1;
  return ::unlink(from.c_str());
}

void move_aside(const fs::path& path, const std::string& failure) {
  using namespace std::chrono;
  const auto since_epoch = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
  const std::string name = path.has_filename() ? path.filename().string() : "config.json";
  const std::string base = fmt::format("{}.corrupt-{}", name, since_epoch < 0 ? 0 : since_epoch);
  // A copy moved aside earlier in the same second is kept: this one takes the next number.
  fs::path aside = path.parent_path() / base;
  int moved = rename_no_replace(path, aside);
  for (int n = 2; moved != 0 && errno == EEXIST && n <= 100; ++n) {
    aside = path.parent_path() / fmt::format("{}-{}", base, n);
    moved = rename_no_replace(path, aside);
  }
  if (moved == 0) {
    kLog.error("user_config: {} is not valid JSON ({}); moved it to {} and starting with defaults", path.string(),
               failure, aside.string());
  } else {
    kLog.error(
        "user_config: {} is not valid JSON ({}) and could not be moved aside ({}); starting with defaults — the "
        "next save will overwrite it",
        path.string(), failure, os_error(errno));
  }
}

}  // namespace

std::optional<fs::path> config_path() {
  auto dir = config_dir();
  if (!dir) return std::nullopt;
  return *dir / "config.json";
}

UserConfig UserConfig::load() {
  auto path = config_path();
  if (!path) return {};
  return load_from(*path);
}

UserConfig UserConfig::load_from(const fs::path& path) {
  std::string text;
  std::string failure;
  switch (read_whole_file(path, text, failure)) {
    case ReadStatus::Missing: return {};
    case ReadStatus::Failed:
      kLog.warn("user_config: can't read {}: {} — using defaults (file left as is)", path.string(), failure);
      return {};
    case ReadStatus::TooLarge:
      move_aside(path, failure);
      return {};
    case ReadStatus::Ok: break;
  }
  // Text that is not UTF-8 is as broken as text that does not parse: moved aside, so that
  // the next save does not silently destroy it.
  Result<UserConfig> config = fail("not valid UTF-8");
  if (is_valid_utf8(text)) {
    auto json = parse_json(text);
    config = json ? from_json(*json) : std::unexpected(std::move(json.error()));
  }
  if (!config) {
    move_aside(path, config.error().message());
    return {};
  }
  unseal_secrets(*config, path);
  return std::move(*config);
}

void UserConfig::save(const fs::path& path) const {
  const fs::path dir = path.parent_path();
  if (dir.empty()) return;
  if (auto made = make_private_folder(dir); !made) {
    kLog.warn("user_config: mkdir {}: {}", dir.string(), made.error());
    return;
  }
  std::optional<Result<SecretKey>> key;
  if (has_secrets(*this)) {
    key.emplace(user_key(true));
    if (!*key) {
      kLog.warn("user_config: serialize: {}", fmt::format("{:#}", (*key).error()));
      return;
    }
  }
  auto text = serialize(*this, key ? &**key : nullptr);
  if (!text) {
    kLog.warn("user_config: serialize: {}", text.error());
    return;
  }

  // A unique temporary file per save: two copies saving at once never write into one file,
  // and a power cut leaves either the old file or the new one, both complete.
  std::string temp = (dir / (path.filename().string() + ".tmp-XXXXXX")).string();
  UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (!fd) {
    kLog.warn("user_config: write {}: {}", temp, os_error(errno));
    return;
  }
  if (auto written = write_file(fd.get(), *text); !written) {
    kLog.warn("user_config: write {}: {}", temp, written.error());
    fd.reset();
    ::unlink(temp.c_str());
    return;
  }
  fd.reset();
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    kLog.warn("user_config: replace {}: {}", path.string(), os_error(errno));
    ::unlink(temp.c_str());
    return;
  }
  if (UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); !dir_fd || ::fsync(dir_fd.get()) != 0) {
    kLog.debug("user_config: sync {}: {}", dir.string(), os_error(errno));
  }
}

}  // namespace corvane
