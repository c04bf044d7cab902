// DNS-SD browsing over multicast DNS through the system's avahi daemon (libavahi-client on
// the D-Bus system bus).
//
// An `MdnsDaemon` runs avahi's threaded poll. Each `browse` of a service type yields a channel
// receiver of `BrowseEvent`s: every instance found is resolved, and its resolver is kept
// until the instance is removed, so that a changed TXT record is reported again as a new
// `ServiceResolved`. When the daemon goes away (avahi-daemon exits or the bus drops us),
// every receiver is closed: `recv_timeout` then reports `Recv::Closed`, which the browse
// threads take as "disconnected".
//
// Handles to the daemon are shared pointers; `shutdown` (or the last handle going) stops
// the poll thread and closes the receivers.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/channel.hpp"
#include "base/error.hpp"
#include "base/net.hpp"

namespace corvane::airplay {

// One TXT property: the key as announced; the value's bytes, or none for a key without
// "=" (a property with an empty value is a present, empty value).
struct TxtProperty {
  std::string key;
  std::optional<std::string> value;
  friend bool operator==(const TxtProperty&, const TxtProperty&) = default;
};

// A resolved instance. `fullname` is rebuilt as "{instance}.{type}.{domain}." (for
// example "Kitchen._airplay._tcp.local."); the instance name is left as announced.
struct ResolvedService {
  std::string fullname;
  std::uint16_t port = 0;
  std::vector<IpAddress> addresses;  // in the order the browser handed them out
  std::vector<TxtProperty> txt;

  // The property whose key equals `key` ignoring ASCII case (the first such one).
  const TxtProperty* property(std::string_view key) const;
  // The TXT text of `key`: none when the key is absent; the value as UTF-8 text, or the
  // empty text for a key without a value or with a value that is not valid UTF-8.
  std::optional<std::string> text(std::string_view key) const;
};

struct SearchStarted {};
struct ServiceFound {
  std::string service_type;  // "_raop._tcp.local."
  std::string fullname;
};
struct ServiceRemoved {
  std::string service_type;
  std::string fullname;
};
struct SearchStopped {};

using BrowseEvent = std::variant<SearchStarted, ServiceFound, ResolvedService, ServiceRemoved, SearchStopped>;

// Bounds on what one browse keeps: events queued for the reader (older ones are dropped
// when the reader lags this far behind) and instances resolved at once.
inline constexpr std::size_t kMdnsEventQueueCapacity = 256;
inline constexpr std::size_t kMdnsMaxResolvers = 512;

class MdnsDaemon {
 public:
  // Connects to avahi-daemon and starts the poll thread. Fails with avahi's error text
  // (for example "Daemon not running") when the daemon or the bus cannot be reached.
  static Result<std::shared_ptr<MdnsDaemon>> create();
  ~MdnsDaemon();
  MdnsDaemon(const MdnsDaemon&) = delete;
  MdnsDaemon& operator=(const MdnsDaemon&) = delete;

  // Starts a browse of `service_type` ("_raop._tcp.local." or "_raop._tcp"; the domain is
  // always local). Fails with avahi's error text.
  Result<Receiver<BrowseEvent>> browse(std::string_view service_type);

  // Stops the poll thread and frees every browser and resolver; every receiver closes.
  // Idempotent; called by the destructor.
  void shutdown();

  struct Impl;

 private:
  explicit MdnsDaemon(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::airplay
