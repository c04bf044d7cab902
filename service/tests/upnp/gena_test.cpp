// GENA: reading notifications, headers and durations; the SUBSCRIBE, renewal and
// UNSUBSCRIBE exchanges against a loopback peer; the renewal thread on a scripted clock,
// its re-subscription after a refused renewal, and its end when the session cancels.
#include "upnp/gena.hpp"

#include <atomic>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/fake_renderer.hpp"
#include "support/log_capture.hpp"
#include "support/step_clock.hpp"

namespace corvane::gena {
namespace {

using namespace std::chrono_literals;
using testing::FakeRenderer;
using testing::FakeReply;
using testing::StepClock;

// LastChange carries a whole XML document as text, so the event is escaped once and the parser has
// to unescape it before reading it: <Mute/> becomes &lt;Mute/&gt;. Going character by character
// keeps the & of a fresh &lt; from being escaped again.
std::string last_change(const std::string& event) {
  std::string escaped;
  for (char c : event) {
    if (c == '<') escaped += "&lt;";
    else if (c == '>') escaped += "&gt;";
    else if (c == '"') escaped += "&quot;";
    else if (c == '&') escaped += "&amp;";
    else escaped += c;
  }
  return "<e:propertyset xmlns:e=\"urn:schemas-upnp-org:event-1-0\"><e:property><LastChange>" + escaped +
         "</LastChange></e:property></e:propertyset>";
}

// The inner elements land in instance 0, inside the RenderingControl event namespace.
std::string rcs_event(const std::string& inner) {
  return "<Event xmlns=\"urn:schemas-upnp-org:metadata-1-0/RCS/\"><InstanceID val=\"0\">" + inner +
         "</InstanceID></Event>";
}

TEST(Gena, ParseNotify) {
  // Each update is volume, then mute; no value at all means the body held nothing usable. Only the
  // Master channel, in either case, or an element without a channel counts, so LF 10 with Master
  // 35 gives 35. A mute of "yes" reads as false, not as unreadable. 4294967296 is 2^32, one more
  // than 32 bits hold, and is dropped. Blanks are tolerated around a GroupVolume text (" 25 ") but
  // not in a val attribute (" 40").
  const struct {
    std::string body;
    std::optional<NotifyUpdate> update;
  } cases[] = {
      {last_change(rcs_event("<Volume channel=\"LF\" val=\"10\"/><Volume channel=\"Master\" val=\"35\"/>")),
       NotifyUpdate{35, std::nullopt}},
      {last_change(rcs_event("<Volume val=\"+7\"/><Mute val=\"TRUE\"/>")), NotifyUpdate{7, true}},
      {last_change(rcs_event("<Mute channel=\"master\" val=\"yes\"/>")), NotifyUpdate{std::nullopt, false}},
      {last_change(rcs_event("<Mute channel=\"Master\" val=\"1\"/><Mute channel=\"RF\" val=\"0\"/>")),
       NotifyUpdate{std::nullopt, true}},
      // A later element overwrites an earlier one; unreadable values change nothing.
      {last_change(rcs_event("<Volume val=\"20\"/><Volume val=\"30\"/><Volume val=\" 40\"/><Volume val=\"\"/>"
                             "<Volume/>")),
       NotifyUpdate{30, std::nullopt}},
      {last_change(rcs_event("<rcs:Volume xmlns:rcs=\"x\" val=\"12\"/>")), NotifyUpdate{12, std::nullopt}},
      {last_change(rcs_event("<Volume val=\"4294967296\"/><Loudness val=\"1\"/>")), std::nullopt},
      // Not well-formed: no update, and the group form is not tried.
      {last_change("<Event><Volume val=\"35\">") + "<GroupVolume>25</GroupVolume>", std::nullopt},
      {"<e:propertyset><e:property><GroupVolume> 25 </GroupVolume></e:property></e:propertyset>",
       NotifyUpdate{25, std::nullopt}},
      {"<GroupMute>True</GroupMute>", NotifyUpdate{std::nullopt, true}},
      {"<GroupVolume>x</GroupVolume><GroupMute>0</GroupMute>", NotifyUpdate{std::nullopt, false}},
      {"<GroupVolume>x</GroupVolume>", std::nullopt},
      {"<e:propertyset><e:property><Other>1</Other></e:property></e:propertyset>", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_notify(c.body), c.update) << c.body;
}

TEST(Gena, HeadersAndDurations) {
  // Names match in any case and values lose their surrounding blanks. A header that is present but
  // empty gives "", which differs from the nullopt of an absent one.
  const std::string response =
      "HTTP/1.1 200 OK\r\nsid:  uuid:abc \r\nTimeout: Second-300\r\nX-Empty:\r\n\r\nBODY: here";
  EXPECT_EQ(header_value(response, "SID"), "uuid:abc");
  EXPECT_EQ(header_value(response, "timeout"), "Second-300");
  EXPECT_EQ(header_value(response, "x-empty"), "");
  EXPECT_EQ(header_value(response, "body"), "here");  // every line counts, the body's too
  EXPECT_EQ(header_value(response, "NT"), std::nullopt);
  // Lines that end in a bare LF are split as well.
  EXPECT_EQ(header_value("HTTP/1.1 200 OK\nSID: uuid:lf\n\n", "Sid"), "uuid:lf");

  // The prefix must be spelled exactly "Second-", and a single plus sign may precede the digits.
  // 18446744073709551615 is the largest 64-bit value; one more gives no value instead of wrapping
  // round to 0.
  const struct {
    std::string_view text;
    std::optional<std::uint64_t> seconds;
  } timeouts[] = {{"Second-300", 300},         {"Second-+42", 42},
                  {"Second-18446744073709551615", UINT64_MAX},
                  {"Second-18446744073709551616", std::nullopt},
                  {"Second-infinite", std::nullopt}, {"second-300", std::nullopt},
                  {"Second-", std::nullopt},   {"Second-+", std::nullopt},
                  {"Second- 30", std::nullopt}, {"Second--1", std::nullopt}};
  for (const auto& t : timeouts) EXPECT_EQ(read_timeout(t.text), t.seconds) << t.text;

  // Three quarters of the grant, rounded down and held between 60 and 1350 seconds: 82 gives 61.5
  // and so 61, 81 gives 60.75 and so 60. A grant of 0 or none at all takes the lower bound, so the
  // renewer can't spin; even UINT64_MAX stays at the upper one.
  const struct {
    std::optional<std::uint64_t> granted;
    std::int64_t period;
  } periods[] = {{1800, 1350}, {300, 225},       {82, 61},        {81, 60},
                 {0, 60},      {std::nullopt, 60}, {1801, 1350}, {UINT64_MAX, 1350}};
  for (const auto& p : periods) EXPECT_EQ(renewal_period(p.granted).count(), p.period);
}

// A renderer's eventing endpoint: grants SIDs uuid:sub-1, uuid:sub-2, ... for
// Second-{grant}, and answers renewals with 200 or, once `refuse_renewals` is set, 412.
struct EventPeer {
  // Atomic, as is the flag below, because the test's thread waits in its own request while the
  // handler answers on another one. Both come before the peer, whose handler uses them through
  // `this`, so they exist before it and are destroyed after it.
  std::atomic<int> grants{0};
  std::atomic<bool> refuse_renewals{false};
  // Sent in each answer to a SUBSCRIBE. The tests leave it alone once the peer runs, so it needs
  // no lock.
  std::string grant = "Second-300";
  FakeRenderer peer{[this](const std::string& request) {
    // A renewal and a first subscription share the method and differ by the SID header. The
    // leading line break ties the match to the start of a header line. UNSUBSCRIBE does not start
    // with "SUBSCRIBE" and falls through to the plain 200 at the end.
    const bool renewal = request.starts_with("SUBSCRIBE") && request.find("\r\nSID: ") != std::string::npos;
    if (renewal && refuse_renewals) return FakeReply{"HTTP/1.1 412 Precondition Failed\r\nContent-Length: 0\r\n\r\n"};
    // No SID in this answer: a renewal keeps the one it was sent with.
    if (renewal) return FakeReply{fmt::format("HTTP/1.1 200 OK\r\nTIMEOUT: {}\r\nContent-Length: 0\r\n\r\n", grant)};
    if (request.starts_with("SUBSCRIBE")) {
      // Counted before it is formatted, so the first SID is uuid:sub-1. Renewals don't count, so
      // the number tells how many fresh subscriptions were made.
      return FakeReply{fmt::format("HTTP/1.1 200 OK\r\nSID: uuid:sub-{}\r\nTIMEOUT: {}\r\nContent-Length: 0\r\n\r\n",
                                   ++grants, grant)};
    }
    return FakeReply{"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"};
  }};

  std::string url() const { return peer.url("/evt"); }
  std::string host() const { return fmt::format("127.0.0.1:{}", peer.port()); }
  // The three request builders give the exact text, so header order and spelling are checked too.
  // Only this first SUBSCRIBE names a callback and an event type. It asks for 1800 seconds
  // whatever `grant` says.
  std::string subscribe_request() const {
    return fmt::format(
        "SUBSCRIBE /evt HTTP/1.1\r\nHost: {}\r\nCALLBACK: <http://127.0.0.1:5901/gena>\r\nNT: upnp:event\r\n"
        "TIMEOUT: Second-1800\r\nContent-Length: 0\r\nConnection: close\r\nUser-Agent: corvane/0.1\r\n\r\n",
        host());
  }
  // A renewal identifies itself by SID alone, without CALLBACK or NT.
  std::string renewal_request(int sid) const {
    return fmt::format(
        "SUBSCRIBE /evt HTTP/1.1\r\nHost: {}\r\nSID: uuid:sub-{}\r\nTIMEOUT: Second-1800\r\nContent-Length: 0\r\n"
        "Connection: close\r\nUser-Agent: corvane/0.1\r\n\r\n",
        host(), sid);
  }
  // Like a renewal, but without a TIMEOUT.
  std::string unsubscribe_request(int sid) const {
    return fmt::format(
        "UNSUBSCRIBE /evt HTTP/1.1\r\nHost: {}\r\nSID: uuid:sub-{}\r\nContent-Length: 0\r\nConnection: close\r\n"
        "User-Agent: corvane/0.1\r\n\r\n",
        host(), sid);
  }
};

TEST(Gena, SubscribeUnsubscribeAndTheSidsWeHold) {
  EventPeer renderer;
  auto active = std::make_shared<ActiveSubscriptions>();
  auto subscriber = Subscriber::create("http://127.0.0.1:5901/gena", active);
  test::LogCapture log;
  auto sid = subscribe(*subscriber, renderer.url());
  ASSERT_TRUE(sid) << sid.error().chain();
  EXPECT_EQ(*sid, "uuid:sub-1");
  // The duration kept is the 300 seconds granted, not the 1800 asked for.
  EXPECT_EQ(subscriber->subscription(), (Subscription{"uuid:sub-1", renderer.url(), 300}));
  EXPECT_EQ(log.count("GENA subscribed: sid=uuid:sub-1 timeout=300s"), 1);
  EXPECT_TRUE(active->holds("uuid:sub-1"));
  EXPECT_FALSE(active->holds("uuid:sub-2"));

  // Ends the subscription at the renderer, clears it here and takes the SID out of the active set.
  // It also marks the subscriber as cancelled, which the late subscribe below runs into.
  unsubscribe(*subscriber);
  unsubscribe(*subscriber);  // sends nothing
  EXPECT_EQ(renderer.peer.requests(),
            (std::vector<std::string>{renderer.subscribe_request(), renderer.unsubscribe_request(1)}));
  EXPECT_FALSE(active->holds("uuid:sub-1"));
  EXPECT_EQ(subscriber->subscription(), std::nullopt);
  // Cancelled for good: a late subscribe is undone at the renderer at once.
  EXPECT_FALSE(subscribe(*subscriber, renderer.url()));
  // The peer did grant a second SID. Without this UNSUBSCRIBE it would keep a subscription that
  // nobody here holds.
  EXPECT_EQ(renderer.peer.requests().back(), renderer.unsubscribe_request(2));
  EXPECT_FALSE(active->holds("uuid:sub-2"));
}

TEST(Gena, SubscribeAnswers) {
  // A missing or unreadable TIMEOUT counts as the 1800 seconds requested; "second-300" is
  // unreadable because of its small s. An empty SID is a missing one, and a 412 fails even with a
  // SID. In the control character case the literal is split after \x01, since a directly following
  // b would be read as another hex digit.
  const struct {
    std::string reply;
    std::optional<Subscription> stored;  // the event URL is filled in below
    std::string error;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nsid: uuid:x\r\ntimeout: Second-infinite\r\n\r\n", Subscription{"uuid:x", "", 1800}, ""},
      {"HTTP/1.1 200 OK\r\nSID: uuid:x\r\nTIMEOUT: second-300\r\n\r\n", Subscription{"uuid:x", "", 1800}, ""},
      {"HTTP/1.1 200 OK\r\nSID: uuid:x\r\n\r\n", Subscription{"uuid:x", "", 1800}, ""},
      {"HTTP/1.1 200 OK\r\nTIMEOUT: Second-300\r\n\r\n", std::nullopt, "SID missing in subscribe response"},
      {"HTTP/1.1 200 OK\r\nSID:\r\n\r\n", std::nullopt, "SID missing in subscribe response"},
      // A SID that would be echoed with a control character inside is no SID.
      {"HTTP/1.1 200 OK\r\nSID: uuid:a\x01" "b\r\n\r\n", std::nullopt, "SID missing in subscribe response"},
      {"HTTP/1.1 200 OK\r\nSID: uuid:a\rX-Injected: 1\r\n\r\n", std::nullopt, "SID missing in subscribe response"},
      {"HTTP/1.1 412 Precondition Failed\r\nSID: uuid:x\r\n\r\n", std::nullopt,
       "SUBSCRIBE {} failed: HTTP/1.1 412 Precondition Failed"},
  };
  for (const auto& c : cases) {
    // A new peer and subscriber for each case, so that nothing stored by one can satisfy the next.
    FakeRenderer renderer(FakeReply{c.reply});
    auto subscriber = Subscriber::create("http://127.0.0.1:5901/gena");
    auto sid = subscribe(*subscriber, renderer.url("/evt"));
    auto expected = c.stored;
    if (expected) expected->event_url = renderer.url("/evt");
    // Checked for failures as well: they must leave no subscription behind.
    EXPECT_EQ(subscriber->subscription(), expected) << c.reply;
    if (c.error.empty()) {
      EXPECT_TRUE(sid) << c.reply;
    } else {
      ASSERT_FALSE(sid) << c.reply;
      // The URL holds a port known only at run time, so the table keeps a {} for it. Error texts
      // without a {} simply ignore the argument.
      EXPECT_EQ(sid.error().chain(), fmt::format(fmt::runtime(c.error), renderer.url("/evt"))) << c.reply;
    }
  }
}

TEST(Gena, RequestsRefuseBadUrlsAndHeaderValues) {
  FakeRenderer renderer(FakeReply{"HTTP/1.1 200 OK\r\n\r\n"});
  // Sent as it is, this value would end the SID line and add an NT header of its own. The request
  // is refused before a connection is opened, which the count of 0 shows.
  const auto refused = http_request(renderer.url("/evt"), "SUBSCRIBE", {{"SID", "uuid:a\r\nNT: x"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().chain(), "header SID holds control characters; not sent");
  EXPECT_EQ(renderer.connections(), 0);

  const auto unparsable = http_request("not a url", "SUBSCRIBE", {});
  ASSERT_FALSE(unparsable);
  EXPECT_TRUE(unparsable.error().chain().starts_with("parse not a url: ")) << unparsable.error().chain();
  // This URL parses but names no host, so it gets a different error from the text above that is no
  // URL.
  const auto hostless = http_request("file:///evt", "SUBSCRIBE", {});
  ASSERT_FALSE(hostless);
  EXPECT_EQ(hostless.error().chain(), "no host in file:///evt");

  const auto renewed = renew(renderer.url("/evt"), "uuid:z", 1800);
  ASSERT_TRUE(renewed);
  EXPECT_EQ(*renewed, 1800u);  // no TIMEOUT in the answer: the requested duration
}

// Lets the renewal thread run on the scripted clock until it is about to pass `at`.
void run_until_parked(StepClock& clock, Clock::Duration at) {
  // Read before the clock moves: the thread may park again at once, and a count taken afterwards
  // would already include that park and leave the wait looking for another.
  const auto parks = clock.parks();
  clock.run_to(at);
  // A failed ASSERT leaves only this helper; the calling test goes on to its own checks.
  ASSERT_TRUE(clock.wait_parked(parks));
}

TEST(Gena, RenewsAtThreeQuartersOfTheGrantAndResubscribesAfterARefusal) {
  EventPeer renderer;
  auto active = std::make_shared<ActiveSubscriptions>();
  auto subscriber = Subscriber::create("http://127.0.0.1:5901/gena", active);
  ASSERT_TRUE(subscribe(*subscriber, renderer.url()));
  test::LogCapture log;
  StepClock clock;
  Renewer renewer = spawn_renewer(subscriber, clock);
  // Whatever fails below, the thread ends before the clock goes.
  const std::shared_ptr<void> ends(nullptr, [&](void*) {
    // A shared_ptr runs its deleter even for a null pointer, so this works as a scope guard. The
    // order matters: cancel first, then wake the sleeper so that it sees the cancellation, then
    // join. After a full run the test has already done all three, so each has to bear a second
    // call.
    unsubscribe(*subscriber);
    clock.release();
    renewer.join();
  });

  // Granted 300 s: nothing before 225 s, the renewal at 225 s.
  run_until_parked(clock, 225s - 1ms);
  // The one request is the SUBSCRIBE made before the thread started; a millisecond short of the
  // period nothing has been added.
  EXPECT_EQ(renderer.peer.requests().size(), 1u);
  run_until_parked(clock, 225s);
  EXPECT_EQ(renderer.peer.requests().back(), renderer.renewal_request(1));
  EXPECT_EQ(log.count("GENA renewed sid=uuid:sub-1 timeout=300s"), 1);

  // The renderer forgot us: one warning and a fresh SUBSCRIBE to the same event URL.
  renderer.refuse_renewals = true;
  // The renewal at 225 s was granted 300 s again, so the next is due at 225 + 225 = 450 s. By the
  // time the thread parks again it has made both the refused renewal and the new SUBSCRIBE, which
  // brings the total to four.
  run_until_parked(clock, 450s);
  auto requests = renderer.peer.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[2], renderer.renewal_request(1));
  EXPECT_EQ(requests[3], renderer.subscribe_request());
  EXPECT_EQ(log.count(fmt::format("GENA renew failed: SUBSCRIBE {} failed: HTTP/1.1 412 Precondition Failed; "
                                  "re-subscribing",
                                  renderer.url())),
            1);
  // The new SID replaces the old one in the subscriber and in the active set alike, so events
  // under the old SID no longer count as ours.
  EXPECT_EQ(subscriber->subscription()->sid, "uuid:sub-2");
  EXPECT_TRUE(active->holds("uuid:sub-2"));
  EXPECT_FALSE(active->holds("uuid:sub-1"));

  // The session ends: UNSUBSCRIBE, and the thread ends without another request.
  unsubscribe(*subscriber);
  clock.release();  // a sleeper parked at the horizon would never see the cancellation
  renewer.join();
  EXPECT_FALSE(renewer.joinable());
  requests = renderer.peer.requests();
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[4], renderer.unsubscribe_request(2));
}

TEST(Gena, ARenewalInFlightNeverBringsBackACancelledSubscription) {
  // The renewal is refused slowly; the session cancels while it is out.
  std::atomic<bool> renewal_seen{false};
  // Tells renewals by the SID header, as EventPeer does. The flag is set before the slow reply is
  // handed back, so once the test sees it, the renewer is still waiting for its answer.
  FakeRenderer renderer([&](const std::string& request) {
    if (request.starts_with("SUBSCRIBE") && request.find("\r\nSID: ") != std::string::npos) {
      renewal_seen = true;
      return FakeReply{"HTTP/1.1 412 Precondition Failed\r\nContent-Length: 0\r\n\r\n", 8, 100ms};
    }
    if (request.starts_with("SUBSCRIBE")) return FakeReply{"HTTP/1.1 200 OK\r\nSID: uuid:s\r\nTIMEOUT: Second-100\r\n\r\n"};
    return FakeReply{"HTTP/1.1 200 OK\r\n\r\n"};
  });
  auto subscriber = Subscriber::create("http://127.0.0.1:5901/gena");
  ASSERT_TRUE(subscribe(*subscriber, renderer.url("/evt")));
  test::LogCapture log;
  StepClock clock;
  // Released before the thread starts, so the sleep before the renewal (75 s for a grant of 100)
  // does not hold it up.
  clock.release();
  Renewer renewer = spawn_renewer(subscriber, clock);
  while (!renewal_seen) std::this_thread::sleep_for(1ms);
  // Falls between the renewal request and its 412. From here on the refusal must not lead to a new
  // subscription.
  unsubscribe(*subscriber);
  // Joined before the requests are read; otherwise a late re-subscription could slip past the
  // count.
  renewer.join();
  const auto requests = renderer.requests();
  // SUBSCRIBE, renewal, UNSUBSCRIBE. A fourth request would be the re-subscription that a refusal
  // normally brings.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_TRUE(requests[1].starts_with("SUBSCRIBE /evt HTTP/1.1\r\n"));
  EXPECT_TRUE(requests[2].starts_with("UNSUBSCRIBE /evt HTTP/1.1\r\n"));
  // After a cancellation the refusal is expected, so it is not logged as a failure either.
  EXPECT_EQ(log.count("GENA renew failed"), 0);
  EXPECT_EQ(subscriber->subscription(), std::nullopt);
}

TEST(Gena, AnEarlyNotificationWaitsForItsSubscribeToLand) {
  // The renderer answers slowly; a NOTIFY handler asking meanwhile learns the SID once the
  // answer is stored.
  FakeRenderer renderer(FakeReply{"HTTP/1.1 200 OK\r\nSID: uuid:early\r\n\r\n", 10, 50ms});
  auto active = std::make_shared<ActiveSubscriptions>();
  auto subscriber = Subscriber::create("http://127.0.0.1:5901/gena", active);
  // On a thread of its own, because subscribe blocks until the slow answer is in. The wait below
  // for a connection makes sure that the request is out before the set is asked.
  std::thread subscribing([&] { (void)subscribe(*subscriber, renderer.url("/evt")); });
  while (renderer.connections() == 0) std::this_thread::sleep_for(1ms);
  // The 10 s are a limit, not a delay: the call returns once the answer has been stored.
  EXPECT_TRUE(active->holds("uuid:early", 10s));
  EXPECT_FALSE(active->holds("uuid:other", 10s));  // nothing in flight any more: at once
  // The thread uses the subscriber and the renderer by reference, so it has to end before they do.
  subscribing.join();
}

}  // namespace
}  // namespace corvane::gena
