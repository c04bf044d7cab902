// The settings file: defaults, strict parsing, the corrupt-file rename, unknown keys, the
// exact written form, sealed secrets, failed saves and saves that are interrupted or race.
#include "settings/user_config.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/data_protection.hpp"
#include "support/log_capture.hpp"
#include "support/private_env.hpp"
#include "support/process.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Works on raw bytes, so a comparison sees every line break as it was written. A file that can't
// be opened gives an empty string, which is why tests check existence separately where it matters.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const fs::path& path, std::string_view text) {
  // Truncation drops whatever the path held before, so a loop can reuse one path without a longer
  // earlier text leaving its tail behind. The parent folder must already exist.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Files in `dir` whose names start with `prefix`.
std::vector<fs::path> files_starting(const fs::path& dir, const std::string& prefix) {
  std::vector<fs::path> found;
  // The iterator throws if `dir` is missing and yields entries in no set order, so callers may
  // index the result only after checking that it holds exactly one entry.
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename().string().starts_with(prefix)) found.push_back(entry.path());
  }
  return found;
}

unsigned mode_of(const fs::path& path) {
  // Zeroed first, so a failed stat yields mode 0, which matches none of the modes the tests
  // expect. The mask drops the file-type and set-id bits and leaves only the rwx permissions.
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

// Every per-user folder points into a fresh temporary home for the test's life.
class Settings : public ::testing::Test {
 protected:
  // Creates the configuration folder up front so that tests can put a file at `path_` directly.
  // Tests about creating the folder have to remove it again themselves.
  void SetUp() override {
    dir_ = path_.parent_path();
    fs::create_directories(dir_);
  }

  // Must stay the first member: `home_` and `path_` are initialised from it, and members are built
  // in declaration order. `path_` is fixed at that point, so a test that later changes environment
  // variables still uses the same file.
  test::PrivateEnv env_;
  const test::TempHome& home_ = env_.home();
  fs::path path_ = env_.config_file();
  fs::path dir_;
};

// Compared byte for byte with a first save, so key order and spacing count. Unset optional values
// are written as null rather than left out. A new setting needs its line here, at the position
// where the save writes it.
const char* const kDefaultText = R"({
  "last_speaker_id": null,
  "onboarding_dismissed": false,
  "always_minimise_to_tray": false,
  "donation_prompt_hidden_until": null,
  "auto_reconnect_on_launch": true,
  "prefer_realtime_airplay": false,
  "auto_reconnect_on_drop": true,
  "airplay_mfi_encryption": false,
  "airplay_passwords": {},
  "airplay_pairings": {},
  "airplay_controller_id": null,
  "airplay_controller_seed_hex": null,
  "forward_now_playing": false,
  "airplay_uncompressed_alac": false,
  "privacy_mode": false,
  "airplay_latency_ms": 2000,
  "check_for_updates": true,
  "update_last_check_unix": null,
  "update_latest_tag": null,
  "update_latest_url": null,
  "update_skipped_tag": null,
  "update_banner_hidden_until": null
})";

TEST_F(Settings, MissingFileGivesDefaultsSilentlyAndFirstSaveWritesEveryKey) {
  // One capture spans both the load and the save, so the last check in this test proves that
  // neither step logged anything.
  test::LogCapture log;
  const UserConfig config = UserConfig::load_from(path_);
  EXPECT_EQ(config, UserConfig{});
  EXPECT_TRUE(config.auto_reconnect_on_launch && config.auto_reconnect_on_drop && config.check_for_updates);
  EXPECT_EQ(config.airplay_latency_ms, 2000u);
  EXPECT_EQ(log.text(), "");
  // Loading must not create the file; only a save does.
  EXPECT_FALSE(fs::exists(path_));

  fs::remove_all(dir_);  // the save creates the folder
  config.save(path_);
  EXPECT_EQ(read_file(path_), kDefaultText);  // two-space indent, no final line break
  EXPECT_EQ(mode_of(path_), 0600u);
  EXPECT_EQ(mode_of(dir_), 0700u);
  // Temporary files share the settings file's name plus ".tmp", so an empty list shows that the
  // save left none behind.
  EXPECT_TRUE(files_starting(dir_, "config.json.tmp").empty());
  EXPECT_EQ(log.text(), "");
}

