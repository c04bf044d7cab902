/*
 * Turns avahi's service-browser and resolver callbacks into `BrowseEvent`s on one bounded channel
 * per browse. `create` connects the client and starts the poll thread; `browse` then adds a
 * `Browse` under the poll lock, and from there the work happens in callbacks on that thread.
 * `on_browse` records an announcement and starts its resolver, `on_resolve` stores the address,
 * and `report` merges the announcements of one instance name into a single event. A closed channel
 * is how a reader learns that its browse has ended, whether through a client failure, a browser
 * failure or `shutdown`.
 */
#include "airplay/mdns.hpp"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/thread-watch.h>

#include <algorithm>
#include <cstring>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>

#include "base/log.hpp"
#include "base/text.hpp"

namespace corvane::airplay {
namespace {

const log::Target kLog{"corvane::airplay::mdns"};

// Instance names and TXT values come from the network: escaped and capped in log lines.
std::string shown(std::string_view text) { return sanitize_for_log(text, 120); }

std::string avahi_error_text(int error) { return avahi_strerror(error); }

// "_raop._tcp.local." → ("_raop._tcp", "local"). The domain is always the local one.
std::string browse_type_of(std::string_view service_type) {
  // The dot has to go first, because the ".local" test looks at the very end of the text.
  // "_raop._tcp" matches neither test and comes back unchanged, so both spellings of a type are
  // accepted.
  if (service_type.ends_with('.')) service_type.remove_suffix(1);
  if (service_type.ends_with(".local")) service_type.remove_suffix(6);
  return std::string(service_type);
}

// Copies the bytes without swapping: avahi keeps addresses in network byte order, which is also
// the order of `bytes_type`. A protocol other than IPv4 or IPv6 gives no address.
std::optional<IpAddress> to_ip(const AvahiAddress& address) {
  if (address.proto == AVAHI_PROTO_INET) {
    Ipv4Address::bytes_type bytes;
    static_assert(sizeof(bytes) == sizeof(address.data.ipv4.address));
    std::memcpy(bytes.data(), &address.data.ipv4.address, bytes.size());
    return Ipv4Address(bytes);
  }
  if (address.proto == AVAHI_PROTO_INET6) {
    Ipv6Address::bytes_type bytes;
    static_assert(sizeof(bytes) == sizeof(address.data.ipv6.address));
    std::memcpy(bytes.data(), address.data.ipv6.address, bytes.size());
    return Ipv6Address(bytes);
  }
  return std::nullopt;
}

std::vector<TxtProperty> to_txt(AvahiStringList* list) {
  std::vector<TxtProperty> txt;
  for (AvahiStringList* item = list; item; item = avahi_string_list_get_next(item)) {
    char* key = nullptr;
    char* value = nullptr;
    std::size_t size = 0;
    // The pair call allocates both strings, so they are copied and then released with
    // `avahi_free`. An entry it cannot split is left out and the rest of the list is still read.
    if (avahi_string_list_get_pair(item, &key, &value, &size) < 0) continue;
    TxtProperty property;
    property.key = key ? key : "";
    // Built with the explicit size because a TXT value may hold NUL bytes. A null value means the
    // entry had no "=", and the property then stays without a value.
    if (value) property.value = std::string(value, size);
    avahi_free(key);
    avahi_free(value);
    txt.push_back(std::move(property));
  }
  return txt;
}

}  // namespace

// The pointer leads into `txt`, so it is good only while this service lives and its list is
// unchanged.
const TxtProperty* ResolvedService::property(std::string_view key) const {
  const auto found = std::ranges::find_if(txt, [&](const TxtProperty& p) { return ascii_iequals(p.key, key); });
  return found == txt.end() ? nullptr : &*found;
}

std::optional<std::string> ResolvedService::text(std::string_view key) const {
  const TxtProperty* found = property(key);
  if (!found) return std::nullopt;
  // Empty text covers three cases: no value, an empty value and invalid UTF-8. A caller that has
  // to tell them apart must look at `property` instead.
  if (!found->value || !is_valid_utf8(*found->value)) return std::string();
  return *found->value;
}

struct MdnsDaemon::Impl {
  struct Browse;

