/*
 * Turns mDNS announcements into a table of receivers that the rest of the program can query.
 * AirplayDiscovery::start opens the daemon and gives each service type its own thread; browse_loop
 * feeds what it receives to upsert or remove_instance, which change the maps under their mutexes.
 * lookup and list lock both maps and join the records that share a device id through
 * AirplayDevice::merge, so callers get copies and never hold a lock. The predicates then work on
 * such a copy alone. AirplayBrowsing ends it all: raise the flag, shut the daemon down, join.
 */
#include "airplay/discovery.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/text.hpp"
#include "base/thread.hpp"

namespace corvane::airplay {
namespace {

const log::Target kLog{"corvane::airplay::discovery"};

// A browse thread waits this long for an event before it simply waits again.
constexpr std::chrono::seconds kEventWait{60};

// What follows the instance name in a full name.
constexpr std::string_view kRaopSuffix = "._raop._tcp.local.";
constexpr std::string_view kAirplaySuffix = "._airplay._tcp.local.";

// Names and TXT values from the network, escaped and capped for log lines.
std::string shown(std::string_view text) { return sanitize_for_log(text, 120); }

// Absent and empty look different in the log: a missing value prints None, an empty one a quoted
// empty text inside Some().
std::string optional_text(const std::optional<std::string>& value) {
  return value ? fmt::format("Some({})", debug_quote(shown(*value))) : "None";
}

template <class T>
std::string optional_value(const std::optional<T>& value) {
  return value ? fmt::format("Some({})", *value) : "None";
}

std::string optional_ip(const std::optional<IpAddress>& ip) {
  return ip ? fmt::format("Some({})", ip->to_string()) : "None";
}

// Built by hand because std::uint8_t is a character type that streams would print as a character;
// std::to_string promotes it to int, so {0, 1} gives "[0, 1]".
std::string u8_list(const std::vector<std::uint8_t>& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(values[i]);
  }
  return out + "]";
}

bool contains(const std::vector<std::uint8_t>& values, std::uint8_t wanted) {
  return std::ranges::find(values, wanted) != values.end();
}

// An absent model matches no prefix, so a device without a model is treated by its announced
// abilities alone.
bool model_starts_with(const std::optional<std::string>& model, std::string_view prefix) {
  return model && model->starts_with(prefix);
}

// Changes the bytes a to z and leaves the rest, whatever the locale. Both kinds of record get
// their id through this, which is what lets "aabb" from one announcement meet "AABB" from the
// other.
std::string ascii_upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// `text` without `suffix` when it ends with it.
bool strip_suffix(std::string_view& text, std::string_view suffix) {
  if (!text.ends_with(suffix)) return false;
  text.remove_suffix(suffix.size());
  return true;
}

// The first IPv4 address in the browser's order.
std::optional<IpAddress> first_ipv4(const ResolvedService& service) {
  // A service with only IPv6 addresses gives none. Its record is still stored, but merge makes a
  // device of it only if the receiver's other record has an address.
  const auto found = std::ranges::find_if(service.addresses, [](const IpAddress& ip) { return ip.is_v4(); });
  if (found == service.addresses.end()) return std::nullopt;
  return *found;
}

// Inserts or replaces the record of `id`; a new id past the cap is dropped.
template <class Record>
void store(std::unordered_map<std::string, Record>& map, const std::string& id, Record record,
           std::string_view service_type) {
  // The lookup comes before the cap check so that a known receiver is still updated when the map
  // is full. The record is replaced whole: a field missing from the new announcement does not keep
  // its old value. The caller holds the map's mutex.
  if (auto found = map.find(id); found != map.end()) {
    found->second = std::move(record);
    return;
  }
  if (map.size() >= kMaxReceivers) {
    kLog.debug("AirPlay {}: {} receivers known; dropping new id {}", service_type, kMaxReceivers, shown(id));
    return;
  }
  map.emplace(id, std::move(record));
}

}  // namespace