TEST_F(Settings, InvalidFilesAreMovedAsideWithOneErrorLine) {
  struct Case {
    const char* name;
    std::string text;
  };
  // Each text must be rejected as a whole, even when only one member is wrong. Numbers are judged
  // by how they are written: 2000.0 and 2e3 are whole values but still count as floats. 4294967296
  // is 2^32, one more than 32 bits hold. In "65 levels" the 64 arrays sit inside the file's
  // object, one level beyond the deepest accepted nesting. The last text is 1048576 letters plus
  // 14 characters of JSON around them, so just over the size limit.
  const Case cases[] = {
      {"empty", ""},
      {"array", "[]"},
      {"boolean as text", R"({"privacy_mode": "yes"})"},
      {"trailing text", R"({"privacy_mode": true} x)"},
      {"second object", "{}{}"},
      {"duplicate named key", R"({"privacy_mode": true, "privacy_mode": false})"},
      {"null boolean", R"({"privacy_mode": null})"},
      {"null latency", R"({"airplay_latency_ms": null})"},
      {"null map", R"({"airplay_passwords": null})"},
      {"negative", R"({"airplay_latency_ms": -1})"},
      {"fraction", R"({"airplay_latency_ms": 1.5})"},
      {"whole float", R"({"airplay_latency_ms": 2000.0})"},
      {"exponent", R"({"airplay_latency_ms": 2e3})"},
      {"latency too big", R"({"airplay_latency_ms": 4294967296})"},
      {"negative time", R"({"update_last_check_unix": -5})"},
      {"password not text", R"({"airplay_passwords": {"airplay:A": 5}})"},
      {"pairing missing a member",
       R"({"airplay_pairings": {"airplay:A": {"controller_id": "c", "controller_seed_hex": "s", "accessory_id": "a"}}})"},
      {"pairing member twice",
       R"({"airplay_pairings": {"airplay:A": {"controller_id": "c", "controller_id": "d", "controller_seed_hex": "s",
           "accessory_id": "a", "accessory_ltpk_hex": "k"}}})"},
      {"not UTF-8", "{\"last_speaker_id\": \"\xff\xfe\"}"},
      {"unterminated", R"({"privacy_mode": tr)"},
      // An unknown key nested without bound once overflowed the stack while it was copied.
      {"nested too deep", "{\"future\": " + std::string(60000, '[') + std::string(60000, ']') + "}"},
      {"65 levels", "{\"future\": " + std::string(64, '[') + std::string(64, ']') + "}"},
      {"over 1 MiB", "{\"future\": \"" + std::string(1 << 20, 'x') + "\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts every case from an empty folder; a copy moved aside by the previous case would break
    // the count of exactly one below.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    write_file(path_, c.text);
    test::LogCapture log;
    // Taken before the load so that the time in the new file name can be compared with it.
    const auto before = std::chrono::system_clock::now();
    EXPECT_EQ(UserConfig::load_from(path_), UserConfig{});
    EXPECT_FALSE(fs::exists(path_));
    const auto aside = files_starting(dir_, "config.json.corrupt-");
    // Stops the test here on a wrong count, because the following lines index the first entry.
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(read_file(aside[0]), c.text);  // nothing lost
    // The rest of the name is the Unix time in seconds: "config.json.corrupt-1700000000" gives
    // 1700000000. The tolerance of 5 leaves room for a slow machine.
    const long seconds = std::stol(aside[0].filename().string().substr(std::string("config.json.corrupt-").size()));
    EXPECT_NEAR(seconds, std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count(), 5);
    // Matches only up to the opening bracket, so the parser's own wording of the reason may change
    // freely.
    EXPECT_EQ(log.count("ERROR corvane::user_config] user_config: " + path_.string() + " is not valid JSON ("), 1)
        << log.text();
    EXPECT_EQ(log.count("; moved it to " + aside[0].string() + " and starting with defaults"), 1) << log.text();
  }
}