  // One (interface, protocol) announcement of an instance and its resolver.
  struct Announcement {
    // The resolver callback receives only the announcement, and finds its browse through this
    // pointer.
    Browse* browse = nullptr;
    std::string name;
    AvahiIfIndex interface = AVAHI_IF_UNSPEC;
    AvahiProtocol protocol = AVAHI_PROTO_UNSPEC;
    // Null when the resolver could not be started or has failed; the removal path tests it before
    // freeing.
    AvahiServiceResolver* resolver = nullptr;
    // Empty until a resolve succeeds; `report` passes over announcements without one.
    std::optional<IpAddress> address;
  };

  struct Browse {
    Impl* impl = nullptr;
    std::string type;          // "_raop._tcp"
    std::string service_type;  // "_raop._tcp.local."
    AvahiServiceBrowser* browser = nullptr;
    Sender<BrowseEvent> sender;
    // Announcements in the order they were first seen; a list keeps their addresses
    // stable for the resolver callbacks.
    std::list<Announcement> announcements;
    bool warned_full = false;
    bool warned_resolvers = false;

    explicit Browse(Sender<BrowseEvent> s) : sender(std::move(s)) {}

    void emit(BrowseEvent event) {
      // `try_send` keeps a slow reader from holding up the poll thread, which serves all browses
      // of this daemon. The warning is given once per browse, however many events are lost.
      if (sender.try_send(std::move(event)) == TrySend::Full && !warned_full) {
        warned_full = true;
        kLog.warn("mDNS browse {}: reader is behind; dropping events", service_type);
      }
    }
  };

  AvahiThreadedPoll* poll = nullptr;
  AvahiClient* client = nullptr;
  // Owned here; touched only on the poll thread or under the poll lock.
  std::list<Browse> browses;
  // Serialises `browse` with `shutdown`. The poll lock cannot do this, since it belongs to the
  // poll object that `shutdown` frees.
  std::mutex shutdown_mutex;
  bool stopped = false;

  static void on_client(AvahiClient* client, AvahiClientState state, void* userdata) {
    auto* impl = static_cast<Impl*>(userdata);
    if (state != AVAHI_CLIENT_FAILURE) return;
    // Uses the `client` argument rather than `impl->client`: avahi can call back from within
    // `avahi_client_new`, before `create` has stored the pointer.
    kLog.debug("avahi client failure: {}", avahi_error_text(avahi_client_errno(client)));
    // The daemon has gone (or dropped us): every reader learns it from its closed channel.
    for (Browse& browse : impl->browses) browse.sender.close();
  }

  // DNS labels may hold any bytes; the rest of the program gets text.
  static std::string fullname_of(const Browse& browse, std::string_view name) {
    // For events and log lines only. Announcements are compared by their raw name, because the
    // lossy conversion can change bytes.
    return fmt::format("{}.{}", utf8_lossy(name), browse.service_type);
  }

  // The service as every announcement of this instance name describes it now.
  static void report(Browse& browse, const Announcement& latest, std::uint16_t port, AvahiStringList* txt) {
    ResolvedService service;
    service.fullname = fullname_of(browse, latest.name);
    service.port = port;
    service.txt = to_txt(txt);
    // Port and TXT come from the latest answer alone, while addresses are gathered from all
    // announcements of the name. Three announcements that resolved to A, A and B give the list [A,
    // B].
    for (const Announcement& a : browse.announcements) {
      if (a.name != latest.name || !a.address) continue;
      if (std::ranges::find(service.addresses, *a.address) == service.addresses.end()) {
        service.addresses.push_back(*a.address);
      }
    }
    browse.emit(std::move(service));
  }

  static void on_resolve(AvahiServiceResolver* resolver, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent event,
                         const char* name, const char*, const char*, const char*, const AvahiAddress* address,
                         std::uint16_t port, AvahiStringList* txt, AvahiLookupResultFlags, void* userdata) {
    auto* announcement = static_cast<Announcement*>(userdata);
    Browse& browse = *announcement->browse;
    if (event == AVAHI_RESOLVER_FAILURE) {
      // The error code is read through the resolver's client, so this has to happen before the
      // resolver is freed.
      kLog.debug("mDNS resolve of {} failed: {}", shown(fullname_of(browse, name ? name : "")),
                 avahi_error_text(avahi_client_errno(avahi_service_resolver_get_client(resolver))));
      // The announcement stays, so that its removal is still reported; the resolver goes.
      avahi_service_resolver_free(resolver);
      // Cleared so that a later removal does not free the resolver a second time.
      announcement->resolver = nullptr;
      return;
    }
    // An answer without a usable address clears the earlier one, and the service is still reported
    // with whatever addresses its other announcements have.
    announcement->address = address ? to_ip(*address) : std::nullopt;
    report(browse, *announcement, port, txt);
  }

