/*
 * Asks the session bus which media players exist, picks one and reads its track texts. read()
 * drives it all: connect() opens or reuses the connection, ListNames gives the candidates, and
 * player_property fetches first the statuses and then the chosen player's metadata. A failed
 * ListNames drops the connection so that the next read opens a new one, whereas a failing player
 * only counts as having no value.
 */
#include "desktop/mpris.hpp"

#include <algorithm>
#include <map>
#include <vector>

#include <sdbus-c++/sdbus-c++.h>

#include "base/text.hpp"

namespace corvane::desktop {
namespace {

constexpr const char* kPlayerPrefix = "org.mpris.MediaPlayer2.";
constexpr const char* kPlayerctld = "org.mpris.MediaPlayer2.playerctld";
constexpr const char* kObject = "/org/mpris/MediaPlayer2";
constexpr const char* kPlayerInterface = "org.mpris.MediaPlayer2.Player";

using Metadata = std::map<std::string, sdbus::Variant>;

// A property of a player's Player interface; none when the call fails.
std::optional<sdbus::Variant> player_property(sdbus::IConnection& bus, const std::string& name, const char* property) {
  try {
    auto proxy = sdbus::createProxy(bus, name, kObject);
    sdbus::Variant value;
    proxy->callMethod("Get")
        .onInterface("org.freedesktop.DBus.Properties")
        .withTimeout(kMprisCallTimeout)
        .withArguments(kPlayerInterface, property)
        .storeResultsTo(value);
    return value;
  } catch (const sdbus::Error&) {
    return std::nullopt;
  }
}

std::string status_of(sdbus::IConnection& bus, const std::string& name) {
  auto status = player_property(bus, name, "PlaybackStatus");
  // An empty status matches neither "Playing" nor "Paused", so such a player is passed over.
  return status && status->containsValueOfType<std::string>() ? status->get<std::string>() : "";
}

std::string capped(std::string text) {
  text.resize(utf8_cut(text, kMaxNowPlayingBytes).size());
  return text;
}

std::string text_entry(const Metadata& metadata, const char* key) {
  const auto it = metadata.find(key);
  if (it == metadata.end() || !it->second.containsValueOfType<std::string>()) return "";
  return capped(it->second.get<std::string>());
}

std::string artists_entry(const Metadata& metadata) {
  const auto it = metadata.find("xesam:artist");
  if (it == metadata.end() || !it->second.containsValueOfType<std::vector<std::string>>()) return "";
  std::string joined;
  for (const auto& artist : it->second.get<std::vector<std::string>>()) {
    // Tests the joined text, not the position, so leading empty names add no separator: "", "A",
    // "B" gives "A, B".
    if (!joined.empty()) joined += ", ";
    joined += artist;
    // Stops joining once past the limit, as capped would drop the rest; this bounds the work for a
    // very long list.
    if (joined.size() > kMaxNowPlayingBytes) break;
  }
  return capped(std::move(joined));
}

}  // namespace

MprisReader::MprisReader(std::optional<std::string> bus_address) : bus_address_(std::move(bus_address)) {}

MprisReader::~MprisReader() = default;

// The pointer is borrowed from bus_ and dangles once bus_ is reset.
sdbus::IConnection* MprisReader::connect() {
  if (bus_) return bus_.get();
  try {
    bus_ = bus_address_ ? sdbus::createSessionBusConnectionWithAddress(*bus_address_)
                        : sdbus::createSessionBusConnection();
    // Every call on it, those of the library included, waits at most this long.
    bus_->setMethodCallTimeout(kMprisCallTimeout);
  } catch (const sdbus::Error&) {
    bus_.reset();
  }
  return bus_.get();
}

std::optional<NowPlaying> MprisReader::read() {
  sdbus::IConnection* bus = connect();
  if (!bus) return std::nullopt;
  std::vector<std::string> names;
  try {
    auto daemon = sdbus::createProxy(*bus, "org.freedesktop.DBus", "/org/freedesktop/DBus");
    daemon->callMethod("ListNames")
        .onInterface("org.freedesktop.DBus")
        .withTimeout(kMprisCallTimeout)
        .storeResultsTo(names);
  } catch (const sdbus::Error&) {
    // The proxy was destroyed on leaving the try block, before the connection it uses. `bus`
    // dangles from here on, hence the immediate return.
    bus_.reset();  // the bus may have gone away: connect again next time
    return std::nullopt;
  }
  std::erase_if(names, [](const std::string& name) { return !name.starts_with(kPlayerPrefix); });
  // The bus promises no order, so sorting keeps the choice between several players the same from
  // read to read.
  std::sort(names.begin(), names.end());

  std::optional<std::string> player;
  // playerctld is taken without asking its status, and there is no fallback to another player if
  // its metadata is missing.
  if (std::find(names.begin(), names.end(), kPlayerctld) != names.end()) {
    player = kPlayerctld;
  } else {
    std::optional<std::string> paused;
    for (const auto& name : names) {
      const std::string status = status_of(*bus, name);
      if (status == "Playing") {
        player = name;
        break;
      }
      // Remembers the first paused player but keeps looking: with A paused and B playing, B is
      // chosen. Each player asked may cost a full timeout.
      if (status == "Paused" && !paused) paused = name;
    }
    if (!player) player = paused;
  }
  if (!player) return std::nullopt;

  const auto value = player_property(*bus, *player, "Metadata");
  if (!value || !value->containsValueOfType<Metadata>()) return std::nullopt;
  const auto metadata = value->get<Metadata>();
  NowPlaying playing{text_entry(metadata, "xesam:title"), artists_entry(metadata), text_entry(metadata, "xesam:album")};
  if (playing.title.empty() && playing.artist.empty() && playing.album.empty()) return std::nullopt;
  return playing;
}

NowPlayingReader make_mpris_reader() {
  // Copies of the returned callable share this one reader and its connection, so they all belong
  // on one thread.
  auto reader = std::make_shared<MprisReader>();
  return [reader] { return reader->read(); };
}

}  // namespace corvane::desktop