// A FIFO would block start-up and a device such as /dev/zero would never end: neither is
// read, and both are left where they are.
TEST_F(Settings, FilesThatAreNotRegularAreRefusedWithoutReading) {
  {
    // Nothing ever opens the other end, so a load that opened this FIFO for a plain blocking read
    // would hang the test instead of failing it.
    ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
    test::LogCapture log;
    EXPECT_EQ(UserConfig::load_from(path_), UserConfig{});
    EXPECT_EQ(log.count("WARN  corvane::user_config] user_config: can't read " + path_.string() +
                        ": not a regular file — using defaults (file left as is)"),
              1)
        << log.text();
    EXPECT_TRUE(fs::is_fifo(path_));
    // Frees the name for the next block, since creating a symlink throws when the path already
    // exists.
    fs::remove(path_);
  }
  {
    fs::create_symlink("/dev/zero", path_);
    test::LogCapture log;
    EXPECT_EQ(UserConfig::load_from(path_), UserConfig{});
    EXPECT_EQ(log.count("user_config: can't read " + path_.string() + ": not a regular file"), 1) << log.text();
    // Examines the link itself rather than its target, so it proves the link was neither moved nor
    // replaced.
    EXPECT_TRUE(fs::is_symlink(path_));
    fs::remove(path_);
  }
  {  // A link to a regular file is followed as before.
    write_file(dir_ / "real.json", R"({"privacy_mode": true})");
    fs::create_symlink(dir_ / "real.json", path_);
    EXPECT_TRUE(UserConfig::load_from(path_).privacy_mode);
  }
}

// Copies moved aside earlier (in this second or the ones around it) are never replaced.
TEST_F(Settings, AnEarlierMovedAsideCopyIsKept) {
  // The load picks a name from the current second, which the test can't know in advance. Occupying
  // now-1 to now+5, seven names, makes a collision certain as long as the load happens within
  // about five seconds.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  std::vector<fs::path> earlier;
  for (long second = now - 1; second <= now + 5; ++second) {
    earlier.push_back(dir_ / ("config.json.corrupt-" + std::to_string(second)));
    write_file(earlier.back(), "earlier " + std::to_string(second));
  }
  write_file(path_, "[]");
  test::LogCapture log;
  EXPECT_EQ(UserConfig::load_from(path_), UserConfig{});
  for (const auto& file : earlier) {
    EXPECT_EQ(read_file(file), "earlier " + file.filename().string().substr(std::string("config.json.corrupt-").size()));
  }
  const auto aside = files_starting(dir_, "config.json.corrupt-");
  // Seven earlier copies plus the new one make eight. A replaced copy would leave the count at
  // seven.
  ASSERT_EQ(aside.size(), earlier.size() + 1);
  EXPECT_EQ(log.count("; moved it to "), 1) << log.text();
  bool found = false;
  // Directory order is unspecified and the new copy's name isn't predicted, so it is recognised by
  // its content.
  for (const auto& file : aside) found |= read_file(file) == "[]";
  EXPECT_TRUE(found);
}

TEST_F(Settings, ValidFilesLoadAndAreLeftAlone) {
  struct Case {
    const char* name;
    std::string text;
    UserConfig want;
  };
  UserConfig privacy;
  privacy.privacy_mode = true;
  UserConfig full;
  full.last_speaker_id = "uuid:abc";
  // The largest unsigned 64-bit value, 2^64-1. A detour through a double or a signed integer would
  // change it. The latency below is likewise the 32-bit maximum, 2^32-1, one less than the value
  // the invalid cases reject.
  full.donation_prompt_hidden_until = 18446744073709551615ull;
  full.airplay_latency_ms = 4294967295u;
  full.update_latest_tag = "v1.2.3";
  UserConfig with_extra;
  // An ordered_json keeps members in the order they were read, and its comparison depends on that
  // order, so "b" before "a" is part of what is checked.
  with_extra.extra["future_option"] = nlohmann::ordered_json::parse(R"({"b": [1, 2], "a": null})");
  with_extra.extra["another"] = 7;
  const std::string deep_text = std::string(63, '[') + std::string(63, ']');  // 64 levels with the file's object
  UserConfig deep;
  deep.extra["future"] = nlohmann::ordered_json::parse(deep_text);
  const Case cases[] = {
      {"64 levels", "{\"future\": " + deep_text + "}", deep},
      {"empty object", "{}", {}},
      {"white space around", " \r\n\t{}\n ", {}},
      {"one member", R"({"privacy_mode": true})", privacy},
      {"nulls are absent", R"({"last_speaker_id": null, "update_last_check_unix": null, "update_latest_tag": null})", {}},
      {"extremes", R"({"last_speaker_id": "uuid:abc", "donation_prompt_hidden_until": 18446744073709551615,
                      "airplay_latency_ms": 4294967295, "update_latest_tag": "v1.2.3"})",
       full},
      {"unknown keys", R"({"future_option": {"b": [1, 2], "a": null}, "another": 7})", with_extra},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No clean-up is needed between cases: a valid file stays in place and the next write
    // truncates it.
    write_file(path_, c.text);
    test::LogCapture log;
    EXPECT_EQ(UserConfig::load_from(path_), c.want);
    // Loading must not rewrite a valid file, not even to add missing keys or normalise white
    // space.
    EXPECT_EQ(read_file(path_), c.text);
    EXPECT_EQ(log.text(), "");
  }
}