std::string_view to_string(AirplayProtocol protocol) {
  switch (protocol) {
    case AirplayProtocol::RaopLegacy:
      return "RaopLegacy";
    case AirplayProtocol::AirPlay2:
      return "AirPlay2";
  }
  // Reached only by a value outside the enumeration; the switch has no default, so a compiler can
  // warn when a new enumerator is not handled.
  return "?";
}

// Splits "AABBCC001122@Living Room._raop._tcp.local." into the id "AABBCC001122" and the name
// "Living Room". Both upsert and remove_instance go through here, so an instance is removed under
// the same id it was stored under.
std::optional<RaopInstance> parse_raop_instance(std::string_view fullname) {
  std::string_view instance = fullname;
  // The suffix with the leading dot is tried first, because the bare service type also matches
  // there and would leave a dot at the end of the name. A text with neither ending is parsed as it
  // is.
  if (!strip_suffix(instance, kRaopSuffix)) strip_suffix(instance, kRaopServiceType);
  // The first '@' divides the parts, so a friendly name may itself contain one: "AA@Bob@Home"
  // gives the name "Bob@Home".
  const std::size_t at = instance.find('@');
  if (at == std::string_view::npos) return std::nullopt;
  RaopInstance parsed{ascii_upper(hex_digits(instance.substr(0, at))),
                      std::string(trim_unicode(instance.substr(at + 1)))};
  if (parsed.id.empty() || parsed.name.empty()) return std::nullopt;
  return parsed;
}

bool txt_bool(const ResolvedService& service, std::string_view key) {
  const auto text = service.text(key);
  if (!text) return false;
  // Letter case does not matter, but surrounding blanks do, since the text is not trimmed. Any
  // text other than these three counts as false, just like a missing key.
  const std::string lower = ascii_lower(*text);
  return lower == "1" || lower == "yes" || lower == "true";
}