  static void on_browse(AvahiServiceBrowser*, AvahiIfIndex interface, AvahiProtocol protocol,
                        AvahiBrowserEvent event, const char* name, const char*, const char*,
                        AvahiLookupResultFlags, void* userdata) {
    auto* browse = static_cast<Browse*>(userdata);
    switch (event) {
      case AVAHI_BROWSER_NEW: {
        if (!name) return;
        // Name, interface and protocol together identify an announcement; a repeat of all three
        // would otherwise start a second resolver.
        const bool known = std::ranges::any_of(browse->announcements, [&](const Announcement& a) {
          return a.name == name && a.interface == interface && a.protocol == protocol;
        });
        if (known) return;
        // The cap counts announcements, not names: an instance seen on two interfaces over both
        // IPv4 and IPv6 takes four of the 512 places.
        if (browse->announcements.size() >= kMdnsMaxResolvers) {
          if (!browse->warned_resolvers) {
            browse->warned_resolvers = true;
            kLog.warn("mDNS browse {}: more than {} instances; ignoring the rest", browse->service_type,
                      kMdnsMaxResolvers);
          }
          return;
        }
        // Sent before the resolver exists, so it is queued ahead of any result. An instance
        // announced on several interfaces or protocols gives one such event for each, but a single
        // `ServiceRemoved` at the end.
        browse->emit(ServiceFound{browse->service_type, fullname_of(*browse, name)});
        // The entry must be in the list before the resolver starts, as its address is handed over
        // as the callback's userdata.
        Announcement& a = browse->announcements.emplace_back();
        a.browse = browse;
        a.name = name;
        a.interface = interface;
        a.protocol = protocol;
        // Kept until the instance is removed, so that later TXT changes are reported too.
        a.resolver = avahi_service_resolver_new(browse->impl->client, interface, protocol, name,
                                                browse->type.c_str(), "local", AVAHI_PROTO_UNSPEC,
                                                static_cast<AvahiLookupFlags>(0), on_resolve, &a);
        // The announcement is kept even without a resolver, so that its removal can still be
        // matched and reported.
        if (!a.resolver) {
          kLog.debug("mDNS resolver for {} not started: {}", shown(fullname_of(*browse, name)),
                     avahi_error_text(avahi_client_errno(browse->impl->client)));
        }
        return;
      }
      case AVAHI_BROWSER_REMOVE: {
        if (!name) return;
        const auto found = std::ranges::find_if(browse->announcements, [&](const Announcement& a) {
          return a.name == name && a.interface == interface && a.protocol == protocol;
        });
        if (found == browse->announcements.end()) return;
        // The resolver goes before the entry it points to; in the other order its callback data
        // would dangle.
        if (found->resolver) avahi_service_resolver_free(found->resolver);
        browse->announcements.erase(found);
        // Gone only when no interface or protocol announces the instance any more.
        const bool still_there =
            std::ranges::any_of(browse->announcements, [&](const Announcement& a) { return a.name == name; });
        if (!still_there) browse->emit(ServiceRemoved{browse->service_type, fullname_of(*browse, name)});
        return;
      }
      case AVAHI_BROWSER_ALL_FOR_NOW:
        // Marks the end of the first sweep only. The browser stays active, and later arrivals and
        // removals still produce events.
        browse->emit(SearchStopped{});
        return;
      case AVAHI_BROWSER_CACHE_EXHAUSTED:
        return;
      case AVAHI_BROWSER_FAILURE:
        kLog.debug("mDNS browse {} failed: {}", browse->service_type,
                   avahi_error_text(avahi_client_errno(browse->impl->client)));
        // Ends this browse alone. Its entry stays in `browses` until `shutdown`.
        browse->sender.close();
        return;
    }
  }
};

MdnsDaemon::MdnsDaemon(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

MdnsDaemon::~MdnsDaemon() { shutdown(); }

Result<std::shared_ptr<MdnsDaemon>> MdnsDaemon::create() {
  // On the heap from the start, because avahi keeps the raw pointer as userdata; moving the
  // `unique_ptr` into the daemon later leaves that address unchanged.
  auto impl = std::make_unique<Impl>();
  impl->poll = avahi_threaded_poll_new();
  if (!impl->poll) return fail("{}", avahi_error_text(AVAHI_ERR_NO_MEMORY));
  int error = 0;
  // Without AVAHI_CLIENT_NO_FAIL: a missing daemon is an error now, and a daemon that
  // goes away later ends the client (reported as a closed channel), not a silent wait.
  impl->client = avahi_client_new(avahi_threaded_poll_get(impl->poll), static_cast<AvahiClientFlags>(0),
                                  Impl::on_client, impl.get(), &error);
  if (!impl->client) {
    avahi_threaded_poll_free(impl->poll);
    impl->poll = nullptr;
    return fail("{}", avahi_error_text(error));
  }
  // The thread starts only once the client exists, so the set-up above needs no poll lock. On
  // failure the client is freed before the poll it is attached to.
  if (avahi_threaded_poll_start(impl->poll) < 0) {
    avahi_client_free(impl->client);
    avahi_threaded_poll_free(impl->poll);
    impl->client = nullptr;
    impl->poll = nullptr;
    return fail("cannot start the avahi poll thread");
  }
  // `make_shared` could not reach the private constructor.
  return std::shared_ptr<MdnsDaemon>(new MdnsDaemon(std::move(impl)));
}

Result<Receiver<BrowseEvent>> MdnsDaemon::browse(std::string_view service_type) {
  std::lock_guard guard(impl_->shutdown_mutex);
  if (impl_->stopped) return fail("{}", avahi_error_text(AVAHI_ERR_BAD_STATE));
  auto [sender, receiver] = make_channel<BrowseEvent>(kMdnsEventQueueCapacity);
  // No callback can run until the unlock, so `on_browse` never sees a `Browse` whose fields are
  // half filled in. The list keeps its address stable for the userdata.
  avahi_threaded_poll_lock(impl_->poll);
  Impl::Browse& browse = impl_->browses.emplace_back(std::move(sender));
  browse.impl = impl_.get();
  browse.type = browse_type_of(service_type);
  // Rebuilt from the stripped type, so "_raop._tcp" and "_raop._tcp.local." both give
  // "_raop._tcp.local." in events.
  browse.service_type = browse.type + ".local.";
  browse.browser = avahi_service_browser_new(impl_->client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, browse.type.c_str(),
                                             "local", static_cast<AvahiLookupFlags>(0), Impl::on_browse, &browse);
  std::optional<std::string> failure;
  if (!browse.browser) {
    failure = avahi_error_text(avahi_client_errno(impl_->client));
    // The lock has been held since the entry was added, so the last element is still this one.
    impl_->browses.pop_back();
  } else if (avahi_client_get_state(impl_->client) == AVAHI_CLIENT_FAILURE) {
    // The daemon went before this browse existed: its reader learns that at once.
    browse.sender.close();
  }
  avahi_threaded_poll_unlock(impl_->poll);
  if (failure) return fail("{}", *failure);
  return std::move(receiver);
}

void MdnsDaemon::shutdown() {
  std::lock_guard guard(impl_->shutdown_mutex);
  if (impl_->stopped) return;
  impl_->stopped = true;
  // Must come first, and from a thread other than the poll thread: it waits for that thread to
  // end. After it no callback can run, and the rest may touch client and browses without the poll
  // lock.
  avahi_threaded_poll_stop(impl_->poll);
  // Freeing the client frees its browsers and resolvers.
  avahi_client_free(impl_->client);
  // The client's watches and timers live on the poll, so the poll is freed after it.
  avahi_threaded_poll_free(impl_->poll);
  impl_->client = nullptr;
  impl_->poll = nullptr;
  // Readers may still hold their receivers; closing tells them that nothing more will come.
  for (Impl::Browse& browse : impl_->browses) browse.sender.close();
  impl_->browses.clear();
}

}  // namespace corvane::airplay