TEST_F(Settings, UnknownKeysSurviveSortedBetweenTheControllerSeedAndNowPlaying) {
  // Both levels are deliberately out of alphabetical order, to show that they are treated
  // differently on saving.
  write_file(path_, R"({"zeta": {"y": 1, "x": [true, "s"]}, "privacy_mode": true, "alpha": "first"})");
  UserConfig config = UserConfig::load_from(path_);
  config.save(path_);
  const std::string text = read_file(path_);
  // The unknown top-level keys come out sorted, "alpha" before "zeta", while the members inside
  // "zeta" keep their read order, "y" before "x".
  EXPECT_NE(text.find(R"(  "airplay_controller_seed_hex": null,
  "alpha": "first",
  "zeta": {
    "y": 1,
    "x": [
      true,
      "s"
    ]
  },
  "forward_now_playing": false,)"),
            std::string::npos)
      << text;
  EXPECT_EQ(UserConfig::load_from(path_), config);
}

TEST_F(Settings, SecretsAreSealedOnSaveAndPlainOnesFromOldFilesStillLoad) {
  const std::string seed(64, 'c');
  // Holds every kind of secret in plain form: a password, the controller seed and a pairing's
  // seed. Values without the sealed prefix must load unchanged.
  write_file(path_, R"({"airplay_passwords": {"airplay:AA": "hunter2"},
    "airplay_controller_id": "ctrl", "airplay_controller_seed_hex": ")" + seed + R"(",
    "airplay_pairings": {"airplay:AA": {"controller_id": "ctrl", "controller_seed_hex": "5eed5eed",
      "accessory_id": "acc", "accessory_ltpk_hex": "4c54504b"}}})");
  UserConfig config = UserConfig::load_from(path_);
  EXPECT_EQ(config.airplay_passwords.at("airplay:AA"), "hunter2");
  EXPECT_EQ(config.airplay_controller_seed_hex, seed);
  EXPECT_EQ(config.airplay_pairings.at("airplay:AA").controller_seed_hex, "5eed5eed");

  // Begins after the load, so the log checks below cover the save alone.
  test::LogCapture log;
  config.save(path_);
  const std::string text = read_file(path_);
  // No secret may appear in the file or in the log, even in part of a longer line.
  for (const std::string& secret : {std::string("hunter2"), seed, std::string("5eed5eed")}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    EXPECT_EQ(log.text().find(secret), std::string::npos) << secret;
  }
  EXPECT_NE(text.find(R"("airplay:AA": "corvane-sealed:v1:)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("accessory_ltpk_hex": "4c54504b")"), std::string::npos);  // not a secret

  const fs::path key = home_.root() / "state" / "corvane" / "keys" / "secrets.key";
  EXPECT_EQ(mode_of(key), 0600u);
  EXPECT_EQ(mode_of(key.parent_path()), 0700u);
  EXPECT_EQ(fs::file_size(key), 32u);
  // Reading the sealed file back with the same key must restore the plain values exactly.
  EXPECT_EQ(UserConfig::load_from(path_), config);
}

