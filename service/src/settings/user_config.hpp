// The settings/ folder: the settings file and its stored secrets (this file).
//
// The settings file config.json: the record of 22 named preferences plus every key this
// version does not know (kept and written back unchanged), read once at start-up and
// rewritten whole after every change.
//
// Nothing here fails towards the caller: a missing, unreadable or broken file gives the
// defaults (a broken one is moved aside first), and a failed save is logged and leaves the
// previous file intact. Stored secrets (AirPlay passwords, controller seeds) are sealed for
// the current user; plain values from older files are read and sealed at the next save.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace corvane {

// One stored AirPlay 2 pairing.
struct PairingCredentials {
  std::string controller_id;
  std::string controller_seed_hex;  // secret
  std::string accessory_id;
  std::string accessory_ltpk_hex;
  friend bool operator==(const PairingCredentials&, const PairingCredentials&) = default;
};

struct UserConfig {
  std::optional<std::string> last_speaker_id;
  bool onboarding_dismissed = false;
  bool always_minimise_to_tray = false;
  std::optional<std::uint64_t> donation_prompt_hidden_until;
  bool auto_reconnect_on_launch = true;
  bool prefer_realtime_airplay = false;
  bool auto_reconnect_on_drop = true;
  bool airplay_mfi_encryption = false;
  std::map<std::string, std::string> airplay_passwords;  // "airplay:{device id}" -> password (secret)
  std::map<std::string, PairingCredentials> airplay_pairings;  // "airplay:{device id}" -> pairing
  std::optional<std::string> airplay_controller_id;
  std::optional<std::string> airplay_controller_seed_hex;  // secret
  // Keys this version does not know, by key; written between the two fields around it.
  std::map<std::string, nlohmann::ordered_json> extra;
  bool forward_now_playing = false;
  bool airplay_uncompressed_alac = false;
  bool privacy_mode = false;
  std::uint32_t airplay_latency_ms = 2000;
  bool check_for_updates = true;
  std::optional<std::uint64_t> update_last_check_unix;
  std::optional<std::string> update_latest_tag;
  std::optional<std::string> update_latest_url;
  std::optional<std::string> update_skipped_tag;
  std::optional<std::uint64_t> update_banner_hidden_until;

  friend bool operator==(const UserConfig&, const UserConfig&) = default;

  // From config_path(), or the defaults without one.
  static UserConfig load();
  static UserConfig load_from(const std::filesystem::path& path);

  // Writes the whole record to `path` through a unique temporary file in the same folder
  // (fsync'd, renamed over the old file, folder fsync'd). Failures are logged at warn.
  void save(const std::filesystem::path& path) const;
};

// {config folder}/config.json, or none when the environment names no folder.
std::optional<std::filesystem::path> config_path();

}  // namespace corvane
