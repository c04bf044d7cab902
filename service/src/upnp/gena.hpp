// GENA eventing with renderers: the subscription to a renderer's (group) rendering-control
// events, its renewal on the thread `corvane-gena-renew`, its cancellation, and the reading
// of event notifications into a volume and a mute state. Also the two XML text helpers that
// event bodies and SOAP answers share.
//
// Notifications themselves arrive at the HTTP server; `ActiveSubscriptions` tells whoever
// handles them which SIDs belong to subscriptions this program currently holds.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"

namespace corvane::gena {

// The duration asked for in every SUBSCRIBE, and the one assumed when an answer names none.
inline constexpr std::uint64_t kRequestedSeconds = 1800;
// Renewals come at three quarters of the granted duration, but never sooner than this...
inline constexpr std::chrono::seconds kMinRenewalPeriod{60};
// ...and never later than three quarters of what we ask for: a renderer that grants more
// (or claims an absurd duration) is renewed as if it had granted our request.
inline constexpr std::chrono::seconds kMaxRenewalPeriod{kRequestedSeconds / 4 * 3};

// The text between the first "<tag>" and the next "</tag>" after it, unchanged. Plain text
// search: a tag with attributes or a namespace prefix is not found.
std::optional<std::string> extract_tag(std::string_view text, std::string_view tag);

// One left-to-right pass that turns &amp; &lt; &gt; &quot; &apos; into their characters;
// any other "&" (numeric references included) stays as it is.
std::string xml_unescape(std::string_view text);

// One HTTP/1.1 request with an empty body to `url` ("Host", the headers in order,
// "Content-Length: 0", "Connection: close", the user agent). The whole response (as UTF-8,
// invalid bytes replaced) when its status line contains " 200 ", else the error
// "{method} {url} failed: {status line}". A header value holding a control character is
// refused before anything is sent: values we echo must not split or end a header line.
Result<std::string> http_request(std::string_view url, std::string_view method,
                                 const std::vector<std::pair<std::string, std::string>>& headers);

// The trimmed value of the first line (of the whole response, status line and body
// included) that starts with "{NAME}:" ignoring ASCII case.
std::optional<std::string> header_value(std::string_view response, std::string_view name);

// A TIMEOUT value: "Second-" (this case) and a decimal unsigned 64-bit number with an
// optional "+"; anything else (Second-infinite, second-300) is no value.
std::optional<std::uint64_t> read_timeout(std::string_view value);

// The wait before the next renewal of a subscription granted `timeout_secs` (none: no
// subscription): 3/4 of it rounded down, at least 60 s, at most 1350 s.
std::chrono::seconds renewal_period(std::optional<std::uint64_t> timeout_secs);

// The SIDs of the subscriptions this program holds right now, for the notification
// handler. A SID counts from the moment its SUBSCRIBE answer is stored until its
// subscription is cancelled or replaced.
class ActiveSubscriptions {
 public:
  // Whether `sid` belongs to a held subscription. While a SUBSCRIBE is in flight (a
  // renderer sends its first notification right after its answer, which may overtake our
  // storing of the SID) waits up to `wait` for it to land before answering no.
  bool holds(std::string_view sid, std::chrono::milliseconds wait = std::chrono::milliseconds(2000));

 private:
  friend class Subscriber;
  void begin_subscribe();
  void end_subscribe(const std::optional<std::string>& added, const std::optional<std::string>& removed);
  void remove(const std::string& sid);

  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, int, std::less<>> sids_;  // SID -> holders (normally 1)
  int in_flight_ = 0;
};

// The subscription currently held at a renderer.
struct Subscription {
  std::string sid;        // the renderer's SID, checked free of control characters
  std::string event_url;  // where it was made
  std::uint64_t timeout_secs = kRequestedSeconds;  // granted by the last subscribe or renewal
  friend bool operator==(const Subscription&, const Subscription&) = default;
};

// One UPnP session's subscriber: the callback URL and the subscription it holds. Shared by
// the session and its renewal thread. Once cancelled (by `unsubscribe`) it never holds a
// subscription again, and its renewal thread ends.
class Subscriber {
 public:
  static std::shared_ptr<Subscriber> create(std::string callback_url,
                                            std::shared_ptr<ActiveSubscriptions> active = nullptr);