TEST_F(Settings, SecretsSealedForAnotherUserAreAbsentWithOneWarning) {
  UserConfig config;
  // An unsealed setting beside the secrets, to show that losing the key costs only what was
  // sealed.
  config.privacy_mode = true;
  config.airplay_passwords["airplay:AA"] = "hunter2";
  config.airplay_passwords["airplay:BB"] = "plain too";
  config.airplay_controller_seed_hex = std::string(64, 'd');
  config.airplay_pairings["airplay:AA"] = {"ctrl", "5eed", "acc", "ltpk"};
  config.save(path_);

  // The file reaches a user whose key is another one.
  fs::remove(home_.root() / "state" / "corvane" / "keys" / "secrets.key");
  // With the old file gone this creates a different key, so everything sealed by the save above
  // can no longer be opened.
  ASSERT_TRUE(SecretKey::open_or_create(home_.root() / "state" / "corvane" / "keys" / "secrets.key"));
  test::LogCapture log;
  const UserConfig loaded = UserConfig::load_from(path_);
  EXPECT_TRUE(loaded.privacy_mode);
  EXPECT_TRUE(loaded.airplay_passwords.empty());
  // Only the seed inside a pairing is sealed, yet the whole pairing is dropped when that seed
  // can't be recovered.
  EXPECT_TRUE(loaded.airplay_pairings.empty());
  EXPECT_EQ(loaded.airplay_controller_seed_hex, std::nullopt);
  // Two passwords, the controller seed and one pairing's seed make 4. They are counted into a
  // single line instead of one warning each.
  EXPECT_EQ(log.count("WARN  corvane::user_config] user_config: 4 stored secret(s) in " + path_.string() +
                      " could not be unsealed"),
            1)
      << log.text();
  EXPECT_TRUE(fs::exists(path_));  // the file itself is fine and stays
}

TEST_F(Settings, FailedSavesKeepThePreviousFile) {
  UserConfig old_config;
  old_config.last_speaker_id = "uuid:old";
  old_config.save(path_);
  const std::string old_text = read_file(path_);
  UserConfig changed = old_config;
  changed.last_speaker_id = "uuid:new";

  {  // The temporary file cannot be written in full (file size limit).
    // Writing past the file size limit raises SIGXFSZ, which ends the process by default. Ignoring
    // it turns the overrun into an ordinary write error that the save can report.
    test::LogCapture log;
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    rlimit small = saved;
    // Lowers only the soft limit. The hard limit stays, so the old value can be put back without
    // privileges before the checks run.
    small.rlim_cur = 400;  // room for the log line, not for the settings
    ::setrlimit(RLIMIT_FSIZE, &small);
    changed.save(path_);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    EXPECT_EQ(read_file(path_), old_text);
    EXPECT_TRUE(files_starting(dir_, "config.json.tmp").empty());
    // Stops at "tmp-" because the rest of the temporary name isn't fixed by this test.
    EXPECT_EQ(log.count("WARN  corvane::user_config] user_config: write " + (dir_ / "config.json.tmp-").string()), 1)
        << log.text();
  }
  {  // The target cannot be replaced (it is a folder now).
    const fs::path folder_target = dir_ / "taken.json";
    // The subfolder keeps the target non-empty, so it can't be swapped out for a file as an empty
    // folder might be.
    fs::create_directories(folder_target / "inside");
    test::LogCapture log;
    changed.save(folder_target);
    EXPECT_TRUE(fs::is_directory(folder_target));
    EXPECT_TRUE(files_starting(dir_, "taken.json.tmp").empty());
    EXPECT_EQ(log.count("WARN  corvane::user_config] user_config: replace " + folder_target.string() + ": "), 1)
        << log.text();
  }
  {  // The folder cannot be created (a file is in the way).
    // A regular file can't have children, so creating any folder below it fails whatever the
    // user's permissions, even for root.
    write_file(home_.root() / "blocker", "x");
    test::LogCapture log;
    changed.save(home_.root() / "blocker" / "corvane" / "config.json");
    EXPECT_EQ(log.count("WARN  corvane::user_config] user_config: mkdir " +
                        (home_.root() / "blocker" / "corvane").string() + ": "),
              1)
        << log.text();
  }
  {  // An unreadable file (a folder in its place) is left as it is.
    const fs::path odd = dir_ / "odd.json";
    fs::create_directories(odd);
    test::LogCapture log;
    EXPECT_EQ(UserConfig::load_from(odd), UserConfig{});
    EXPECT_TRUE(fs::is_directory(odd));
    EXPECT_EQ(log.count("WARN  corvane::user_config] user_config: can't read " + odd.string() +
                        ": Is a directory — using defaults (file left as is)"),
              1)
        << log.text();
  }
}

