// Saves the settings over and over: `settings_saver PATH TAG COUNT` (COUNT 0 = until
// killed). Every record carries TAG, a counter, a password and a pairing, so a reader can
// tell whose complete save it found.
#include <cstdlib>
#include <string>

#include "settings/user_config.hpp"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const std::string tag = argv[2];
  const long count = std::strtol(argv[3], nullptr, 10);
  corvane::UserConfig config;
  config.airplay_passwords["airplay:" + tag] = "password-" + tag;
  config.airplay_pairings["airplay:" + tag] = {"controller-" + tag, std::string(64, 'a'), "accessory", "ltpk"};
  config.airplay_controller_seed_hex = std::string(64, 'b');
  config.extra["padding"] = std::string(8000, 'p');  // a save big enough to be cut in the middle
  for (long i = 0; count == 0 || i < count; ++i) {
    config.update_latest_tag = tag + "-" + std::to_string(i);
    config.save(argv[1]);
  }
  return 0;
}