std::vector<std::uint8_t> txt_u8_list(const ResolvedService& service, std::string_view key) {
  std::vector<std::uint8_t> values;
  const auto text = service.text(key);
  if (!text) return values;
  std::string_view rest = *text;
  while (true) {
    const std::size_t comma = rest.find(',');
    // When no comma is left, substr(0, npos) takes the whole remainder, so the last part goes
    // through the same code. A part that does not parse is skipped without spoiling the rest: "0,
    // 1,x" gives {0, 1}. Order and duplicates are kept.
    if (auto value = parse_plus_decimal<std::uint8_t>(trim_unicode(rest.substr(0, comma)))) values.push_back(*value);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return values;
}

std::optional<std::uint64_t> parse_feature_word(std::string_view text) {
  text = trim_unicode(text);
  // A prefix settles the base: if the digits after it do not parse, the result is none and decimal
  // is not tried.
  if (text.size() >= 2 && (text.starts_with("0x") || text.starts_with("0X"))) {
    return parse_plus_unsigned<std::uint64_t>(text.substr(2), 16);
  }
  // Decimal goes first, so a text of digits alone is read as decimal and hex is left for what
  // decimal rejects, such as "1C".
  if (auto decimal = parse_plus_decimal<std::uint64_t>(text)) return decimal;
  return parse_plus_unsigned<std::uint64_t>(text, 16);
}

std::optional<std::uint64_t> parse_features(const ResolvedService& service) {
  // A "features" key without a value does not fall back to "ft".
  auto text = service.text("features");
  if (!text) text = service.text("ft");
  if (!text) return std::nullopt;
  const std::string_view word = *text;
  const std::size_t comma = word.find(',');
  if (comma == std::string_view::npos) return parse_feature_word(word);
  const std::string_view second = word.substr(comma + 1);
  const auto low = parse_feature_word(word.substr(0, comma));
  // Text after a second comma is ignored. A missing or unreadable half voids the whole value,
  // since half a word would show abilities as absent that were merely not read.
  const auto high = parse_feature_word(second.substr(0, second.find(',')));
  if (!low || !high) return std::nullopt;
  // For "0x200,0x10000" the low half sets bit 9 and the high half's bit 16 moves up to bit 48,
  // which together satisfy the feature test of supports_ap2. The mask keeps an oversized low half
  // from reaching into the high one.
  return (*low & 0xFFFF'FFFFull) | (*high << 32);
}

// Joins the two records field by field. The address comes from RAOP first, the name from AirPlay 2
// first, and the id stands in when neither has a name. Everything is copied, so the pointers need
// to stay valid only during the call.
std::optional<AirplayDevice> AirplayDevice::merge(std::string_view id, const RaopRecord* raop, const Ap2Record* ap2) {
  std::optional<IpAddress> address;
  if (raop && raop->address) {
    address = raop->address;
  } else if (ap2 && ap2->address) {
    address = ap2->address;
  }
  if (!address) return std::nullopt;
  AirplayDevice device;
  device.address = *address;
  device.id = std::string(id);
  if (ap2 && !ap2->name.empty()) {
    device.name = ap2->name;
  } else if (raop && !raop->name.empty()) {
    device.name = raop->name;
  } else {
    device.name = device.id;
  }
  if (ap2) {
    device.features = ap2->features;
    device.pk = ap2->pk;
    device.airplay_port = ap2->port;
  }
  if (raop) {
    device.et = raop->et;
    device.cn = raop->cn;
    device.pw = raop->pw;
    device.ek = raop->ek;
    device.raop_port = raop->port;
  }
  // An announced AirPlay 2 model wins even when it is empty.
  device.model = ap2 && ap2->model ? ap2->model : (raop ? raop->am : std::nullopt);
  return device;
}

std::string AirplayDevice::speaker_id() const { return fmt::format("{}{}", kSpeakerIdPrefix, id); }

// Every bit of the mask is needed, unlike the test of bits 46 and 48 in supports_ap2, where one is
// enough. Absent features fail even a zero mask.
bool AirplayDevice::has_features(std::uint64_t mask) const { return features && (*features & mask) == mask; }

bool AirplayDevice::raop_supported() const {
  // Without a RAOP record the port is 0 and both lists are empty, so a device known only through
  // AirPlay 2 fails here.
  return raop_port != 0 && contains(cn, 1) && (contains(et, 0) || contains(et, 1));
}

bool AirplayDevice::supports_ap2() const {
  return features && (*features & (kFeatureBit46 | kFeatureBit48)) != 0 && (*features & kFeatureAudio) != 0 &&
         airplay_port.has_value();
}

// This tells what the device demands, not that it can be met: an "AudioAccessory" model gives true
// even when supports_ap2 is false, and protocol() then returns none.
bool AirplayDevice::needs_airplay2() const {
  if (model_starts_with(model, "AudioAccessory")) return true;
  return supports_ap2() && !raop_supported();
}

std::optional<AirplayProtocol> AirplayDevice::protocol() const {
  // Such models are never given the AirPlay 1 path, whatever they announce.
  if (model_starts_with(model, "AudioAccessory")) {
    return supports_ap2() ? std::optional(AirplayProtocol::AirPlay2) : std::nullopt;
  }
  // RAOP is preferred when both paths work. A device with cn {0, 1}, et {0, 4}, a RAOP port and
  // full AirPlay 2 features therefore gets RaopLegacy.
  if (raop_supported()) return AirplayProtocol::RaopLegacy;
  if (supports_ap2()) return AirplayProtocol::AirPlay2;
  return std::nullopt;
}

bool AirplayDevice::needs_rsa() const {
  // With et {0, 1} and ek set this is true; adding 4 to et makes it false whatever ek and the
  // model say.
  return contains(et, 1) && !contains(et, 4) && (ek || model_starts_with(model, "AirPort4"));
}

std::shared_ptr<AirplayDiscovery> AirplayDiscovery::create() {
  // std::make_shared cannot reach the private constructor, hence the plain new.
  return std::shared_ptr<AirplayDiscovery>(new AirplayDiscovery());
}

std::optional<AirplayDevice> AirplayDiscovery::lookup(std::string_view speaker_id) const {
  if (speaker_id.size() < kSpeakerIdPrefix.size() || !speaker_id.starts_with(kSpeakerIdPrefix)) return std::nullopt;
  // The id is not normalised here, while stored ids are upper case, so "airplay:aabb" does not
  // find the record of "AABB".
  const std::string id(speaker_id.substr(kSpeakerIdPrefix.size()));
  // Both locks are held through the merge, since it reads the records in place through pointers
  // into the maps.
  std::lock_guard raop_lock(raop_mutex_);
  std::lock_guard ap2_lock(ap2_mutex_);
  const auto raop = raop_.find(id);
  const auto ap2 = ap2_.find(id);
  return AirplayDevice::merge(id, raop == raop_.end() ? nullptr : &raop->second,
                              ap2 == ap2_.end() ? nullptr : &ap2->second);
}

std::vector<AirplayDevice> AirplayDiscovery::list() const {
  std::vector<AirplayDevice> devices;
  std::lock_guard raop_lock(raop_mutex_);
  std::lock_guard ap2_lock(ap2_mutex_);
  // Ordered ids, so that devices of equal names come in one order from call to call.
  std::set<std::string_view> ids;
  for (const auto& [id, record] : raop_) ids.insert(id);
  for (const auto& [id, record] : ap2_) ids.insert(id);
  for (std::string_view id : ids) {
    const auto raop = raop_.find(std::string(id));
    const auto ap2 = ap2_.find(std::string(id));
    auto device = AirplayDevice::merge(id, raop == raop_.end() ? nullptr : &raop->second,
                                       ap2 == ap2_.end() ? nullptr : &ap2->second);
    if (device) devices.push_back(std::move(*device));
  }
  // The sort has to be stable, or the id order set up above would be lost among devices of the
  // same name.
  std::ranges::stable_sort(devices, {}, &AirplayDevice::name);
  return devices;
}

// Parsing and logging of the announcement are done before a mutex is taken, so lookups wait only
// for the map update. A service type other than RAOP is handled as AirPlay 2.
void AirplayDiscovery::upsert(std::string_view service_type, const ResolvedService& service) {
  const std::optional<IpAddress> address = first_ipv4(service);
  if (service_type == kRaopServiceType) {
    auto instance = parse_raop_instance(service.fullname);
    if (!instance) {
      kLog.debug("AirPlay RAOP: can't parse name {}", shown(service.fullname));
      return;
    }
    RaopRecord record;
    record.name = std::move(instance->name);
    record.et = txt_u8_list(service, "et");
    record.cn = txt_u8_list(service, "cn");
    record.pw = txt_bool(service, "pw");
    record.ek = txt_bool(service, "ek");
    record.am = service.text("am");
    record.port = service.port;
    record.address = address;
    kLog.debug("AirPlay RAOP resolved: {} @ {}:{} et={} cn={}", shown(record.name), optional_ip(record.address),
               record.port, u8_list(record.et), u8_list(record.cn));
    std::lock_guard lock(raop_mutex_);
    store(raop_, instance->id, std::move(record), service_type);
    return;
  }

  // The instance name holds no id here, so an announcement without this key cannot be matched to a
  // receiver and is dropped.
  const auto device_id = service.text("deviceid");
  if (!device_id) {
    kLog.debug("AirPlay v2: no deviceid in {}", shown(service.fullname));
    return;
  }
  // A deviceid without a hex digit is stored under the empty id.
  const std::string id = ascii_upper(hex_digits(*device_id));
  std::string_view name = service.fullname;
  if (!strip_suffix(name, kAirplaySuffix)) strip_suffix(name, kAirplayServiceType);
  while (name.ends_with('.')) name.remove_suffix(1);
  Ap2Record record;
  record.name = std::string(name);
  record.features = parse_features(service);
  record.pk = service.text("pk");
  record.model = service.text("model");
  record.port = service.port;
  record.address = address;
  kLog.debug("AirPlay v2 resolved: {} @ {}:{} ft={} model={}", shown(record.name), optional_ip(record.address),
             record.port, optional_value(record.features), optional_text(record.model));
  // One mutex guards both ap2_ and ap2_names_, because they must change together: each stored name
  // points to an id with a record, and each record has at least one name.
  std::lock_guard lock(ap2_mutex_);
  auto known = ap2_names_.find(service.fullname);
  if (known == ap2_names_.end()) {
    if (ap2_names_.size() >= kMaxReceivers) {
      kLog.debug("AirPlay {}: {} instances known; dropping {}", service_type, kMaxReceivers, shown(service.fullname));
      return;
    }
    known = ap2_names_.emplace(service.fullname, id).first;
  } else if (known->second != id) {
    // The instance now announces another device id: the old id keeps its record only while
    // another instance still announces it.
    forget_ap2_name(known);
    known = ap2_names_.emplace(service.fullname, id).first;
  }
  store(ap2_, id, std::move(record), service_type);
  // A new id past the cap is not stored; nor is its name then.
  if (!ap2_.contains(id)) ap2_names_.erase(known);
}

void AirplayDiscovery::forget_ap2_name(std::unordered_map<std::string, std::string>::iterator name) {
  // The id is taken out before the erase, which destroys the string the iterator refers to. A
  // caller that needs the id afterwards has to copy it first.
  const std::string id = std::move(name->second);
  ap2_names_.erase(name);
  const bool still_announced = std::ranges::any_of(ap2_names_, [&](const auto& entry) { return entry.second == id; });
  if (!still_announced) ap2_.erase(id);
}

void AirplayDiscovery::remove(std::string_view device_id, std::string_view service_type) {
  const std::string id(device_id);
  if (service_type == kRaopServiceType) {
    std::lock_guard lock(raop_mutex_);
    raop_.erase(id);
  } else {
    std::lock_guard lock(ap2_mutex_);
    ap2_.erase(id);
    // The names go along with the record; one left behind would point to an id that has no record.
    std::erase_if(ap2_names_, [&](const auto& entry) { return entry.second == id; });
  }
}

std::optional<std::string> AirplayDiscovery::remove_instance(std::string_view service_type, std::string_view fullname) {
  if (service_type == kRaopServiceType) {
    auto instance = parse_raop_instance(fullname);
    if (!instance) return std::nullopt;
    // remove locks raop_mutex_ itself, so it must be called with that mutex free.
    remove(instance->id, service_type);
    return std::move(instance->id);
  }
  std::lock_guard lock(ap2_mutex_);
  // The full name must equal, byte for byte, the one upsert stored. The record is released through
  // forget_ap2_name and not remove, which would lock the same mutex again and drop the other
  // instances of the id too.
  const auto name = ap2_names_.find(std::string(fullname));
  if (name == ap2_names_.end()) return std::nullopt;
  // A copy, because forget_ap2_name moves the string out of the entry.
  std::string id = name->second;
  forget_ap2_name(name);
  return id;
}

void browse_loop(std::shared_ptr<AirplayDiscovery> discovery, std::shared_ptr<MdnsDaemon> daemon,
                 Receiver<BrowseEvent> events, std::string service_type, const std::atomic<bool>& stop) {
  while (true) {
    Recv why = Recv::Closed;
    auto event = events.recv_timeout(kEventWait, &why);
    if (!event) {
      // A quiet network is no reason to end: only a closed receiver leaves the loop.
      if (why == Recv::Timeout) continue;
      break;
    }
    if (const auto* resolved = std::get_if<ResolvedService>(&*event)) {
      discovery->upsert(service_type, *resolved);
    } else if (const auto* removed = std::get_if<ServiceRemoved>(&*event)) {
      if (discovery->remove_instance(service_type, removed->fullname)) {
        kLog.debug("AirPlay removed ({}): {}", service_type, shown(removed->fullname));
      }
    }
  }
  // stop() raises the flag before it shuts the daemon down, so a thread woken by that shutdown
  // already sees it set and does not log a lost daemon.
  if (stop.load()) {
    kLog.debug("AirPlay mDNS browse ({}) stopped", service_type);
  } else {
    kLog.warn("AirPlay mDNS daemon disconnected ({}); discovery stops", service_type);
  }
  // Both shares are given up before returning, so that the live count in spawn falls only after
  // this thread has let go of them.
  daemon.reset();
  discovery.reset();
}

Result<std::unique_ptr<AirplayBrowsing>> AirplayDiscovery::start(const std::shared_ptr<AirplayDiscovery>& discovery,
                                                                 std::optional<Ipv4Address> hint) {
  auto daemon = MdnsDaemon::create();
  if (!daemon) return fail("mdns daemon init: {}", daemon.error());
  kLog.info("AirPlay discovery: browsing {} + {} (iface hint {})", kRaopServiceType, kAirplayServiceType,
            hint ? fmt::format("Some({})", hint->to_string()) : std::string("None"));
  auto browsing = std::make_unique<AirplayBrowsing>(*daemon);
  for (std::string_view type : {kRaopServiceType, kAirplayServiceType}) {
    auto events = (*daemon)->browse(type);
    // Returning early destroys `browsing`, whose destructor stops and joins a thread already
    // started for the first type.
    if (!events) return fail("mdns browse {}: {}", type, events.error());
    auto thread = browsing->spawn(fmt::format("corvane-airplay-mdns:{}", type), discovery, std::move(*events),
                                  std::string(type));
    if (!thread) return std::unexpected(std::move(thread.error()));
  }
  return browsing;
}

AirplayBrowsing::AirplayBrowsing(std::shared_ptr<MdnsDaemon> daemon) : daemon_(std::move(daemon)) {}

AirplayBrowsing::~AirplayBrowsing() { stop(); }

Result<void> AirplayBrowsing::spawn(std::string thread_name, std::shared_ptr<AirplayDiscovery> discovery,
                                    Receiver<BrowseEvent> events, std::string service_type) {
  // The thread body gets the receiver through a shared holder: std::function wants a
  // copyable callable.
  auto holder = std::make_shared<Receiver<BrowseEvent>>(std::move(events));
  // Counted before the thread exists: if the thread did this itself, running_threads could miss
  // one just started. A failed start takes the count back.
  live_->fetch_add(1);
  // The flag and the counter are captured as shared pointers, so they live as long as the thread,
  // which reads the flag by reference in browse_loop.
  auto thread = spawn_thread(std::move(thread_name), [discovery = std::move(discovery), daemon = daemon_, holder,
                                                      type = std::move(service_type), stop = stop_,
                                                      live = live_]() mutable {
    browse_loop(std::move(discovery), std::move(daemon), std::move(*holder), std::move(type), *stop);
    live->fetch_sub(1);
  });
  if (!thread) {
    live_->fetch_sub(1);
    return std::unexpected(std::move(thread.error()));
  }
  threads_.push_back(std::move(*thread));
  return {};
}

int AirplayBrowsing::running_threads() const { return live_->load(); }

// A second call does nothing harmful: the handle is null and the list empty by then, which lets
// the destructor call it after an explicit stop. threads_ has no lock, so spawn and stop must not
// overlap.
void AirplayBrowsing::stop() {
  stop_->store(true);
  // Closing the daemon closes every event receiver, which wakes the threads at once.
  if (daemon_) daemon_->shutdown();
  for (std::thread& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
  threads_.clear();
  daemon_.reset();
}

}  // namespace corvane::airplay