  const std::string& callback_url() const { return callback_url_; }
  std::optional<Subscription> subscription() const;
  bool cancelled() const;

 private:
  Subscriber(std::string callback_url, std::shared_ptr<ActiveSubscriptions> active);
  friend Result<std::string> subscribe(Subscriber& subscriber, std::string_view event_url);
  friend void unsubscribe(Subscriber& subscriber);
  friend class Renewer;
  friend void renew_once(Subscriber& subscriber);
  // Stores a granted subscription unless the subscriber has been cancelled meanwhile.
  bool store(Subscription subscription);
  void begin_subscribe();
  void abandon_subscribe();
  // Marks the subscriber cancelled and takes its subscription out.
  std::optional<Subscription> cancel();
  void set_timeout(const std::string& sid, std::uint64_t timeout_secs);

  const std::string callback_url_;
  const std::shared_ptr<ActiveSubscriptions> active_;
  mutable std::mutex mutex_;
  std::optional<Subscription> subscription_;
  bool cancelled_ = false;
};

// SUBSCRIBE with CALLBACK, NT and TIMEOUT; stores the granted subscription and returns its
// SID. Fails with "SID missing in subscribe response" (nothing stored) when the answer has
// no usable SID, and with "subscriber cancelled" (the fresh SID is unsubscribed again) when
// the subscriber was cancelled while the request was in flight.
Result<std::string> subscribe(Subscriber& subscriber, std::string_view event_url);

// SUBSCRIBE with SID and TIMEOUT only; the granted duration (or `requested_secs` when the
// answer names none). Touches no subscriber.
Result<std::uint64_t> renew(std::string_view event_url, std::string_view sid, std::uint64_t requested_secs);

// Cancels the subscriber and, when it held a subscription, sends UNSUBSCRIBE for it; the
// outcome is ignored. A second call sends nothing.
void unsubscribe(Subscriber& subscriber);

// One pass of the renewal loop after its wait: renews the held subscription, and on failure
// warns "GENA renew failed: {}; re-subscribing" and subscribes again at the same event URL
// (unless the subscriber was cancelled meanwhile).
void renew_once(Subscriber& subscriber);

// The renewal thread of one subscriber. It waits the renewal period on `clock` (in steps of
// at most 250 ms, so that a cancellation ends it promptly), renews, and repeats until the
// subscriber is cancelled. Joined by `join` or on destruction.
class Renewer {
 public:
  Renewer() = default;
  Renewer(Renewer&&) = default;
  Renewer& operator=(Renewer&& other) noexcept;
  ~Renewer();
  // Waits for the thread to end; it ends once the subscriber is cancelled.
  void join();
  bool joinable() const { return thread_.joinable(); }

 private:
  friend Renewer spawn_renewer(std::shared_ptr<Subscriber> subscriber, Clock& clock);
  explicit Renewer(std::thread thread) : thread_(std::move(thread)) {}
  static void run(const std::shared_ptr<Subscriber>& subscriber, Clock& clock);
  std::thread thread_;
};

// Starts `corvane-gena-renew` for the subscriber; `clock` must outlive the thread. A thread
// that cannot be started is fatal ("spawning GENA renewer").
Renewer spawn_renewer(std::shared_ptr<Subscriber> subscriber, Clock& clock = Clock::system());

// What one notification reported.
struct NotifyUpdate {
  std::optional<std::uint32_t> volume;  // not limited here
  std::optional<bool> mute;
  friend bool operator==(const NotifyUpdate&, const NotifyUpdate&) = default;
};

// The body of one NOTIFY: a RenderingControl LastChange event (Volume and Mute of the
// Master channel), or else a GroupRenderingControl property set (GroupVolume, GroupMute).
// None when it reports neither.
std::optional<NotifyUpdate> parse_notify(std::string_view body);

}  // namespace corvane::gena