TEST_F(Settings, PathFollowsAppDataThenXdgConfigThenHome) {
  // Copied before the variables change, so every expected path below is built from the same root.
  const std::string root = home_.root().string();
  EXPECT_EQ(config_path(), fs::path(root) / "config" / "corvane" / "config.json");
  ::setenv("APPDATA", (root + "/roaming").c_str(), 1);
  // APPDATA wins while XDG_CONFIG_HOME is still set, and its folder is spelled "Corvane" with a
  // capital, unlike the lower-case name under the other two.
  EXPECT_EQ(config_path(), fs::path(root) / "roaming" / "Corvane" / "config.json");
  ::setenv("APPDATA", "\xff", 1);  // not valid UTF-8: counts as unset
  EXPECT_EQ(config_path(), fs::path(root) / "config" / "corvane" / "config.json");
  ::setenv("APPDATA", "", 1);  // empty: used as it is
  // An empty value still counts as set, so the result is relative to the working directory.
  EXPECT_EQ(config_path(), fs::path("Corvane") / "config.json");
  ::unsetenv("APPDATA");
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(config_path(), fs::path(root) / "home" / ".config" / "corvane" / "config.json");
  ::unsetenv("HOME");
  EXPECT_EQ(config_path(), std::nullopt);
  // With no path to read from, loading falls back to the defaults instead of failing.
  EXPECT_EQ(UserConfig::load(), UserConfig{});
}

TEST_F(Settings, SavesKilledAtRandomMomentsAlwaysLeaveAFileThatParses) {
  const auto env = home_.env();
  // The fixed seed repeats the same delays on every run, though scheduling still varies where in a
  // save each kill lands.
  std::mt19937 random(12345);
  for (int round = 0; round < 25; ++round) {
    test::Child saver(CORVANE_PROBE_DIR "/settings_saver", {path_.string(), "k", "0"}, env);
    // Waits from 2000 to 31999 microseconds, so kills fall anywhere from process start-up to well
    // into repeated saves.
    std::this_thread::sleep_for(std::chrono::microseconds(2000 + random() % 30000));
    saver.signal(SIGKILL);
    // The process must be gone before the file is read; otherwise the load could race with a save
    // still under way.
    saver.wait(10s);
    if (!fs::exists(path_)) continue;  // killed before its first save
    test::LogCapture log;
    const UserConfig loaded = UserConfig::load_from(path_);
    // Defaults have no tag, so this fails if the load gave up on a damaged file and returned them.
    ASSERT_TRUE(loaded.update_latest_tag && loaded.update_latest_tag->starts_with("k-")) << log.text();
    EXPECT_EQ(loaded.airplay_passwords.at("airplay:k"), "password-k");
  }
  // Temporary files aren't checked here, because a process killed between writing and renaming has
  // no chance to remove its own.
  EXPECT_TRUE(files_starting(dir_, "config.json.corrupt-").empty());
}

TEST_F(Settings, TwoProcessesSavingAtOnceLeaveOneCompleteFile) {
  const auto env = home_.env();
  // A count of 150 numbers the records 0 to 149, so each process ends with a tag such as
  // "first-149".
  test::Child first(CORVANE_PROBE_DIR "/settings_saver", {path_.string(), "first", "150"}, env);
  test::Child second(CORVANE_PROBE_DIR "/settings_saver", {path_.string(), "second", "150"}, env);
  EXPECT_EQ(first.wait(60s), 0) << first.err();
  EXPECT_EQ(second.wait(60s), 0) << second.err();
  const UserConfig loaded = UserConfig::load_from(path_);
  ASSERT_TRUE(loaded.update_latest_tag);
  // The last replacement overall is the final save of one of the two, so only a counter of 149 can
  // remain, whichever process finishes later.
  EXPECT_TRUE(*loaded.update_latest_tag == "first-149" || *loaded.update_latest_tag == "second-149")
      << *loaded.update_latest_tag;
  // Both found the same key, whoever created it.
  EXPECT_EQ(loaded.airplay_passwords.size(), 1u);
  // Cuts the tag at its dash, "first-149" to "first", and expects "password-first". A mismatch
  // would mean that the file mixes records of both processes.
  EXPECT_EQ(loaded.airplay_passwords.begin()->second, "password-" + loaded.update_latest_tag->substr(0, loaded.update_latest_tag->find('-')));
  EXPECT_TRUE(files_starting(dir_, "config.json.tmp").empty());
}

}  // namespace
}  // namespace corvane
