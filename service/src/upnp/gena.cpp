/*
 * Obtains, renews and ends a renderer's GENA event subscription. Subscriber holds the current
 * subscription and the cancelled flag; the renewal thread and unsubscribe both go through it, so
 * an answer that arrives after a cancellation is refused. ActiveSubscriptions counts the SIDs in
 * use and the SUBSCRIBE requests still out, which lets holds wait for a SID whose answer has not
 * been stored yet. No lock is held during a network request. Where both locks are needed, the
 * Subscriber's is taken first, and ActiveSubscriptions never calls back.
 */
#include "upnp/gena.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/text.hpp"
#include "base/thread.hpp"
#include "base/panic.hpp"
#include "upnp/upnp_http.hpp"

namespace corvane::gena {
namespace {

const log::Target kLog{"corvane::gena"};

// A GENA answer is a head without a body; 64 KiB is far beyond any real one. The times are
// the speaker client's own (connect 5 s, each wait 5 s, 15 s in all).
constexpr std::size_t kMaxAnswerBytes = 65536;
// How long the renewal thread sleeps at a time, so that a cancellation ends it promptly.
constexpr std::chrono::milliseconds kWaitStep{250};

bool has_control_character(std::string_view text) {
  return std::ranges::any_of(text, [](char c) {
    // Where char is signed, UTF-8 bytes from 0x80 up are negative and would pass for control
    // characters without this cast.
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
  });
}

}  // namespace

Result<std::string> http_request(std::string_view url_text, std::string_view method,
                                 const std::vector<std::pair<std::string, std::string>>& headers) {
  const std::string shown_url = sanitize_for_log(url_text);
  auto url = upnp_http::parse_url(url_text);
  if (!url) return std::unexpected(std::move(url.error()).context(fmt::format("parse {}", shown_url)));
  if (url->host.empty()) return fail("no host in {}", shown_url);
  // A line break in a name or value would end its header line and start another, so the check
  // comes before any connection is made.
  for (const auto& [name, value] : headers) {
    if (has_control_character(name) || has_control_character(value)) {
      return fail("header {} holds control characters; not sent", sanitize_for_log(name, 64));
    }
  }

  upnp_http::HeaderList fields{{"Host", url->host_port()}};
  fields.insert(fields.end(), headers.begin(), headers.end());
  fields.insert(fields.end(), {{"Content-Length", "0"}, {"Connection", "close"},
                               {"User-Agent", std::string(upnp_http::kUserAgent)}});
  const std::string head =
      upnp_http::request_head(fmt::format("{} {} HTTP/1.1", method, url->request_target()), fields);

  auto addresses = upnp_http::resolve(url->host_address, url->port);
  if (!addresses) return std::unexpected(std::move(addresses.error()));
  if (addresses->empty()) return fail("no addrs");
  upnp_http::Limits limits;
  limits.max_response = kMaxAnswerBytes;
  limits.over_cap_prefix = fmt::format("{} ", method);
  // Only the first resolved address is tried.
  auto raw = upnp_http::exchange(SocketAddress{addresses->front(), url->port}, head, "", limits);
  if (!raw) return std::unexpected(std::move(raw.error()));
  const upnp_http::Response response(std::move(*raw));
  if (auto ok = upnp_http::expect_ok(response, fmt::format("{} {}", method, shown_url)); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  // The status line and headers are returned too, since callers read SID and TIMEOUT from them.
  return utf8_lossy(response.raw);
}

// --- ActiveSubscriptions ---------------------------------------------------------------

bool ActiveSubscriptions::holds(std::string_view sid, std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  const auto known = [&] { return sids_.find(sid) != sids_.end(); };
  if (known()) return true;
  if (in_flight_ == 0) return false;
  changed_.wait_for(lock, wait, [&] { return known() || in_flight_ == 0; });
  return known();
}

// Each call needs exactly one end_subscribe, on failure as well; a missed one would leave
// in_flight_ above zero and make holds wait its full time for every unknown SID.
void ActiveSubscriptions::begin_subscribe() {
  std::lock_guard lock(mutex_);
  ++in_flight_;
}

void ActiveSubscriptions::end_subscribe(const std::optional<std::string>& added,
                                        const std::optional<std::string>& removed) {
  {
    std::lock_guard lock(mutex_);
    --in_flight_;
    // SIDs are counted, so one that two subscribers hold stays known until both let it go. Removal
    // and addition share one lock, so no reader sees the moment between them, even when the new
    // SID equals the old.
    if (removed) {
      if (auto it = sids_.find(*removed); it != sids_.end() && --it->second == 0) sids_.erase(it);
    }
    if (added) ++sids_[*added];
  }
  // All waiters are woken, because they may be waiting for different SIDs and the end of the last
  // request concerns each of them.
  changed_.notify_all();
}

// No notification is needed: losing a SID cannot fulfil what a waiter in holds is waiting for.
void ActiveSubscriptions::remove(const std::string& sid) {
  std::lock_guard lock(mutex_);
  if (auto it = sids_.find(sid); it != sids_.end() && --it->second == 0) sids_.erase(it);
}

// --- Subscriber ------------------------------------------------------------------------

Subscriber::Subscriber(std::string callback_url, std::shared_ptr<ActiveSubscriptions> active)
    : callback_url_(std::move(callback_url)), active_(std::move(active)) {}

std::shared_ptr<Subscriber> Subscriber::create(std::string callback_url, std::shared_ptr<ActiveSubscriptions> active) {
  return std::shared_ptr<Subscriber>(new Subscriber(std::move(callback_url), std::move(active)));
}

// Returns a copy, so callers can make slow requests from it without the lock.
std::optional<Subscription> Subscriber::subscription() const {
  std::lock_guard lock(mutex_);
  return subscription_;
}

bool Subscriber::cancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

void Subscriber::begin_subscribe() {
  if (active_) active_->begin_subscribe();
}

void Subscriber::abandon_subscribe() {
  if (active_) active_->end_subscribe(std::nullopt, std::nullopt);
}

bool Subscriber::store(Subscription subscription) {
  std::lock_guard lock(mutex_);
  // Checked under the same lock that cancel takes: a cancellation either comes first and the
  // subscription is refused, or comes later and finds it stored. Both branches end the request
  // begun in subscribe.
  if (cancelled_) {
    abandon_subscribe();
    return false;
  }
  std::optional<std::string> replaced;
  if (subscription_) replaced = subscription_->sid;
  // Has to come before the move below, which empties the SID.
  if (active_) active_->end_subscribe(subscription.sid, replaced);
  subscription_ = std::move(subscription);
  return true;
}

std::optional<Subscription> Subscriber::cancel() {
  std::lock_guard lock(mutex_);
  cancelled_ = true;
  // Only the first caller gets the subscription, so a second unsubscribe sends nothing.
  auto taken = std::exchange(subscription_, std::nullopt);
  if (taken && active_) active_->remove(taken->sid);
  return taken;
}

void Subscriber::set_timeout(const std::string& sid, std::uint64_t timeout_secs) {
  std::lock_guard lock(mutex_);
  // A renewal's answer may come after the subscription was replaced; the SID check keeps it from
  // changing the newer one's timeout.
  if (subscription_ && subscription_->sid == sid) subscription_->timeout_secs = timeout_secs;
}

// --- Requests --------------------------------------------------------------------------

Result<std::string> subscribe(Subscriber& subscriber, std::string_view event_url) {
  // Counted before the request leaves, so that an event overtaking the answer finds it in flight.
  subscriber.begin_subscribe();
  auto response = http_request(event_url, "SUBSCRIBE",
                               {{"CALLBACK", fmt::format("<{}>", subscriber.callback_url())},
                                {"NT", "upnp:event"},
                                {"TIMEOUT", fmt::format("Second-{}", kRequestedSeconds)}});
  if (!response) {
    subscriber.abandon_subscribe();
    return std::unexpected(std::move(response.error()));
  }
  auto sid = header_value(*response, "SID");
  // A SID is echoed in every renewal and in the UNSUBSCRIBE: one that could end or split a
  // header line is no SID we can use.
  if (!sid || sid->empty() || has_control_character(*sid)) {
    subscriber.abandon_subscribe();
    return fail("SID missing in subscribe response");
  }
  std::uint64_t seconds = kRequestedSeconds;
  // A missing TIMEOUT, or one that read_timeout gives no value for, counts as the requested time.
  if (auto timeout = header_value(*response, "TIMEOUT")) seconds = read_timeout(*timeout).value_or(kRequestedSeconds);

  if (!subscriber.store(Subscription{*sid, std::string(event_url), seconds})) {
    // Cancelled while the request was out: the renderer must not keep this one.
    (void)http_request(event_url, "UNSUBSCRIBE", {{"SID", *sid}});
    return fail("subscriber cancelled");
  }
  kLog.info("GENA subscribed: sid={} timeout={}s", sanitize_for_log(*sid, 128), seconds);
  return *sid;
}

Result<std::uint64_t> renew(std::string_view event_url, std::string_view sid, std::uint64_t requested_secs) {
  // Sending the SID without CALLBACK and NT is what makes a SUBSCRIBE a renewal.
  auto response = http_request(event_url, "SUBSCRIBE",
                               {{"SID", std::string(sid)}, {"TIMEOUT", fmt::format("Second-{}", requested_secs)}});
  if (!response) return std::unexpected(std::move(response.error()));
  if (auto timeout = header_value(*response, "TIMEOUT")) return read_timeout(*timeout).value_or(requested_secs);
  return requested_secs;
}

void unsubscribe(Subscriber& subscriber) {
  // The local state goes first, so the renewal thread stops and the SID is dropped even when the
  // renderer does not answer.
  auto taken = subscriber.cancel();
  if (!taken) return;
  (void)http_request(taken->event_url, "UNSUBSCRIBE", {{"SID", taken->sid}});
}

void renew_once(Subscriber& subscriber) {
  const auto held = subscriber.subscription();
  if (!held) return;
  auto granted = renew(held->event_url, held->sid, kRequestedSeconds);
  if (granted) {
    subscriber.set_timeout(held->sid, *granted);
    kLog.debug("GENA renewed sid={} timeout={}s", sanitize_for_log(held->sid, 128), *granted);
    return;
  }
  // A renewal that failed because the session cancelled the subscription meanwhile must not
  // bring it back.
  if (subscriber.cancelled()) return;
  // If this fails too, the old subscription stays stored, and the thread tries again after another
  // period.
  kLog.warn("GENA renew failed: {}; re-subscribing", granted.error());
  (void)subscribe(subscriber, held->event_url);
}

// --- Renewer ---------------------------------------------------------------------------

Renewer& Renewer::operator=(Renewer&& other) noexcept {
  if (this != &other) {
    // Waits for the old thread, whose subscriber must already be cancelled.
    join();
    thread_ = std::move(other.thread_);
  }
  return *this;
}

// Blocks until the thread ends, and run returns only on cancellation: cancel the subscriber before
// destroying its Renewer, or this waits forever.
Renewer::~Renewer() { join(); }

void Renewer::join() {
  if (thread_.joinable()) thread_.join();
}

void Renewer::run(const std::shared_ptr<Subscriber>& subscriber, Clock& clock) {
  while (!subscriber->cancelled()) {
    // Read afresh each round, so a timeout granted by the last renewal sets the next period. With
    // no subscription held, the thread keeps its rounds and renew_once does nothing.
    std::optional<std::uint64_t> timeout;
    if (auto held = subscriber->subscription()) timeout = held->timeout_secs;
    const Clock::Instant due = clock.now() + renewal_period(timeout);
    for (Clock::Instant now = clock.now(); now < due; now = clock.now()) {
      if (subscriber->cancelled()) return;
      // With 100 ms left it sleeps 100 ms, otherwise 250 ms before looking at the flag again.
      clock.sleep_until(std::min<Clock::Instant>(due, now + kWaitStep));
    }
    // Catches a cancellation during the last sleep, before a request goes out.
    if (subscriber->cancelled()) return;
    renew_once(*subscriber);
  }
}

Renewer spawn_renewer(std::shared_ptr<Subscriber> subscriber, Clock& clock) {
  auto thread = spawn_thread("corvane-gena-renew",
                             [subscriber = std::move(subscriber), &clock] { Renewer::run(subscriber, clock); });
  if (!thread) panic(fmt::format("spawning GENA renewer: {}", thread.error()));
  return Renewer(std::move(*thread));
}

}  // namespace corvane::gena
