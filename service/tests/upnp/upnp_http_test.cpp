// The renderer clients against a fake renderer on loopback: exact requests, odd but
// valid answers, the response cap, peers that never close or trickle, and forged SSDP
// answers that must not be followed.
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/socket.hpp"
#include "upnp/ssdp.hpp"
#include "support/fake_renderer.hpp"
#include "support/process.hpp"
#include "upnp/upnp.hpp"
#include "upnp/upnp_http.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using testing::FakeRenderer;
using testing::FakeReply;
using testing::http_ok;

// Builds a two-service description whose AVTransport control URL is the caller's, inserted without
// escaping. The RenderingControl URL is fixed as "rc/ctl", with no leading slash, so a description
// that parses also shows how a relative URL is resolved.
std::string description_xml(const std::string& avt_control) {
  return "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\"><device>"
         "<friendlyName>Fake Renderer</friendlyName><UDN>uuid:fake-1</UDN><serviceList>"
         "<service><serviceType>urn:schemas-upnp-org:service:AVTransport:1</serviceType>"
         "<controlURL>" + avt_control + "</controlURL><eventSubURL>/avt/evt</eventSubURL></service>"
         "<service><serviceType>urn:schemas-upnp-org:service:RenderingControl:1</serviceType>"
         "<controlURL>rc/ctl</controlURL><eventSubURL>/rc/evt</eventSubURL></service>"
         "</serviceList></device></root>";
}

// One fetch is checked from both ends: the bytes the fake received, then the Renderer built from
// its answer. The request is compared whole, so a change in header order, spacing or the
// User-Agent fails here.
TEST(UpnpHttp, DescriptionRequestAndRenderer) {
  FakeRenderer fake(FakeReply{http_ok(description_xml("/avt/ctl"))});
  // The query and the fragment are there to be dropped: the expected request line is "GET
  // /desc.xml", without "?cache=1" or "#top". The SOAP POST further down keeps its query.
  auto renderer = ssdp::fetch_description(fake.url("/desc.xml?cache=1#top"));
  ASSERT_TRUE(renderer) << renderer.error().chain();
  const std::string base = fmt::format("http://127.0.0.1:{}", fake.port());
  EXPECT_EQ(fake.requests().at(0), fmt::format("GET /desc.xml HTTP/1.0\r\nHost: 127.0.0.1:{}\r\nUser-Agent: corvane/0.1\r\n"
                                               "Connection: close\r\nAccept: text/xml, application/xml, */*\r\n\r\n",
                                               fake.port()));
  // The four service URLs are stored absolute. "/avt/ctl" is appended to the scheme, host and
  // port, and the relative "rc/ctl" comes out as "/rc/ctl" because the description itself lies at
  // the root.
  EXPECT_EQ(renderer->friendly_name, "Fake Renderer");
  EXPECT_EQ(renderer->udn, "uuid:fake-1");
  EXPECT_EQ(renderer->base_url, base);
  EXPECT_EQ(renderer->av_transport_control_url, base + "/avt/ctl");
  EXPECT_EQ(renderer->av_transport_event_url, base + "/avt/evt");
  EXPECT_EQ(renderer->rendering_control_url, base + "/rc/ctl");
  EXPECT_EQ(renderer->rendering_control_event_url, base + "/rc/evt");
  EXPECT_EQ(renderer->ip, boost::asio::ip::make_address("127.0.0.1"));
  // The URL holds a literal address, so exactly one address is expected here, the same one as in
  // ip.
  EXPECT_EQ(renderer->resolved_ips.size(), 1u);
  EXPECT_TRUE(renderer->group_member_names.empty() && renderer->extra_ips.empty() && !renderer->zone_name);
}

// The URL has no path at all, yet the request line needs one, so "/" has to be supplied. The raw
// http_get is enough, since only the request matters.
TEST(UpnpHttp, EmptyPathSendsSlash) {
  FakeRenderer fake(FakeReply{http_ok(description_xml("/c"))});
  ASSERT_TRUE(ssdp::http_get(fake.url(""), 3s));
  EXPECT_TRUE(fake.requests().at(0).starts_with("GET / HTTP/1.0\r\n"));
}

TEST(UpnpHttp, ServiceUrlsMustStayOnTheDescriptionsHost) {
  // The entries differ from the description's origin in one part each: another host, https in
  // place of http, and port 1 in place of the fake's port. A single mismatch is enough to fail the
  // whole fetch; no Renderer with the bad URL left out is returned.
  for (const char* control : {"http://10.99.0.1/avt", "https://127.0.0.1/avt", "http://127.0.0.1:1/avt"}) {
    FakeRenderer fake(FakeReply{http_ok(description_xml(control))});
    auto renderer = ssdp::fetch_description(fake.url("/d.xml"));
    ASSERT_FALSE(renderer) << control;
    // The message quotes the control URL as the description gave it, followed by the origin it was
    // held against, port included.
    EXPECT_EQ(renderer.error().message(),
              fmt::format("service URL {} is not http on http://127.0.0.1:{}", control, fake.port()));
  }
  // The same host and port written out in full is fine.
  FakeRenderer fake(FakeReply{});
  // The reply has to name the fake's own port, which is known once the fake exists, so it starts
  // with an empty reply and gets the real one before the fetch.
  fake.set_reply(FakeReply{http_ok(description_xml(fake.url("/avt")))});
  auto renderer = ssdp::fetch_description(fake.url("/d.xml"));
  ASSERT_TRUE(renderer) << renderer.error().chain();
  EXPECT_EQ(renderer->av_transport_control_url, fake.url("/avt"));
}

TEST(UpnpHttp, OddButValidDescriptionAnswers) {
  const std::string xml = description_xml("/c");
  // All four answers must give the same Renderer. The chunked one cuts the XML after 20 bytes, so
  // its first size line is "14" in hex and the second chunk holds the rest. The 404 case passes
  // because a description is judged by its body, whereas SOAP answers are judged by their status
  // line.
  const struct {
    const char* what;
    std::string reply;
  } cases[] = {
      {"chunked", fmt::format("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n{:x}\r\n{}\r\n{:x}\r\n{}\r\n0\r\n\r\n",
                              20, xml.substr(0, 20), xml.size() - 20, xml.substr(20))},
      {"bare LF", "HTTP/1.0 200 OK\nContent-Type: text/xml\n\n" + xml},
      {"BOM and blank lines", "HTTP/1.0 200 OK\r\n\r\n\xEF\xBB\xBF\r\n\r\n  " + xml},
      {"error status with a description", "HTTP/1.0 404 Not Found\r\n\r\n" + xml},
  };
  for (const auto& c : cases) {
    FakeRenderer fake(FakeReply{c.reply});
    auto renderer = ssdp::fetch_description(fake.url("/d.xml"));
    // The case name goes into the failure text, because the assertion line is the same for the
    // whole table.
    ASSERT_TRUE(renderer) << c.what << ": " << renderer.error().chain();
    EXPECT_EQ(renderer->friendly_name, "Fake Renderer") << c.what;
  }
  // This head ends in a single CR LF with no blank line after it, so no body can be located. The
  // 41 bytes in the message are 17 for the status line and 24 for the header, line ends included.
  FakeRenderer headless(FakeReply{"HTTP/1.0 200 OK\r\nContent-Type: text/xml\r\n"});
  auto failed = ssdp::http_get(headless.url("/d.xml"), 3s);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "response missing header/body separator (41 bytes)");
}

// The limit covers the head and the body together, and it is inclusive: a response of exactly
// 1048576 bytes passes and one byte more fails. Both sides of that edge are tested for the GET and
// for the SOAP path.
TEST(UpnpHttp, EveryAnswerIsCappedAtOneMebibyte) {
  const std::string head = "HTTP/1.0 200 OK\r\n\r\n";
  // The 19 bytes of the head are taken off, which leaves 1048557 bytes of body, so head + exact
  // lands right on the limit.
  const std::string exact(upnp_http::kMaxResponseBytes - head.size(), 'x');
  {
    FakeRenderer fake(FakeReply{head + exact});
    auto body = ssdp::http_get(fake.url("/big"), 3s);
    ASSERT_TRUE(body) << body.error().chain();
    EXPECT_EQ(body->size(), exact.size());
  }
  {
    // The one extra byte turns success into an error, not into a shortened body. The chain also
    // shows the "GET url" context that fetch_description puts in front of the cause.
    FakeRenderer fake(FakeReply{head + exact + "x"});
    auto renderer = ssdp::fetch_description(fake.url("/big"));
    ASSERT_FALSE(renderer);
    EXPECT_EQ(renderer.error().chain(), fmt::format("GET {}: response exceeds 1048576 bytes", fake.url("/big")));
  }
  const std::string soap_head = "HTTP/1.1 200 OK\r\n\r\n";
  const std::string action = "urn:schemas-upnp-org:service:ZoneGroupTopology:1#GetZoneGroupState";
  {
    // Again exactly at the limit, here with the cap passed to soap_call as an argument.
    FakeRenderer fake(FakeReply{soap_head + std::string(upnp_http::kMaxResponseBytes - soap_head.size(), 'y')});
    EXPECT_TRUE(upnp::soap_call(fake.url("/zgt"), action, "<e/>", upnp_http::kMaxResponseBytes));
  }
  {
    // The added 1 puts the answer one byte over. The fake serves this same reply to both calls
    // below.
    FakeRenderer fake(FakeReply{soap_head + std::string(upnp_http::kMaxResponseBytes - soap_head.size() + 1, 'y')});
    auto result = upnp::get_zone_group_state(fake.url("/zgt"));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().chain(), "SOAP " + action + " response exceeds 1048576 bytes");
    // Actions without a cap of their own are capped all the same.
    auto stopped = upnp::stop(fake.url("/avt"));
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().message(),
              "SOAP urn:schemas-upnp-org:service:AVTransport:1#Stop response exceeds 1048576 bytes");
  }
}

TEST(UpnpHttp, SoapRequestIsExactAndJudgedByItsStatusLine) {
  // The fake's answer is a fragment with an undeclared prefix and no Body element, and the volume
  // is still read from it: the value is found by its tag and not by parsing the envelope.
  FakeRenderer fake(FakeReply{http_ok("<s:Envelope><CurrentVolume>42</CurrentVolume></s:Envelope>")});
  Renderer renderer;
  // The query must survive into the request line, because a control URL is used as the renderer
  // published it.
  renderer.rendering_control_url = fake.url("/rc/ctl?x=1");
  auto volume = upnp::read_volume(renderer);
  ASSERT_TRUE(volume) << volume.error().chain();
  EXPECT_EQ(*volume, 42u);
  // The expected body is built with the same envelope function, so this test fixes the head and
  // the arguments, while the XML text itself is fixed in upnp_test.cpp. Content-Length is taken
  // from this string's size in bytes.
  const std::string body = upnp::envelope(upnp::kRenderingControl, "GetVolume", {{"InstanceID", "0"}, {"Channel", "Master"}});
  EXPECT_EQ(fake.requests().at(0),
            fmt::format("POST /rc/ctl?x=1 HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: text/xml; charset=\"utf-8\"\r\n"
                        "Content-Length: {}\r\nSOAPAction: \"urn:schemas-upnp-org:service:RenderingControl:1#GetVolume\""
                        "\r\nConnection: close\r\nUser-Agent: corvane/0.1\r\n\r\n{}",
                        fake.port(), body.size(), body));

  // The status line alone makes this a failure, and it is quoted in the message. The body is cut
  // off after "<s:Fault>" and has no error code to add.
  FakeRenderer refusing(FakeReply{"HTTP/1.1 500 Internal Server Error\r\nContent-Length: 9\r\n\r\n<s:Fault>"});
  auto played = upnp::play(refusing.url("/avt"));
  ASSERT_FALSE(played);
  EXPECT_EQ(played.error().message(),
            "SOAP urn:schemas-upnp-org:service:AVTransport:1#Play failed: HTTP/1.1 500 Internal Server Error");

  // The sizes are hex: f is the 15 bytes of the opening tag, 3 is "17<", and 10 is the 16 bytes of
  // "/CurrentVolume>" plus a newline. The closing tag is split between two chunks, so the volume
  // can be found only after the chunks are joined.
  FakeRenderer chunked(FakeReply{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                                 "f\r\n<CurrentVolume>\r\n3\r\n17<\r\n10\r\n/CurrentVolume>\n\r\n0\r\n\r\n"});
  renderer.rendering_control_url = chunked.url("/rc");
  EXPECT_EQ(upnp::read_volume(renderer).value_or(0), 17u);

  // Bare LF: the status line passes, but there is no body to read a volume from.
  FakeRenderer bare(FakeReply{"HTTP/1.1 200 OK\n\n<CurrentVolume>5</CurrentVolume>"});
  renderer.rendering_control_url = bare.url("/rc");
  // set_volume needs nothing from the body, so an empty one is a success for it. read_volume gets
  // the same answer and fails, since it finds no tag.
  EXPECT_TRUE(upnp::set_volume(bare.url("/rc"), 5));
  EXPECT_FALSE(upnp::read_volume(renderer));

  // Two kinds of bad control URL give two messages: this one parses but has an empty host, while
  // the next does not parse at all. Both come back as errors of the call.
  auto no_host = upnp::stop("http:///avt");
  EXPECT_EQ(no_host.error().message(), "missing host");
  auto bad = upnp::stop("::not a url");
  EXPECT_EQ(bad.error().message(), "parsing control URL");
}

// get_volume's result is not looked at here; its effect shows in the VolumeSync it is given.
// Asking that object about a Windows change to 42 reveals what was stored: nothing to apply if 42
// is the known level, apply if no level was recorded.
TEST(UpnpHttp, GetVolumeRecordsTheSpeakerLevelOnlyWhenItReadsOne) {
  FakeRenderer fake(FakeReply{http_ok("<CurrentVolume>42</CurrentVolume>")});
  Renderer renderer;
  renderer.rendering_control_url = fake.url("/rc");
  auto known = std::make_shared<VolumeSync>();
  upnp::get_volume(renderer, known);
  EXPECT_FALSE(known->on_windows_volume(42).apply);  // already the speaker's level

  // The answer is a valid 200, but the tag is <Volume>, so no level can be read and the sync
  // object must stay as it was.
  FakeRenderer silent(FakeReply{http_ok("<Volume>42</Volume>")});
  renderer.rendering_control_url = silent.url("/rc");
  auto unknown = std::make_shared<VolumeSync>();
  upnp::get_volume(renderer, unknown);
  EXPECT_TRUE(unknown->on_windows_volume(42).apply);
}

// One fake records four actions in call order, and the indexes below rely on that order. The
// ASSERTs stop the test at the first failed call, before a missing request could be indexed.
TEST(UpnpHttp, ActionsSendTheirArguments) {
  FakeRenderer fake(FakeReply{http_ok("")});
  // 150 is above the range and must go out as 100, which the first check below confirms.
  ASSERT_TRUE(upnp::set_volume(fake.url("/rc"), 150));
  ASSERT_TRUE(upnp::set_mute(fake.url("/rc"), true));
  ASSERT_TRUE(upnp::set_group_mute(fake.url("/grc"), false));
  ASSERT_TRUE(upnp::set_av_transport_uri(fake.url("/avt"), "http://10.0.0.1:5901/stream.raw?a=1&b=2",
                                         upnp::didl_metadata("http://10.0.0.1:5901/stream.raw?a=1&b=2", "Corvane")));
  const auto requests = fake.requests();
  EXPECT_NE(requests[0].find("<DesiredVolume>100</DesiredVolume>"), std::string::npos);
  EXPECT_NE(requests[1].find("<DesiredMute>1</DesiredMute>"), std::string::npos);
  // Muting a group is an action of its own service, so the SOAPAction is checked along with the
  // value. Booleans travel as 1 and 0.
  EXPECT_NE(requests[2].find("SOAPAction: \"urn:schemas-upnp-org:service:GroupRenderingControl:1#SetGroupMute\""),
            std::string::npos);
  EXPECT_NE(requests[2].find("<DesiredMute>0</DesiredMute>"), std::string::npos);
  // The URI is escaped once; inside the metadata the ampersand is escaped twice.
  EXPECT_NE(requests[3].find("<CurrentURI>http://10.0.0.1:5901/stream.raw?a=1&amp;b=2</CurrentURI>"), std::string::npos);
  // The metadata is an XML document carried as the text of an argument, so its markup is escaped
  // too: "<res" becomes "&lt;res" and its quotes become "&quot;".
  EXPECT_NE(requests[3].find("&lt;res protocolInfo=&quot;http-get:*:audio/wav:"), std::string::npos);
  EXPECT_NE(requests[3].find("stream.raw?a=1&amp;amp;b=2&lt;/res&gt;"), std::string::npos);
}

TEST(UpnpHttp, NonClosingPeers) {
  // A complete, framed answer ends the exchange without waiting for the close.
  FakeRenderer framed(FakeReply{http_ok("<ok/>"), 0, 0ms, false});
  // The fake keeps its connection open after the answer, so a client that waited for the close
  // would run on until a time-out. The 4 s bound tells the two apart and leaves room for a slow
  // machine.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(upnp::stop(framed.url("/avt")));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);

  // A Content-Length that is too short (some devices count characters, not bytes) does not
  // cut the answer when the rest follows before the close.
  const std::string xml = description_xml("/c");
  const std::string short_length = "HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\n" + xml;
  // All but the last 40 bytes go out first, then the rest after 30 ms, followed by the close. The
  // first part is already far longer than the announced 10 bytes, so stopping at Content-Length
  // would lose the end of the XML.
  FakeRenderer undercounted(FakeReply{short_length, short_length.size() - 40, 30ms, true});
  auto renderer = ssdp::fetch_description(undercounted.url("/d.xml"));
  ASSERT_TRUE(renderer) << renderer.error().chain();
  EXPECT_EQ(renderer->friendly_name, "Fake Renderer");

  // Without framing, the end is the close; a peer that holds on runs into the read time-out.
  FakeRenderer unframed(FakeReply{http_ok("<ok/>", false), 0, 0ms, false});
  // The second value is the read time-out and the third bounds the whole exchange. With 300 ms
  // against 5000 ms the read time-out strikes first, and the message below names it.
  const upnp_http::Limits limits{1000ms, 300ms, 5000ms};
  auto result = upnp_http::exchange(SocketAddress{boost::asio::ip::make_address("127.0.0.1"), unframed.port()},
                                    "GET / HTTP/1.0\r\n\r\n", "", limits);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), fmt::format("reading from 127.0.0.1:{} timed out after 300ms", unframed.port()));
}

TEST(UpnpHttp, SlowDrip) {
  // One byte every 20 ms never trips a per-read time-out; the whole-exchange deadline ends it.
  FakeRenderer drip(FakeReply{http_ok(std::string(200, 'z'), false), 1, 20ms, true});
  // The 200 body bytes alone need about 4 s at 20 ms each, far beyond the 600 ms allowed for the
  // exchange, while each 20 ms gap stays well below the 300 ms read limit. The different message
  // shows which limit ended it.
  const upnp_http::Limits limits{1000ms, 300ms, 600ms};
  auto result = upnp_http::exchange(SocketAddress{boost::asio::ip::make_address("127.0.0.1"), drip.port()},
                                    "GET / HTTP/1.0\r\n\r\n", "", limits);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), fmt::format("no complete response from 127.0.0.1:{} within 600ms", drip.port()));

  // A short answer dripped slowly still arrives whole.
  FakeRenderer slow(FakeReply{http_ok("<CurrentVolume>9</CurrentVolume>"), 8, 30ms, true});
  Renderer renderer;
  // Eight bytes every 30 ms split the tag over several reads, so the answer must be gathered
  // before it is searched. A failed read would show up as 0.
  renderer.rendering_control_url = slow.url("/rc");
  EXPECT_EQ(upnp::read_volume(renderer).value_or(0), 9u);
}

TEST(UpnpHttp, RefusesAddressesNoPeerCanHave) {
  // The unspecified address, multicast and broadcast for IPv4, then unspecified and multicast for
  // IPv6. None of them names a single host, so the error must be the refusal itself and not a
  // failed connection.
  for (const char* address : {"0.0.0.0", "224.0.0.1", "255.255.255.255", "::", "ff02::1"}) {
    auto result = upnp_http::exchange(SocketAddress{boost::asio::ip::make_address(address), 80}, "x", "",
                                      upnp_http::Limits{});
    ASSERT_FALSE(result) << address;
    EXPECT_TRUE(result.error().message().starts_with("refusing to connect to ")) << address;
  }
}

// The datagrams are sent before collecting starts and wait in the bound socket's queue, so no
// second thread is needed. The fake would serve a valid description, which means an empty result
// comes from refusing the locations and not from a failed fetch.
TEST(UpnpHttp, ForgedSsdpAnswersAreNotFollowed) {
  FakeRenderer local(FakeReply{http_ok(description_xml("/c"))});
  UniqueFd receiver(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  // The 50000 microseconds make a blocking receive give up after 50 ms of silence; without a
  // time-out it could wait forever on an empty queue.
  const timeval timeout{0, 50000};
  ::setsockopt(receiver.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  // Port 0 lets the kernel choose a free port. The real one has to be read back after bind,
  // because the sender needs it as its target.
  const Sockaddr any = to_sockaddr(SocketAddress{boost::asio::ip::make_address("127.0.0.1"), 0});
  ASSERT_EQ(::bind(receiver.get(), any.get(), any.length), 0);
  auto bound = local_address_of(receiver.get());
  ASSERT_TRUE(bound);

  UniqueFd sender(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  const Sockaddr to = to_sockaddr(*bound);
  // The first location points at the running fake, the second at a host other than the datagram's
  // sender, and the third gives a host name in place of an address.
  for (const std::string& location : {local.url("/desc.xml"), std::string("http://10.99.0.7:49152/desc.xml"),
                                     std::string("http://localhost:") + std::to_string(local.port()) + "/desc.xml"}) {
    const std::string answer = "HTTP/1.1 200 OK\r\nST: urn:schemas-upnp-org:device:MediaRenderer:1\r\nLOCATION: " +
                               location + "\r\n\r\n";
    ASSERT_GT(::sendto(sender.get(), answer.data(), answer.size(), 0, to.get(), to.length), 0);
  }
  // An oversized datagram is a receive error, not a cut answer.
  const std::string huge = "HTTP/1.1 200 OK\r\nLOCATION: " + local.url("/desc.xml") + "\r\n" + std::string(5000, 'x');
  ASSERT_GT(::sendto(sender.get(), huge.data(), huge.size(), 0, to.get(), to.length), 0);

  std::vector<UniqueFd> sockets;
  // The descriptor moves into the vector and from there into collect_responses, so receiver no
  // longer owns a socket after this line.
  sockets.push_back(std::move(receiver));
  const auto renderers = ssdp::collect_responses(std::move(sockets), 400ms);
  EXPECT_TRUE(renderers.empty());
  // An empty list alone could also mean a fetch that was tried and failed; zero connections proves
  // that none was attempted on the fake.
  EXPECT_EQ(local.connections(), 0);
}

// Runs the real binary with two options that contradict each other. It must exit with code 1 and
// say why on stderr, rather than list nothing as if no speakers were found.
TEST(ListSpeakers, RefusesToRunWithoutDiscovery) {
  test::TempHome home;
  auto run = test::run(CORVANE_BINARY, {"--headless", "--list-speakers", "--no-discovery", "--no-airplay"}, home.env());
  EXPECT_EQ(run.code, 1);
  EXPECT_NE(run.err.find("fatal: --list-speakers and --no-discovery are mutually exclusive"), std::string::npos) << run.err;
}

// The body starts after the first blank line, whether the lines end in CR LF or a bare LF. A head
// with nothing behind it gives an empty body, but a head without the blank line gives no value,
// and callers must keep these two apart.
TEST(UpnpHttp, ResponseBody) {
  EXPECT_EQ(upnp_http::response_body("HTTP/1.0 200 OK\r\nA: b\r\n\r\n<x/>"), "<x/>");
  EXPECT_EQ(upnp_http::response_body("HTTP/1.0 200 OK\nA: b\n\n<x/>"), "<x/>");
  EXPECT_EQ(upnp_http::response_body("HTTP/1.0 200 OK\r\n\r\n"), "");
  EXPECT_EQ(upnp_http::response_body("HTTP/1.0 200 OK\r\nA: b\r\n"), std::nullopt);
}

// decode_body sees no headers, so it judges from the first line whether the text is chunked: one
// to eight hex digits, with at most a bare ";" after them. Anything else is returned unchanged.
// Once decoding has begun there is no error result: it stops at the first damaged or incomplete
// part and returns the whole chunks before it.
TEST(UpnpHttp, DecodeBody) {
  // In the third case "1a" is 26, the length of "<root><device/></root>xxxx". In the "200" case
  // the line reads as hex 200, or 512 bytes; far fewer follow, so the incomplete chunk is dropped
  // and nothing is left. Later size lines are read less strictly than the first, which is why "+3"
  // works there.
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"", ""},
      {"<root/>", "<root/>"},
      {"1a\r\n<root><device/></root>xxxx\r\n0\r\n\r\n", "<root><device/></root>xxxx"},
      {"5;\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", "hello world"},
      {"1A;\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\n\r\n", "abcdefghijklmnopqrstuvwxyz"},
      {"5 ; ext\r\nhello\r\n0\r\n\r\n", "5 ; ext\r\nhello\r\n0\r\n\r\n"},          // a blank: not chunked
      {"1a;name=x\r\nabc\r\n", "1a;name=x\r\nabc\r\n"},                              // extension letters
      {"<?xml version=\"1.0\"?>\r\n<root/>", "<?xml version=\"1.0\"?>\r\n<root/>"},
      {"123456789\r\nabc\r\n", "123456789\r\nabc\r\n"},                              // nine digits
      {"\r\nabc", "\r\nabc"},                                                        // empty first line
      {"5\r\nhello\r\n5\r\nwor", "hello"},                                           // cut inside a chunk
      {"5\r\nhelloXX6\r\n world\r\n", "hello"},                                      // damaged trailer
      {"5\r\nhello\r\nzz\r\nabc\r\n", "hello"},                                      // bad size line
      {"+5\r\nhello\r\n0\r\n\r\n", "+5\r\nhello\r\n0\r\n\r\n"},                      // "+" makes it not chunked
      {"5\r\nhello\r\n+3\r\nabc\r\n0\r\n\r\n", "helloabc"},                          // "+" later is allowed
      {"5\r\nhello\r\n-3\r\nabc\r\n", "hello"},
      {"5\r\nhello\r\n10000000000000000\r\nabc\r\n", "hello"},                       // does not fit 64 bits
      {"5\r\nhello\r\n\xFF\r\nabc\r\n", "hello"},                                    // not UTF-8: counts as 0
      {"200\r\n<xml>", ""},                                                          // three decimal digits
      {"3\r\nabc\r\n", "abc"},                                                       // no final chunk
  };
  for (const auto& c : cases) EXPECT_EQ(upnp_http::decode_body(c.in), c.out) << c.in;
}

// request_head writes the headers in the order given and closes with a blank line, which is there
// even when the header list is empty.
TEST(UpnpHttp, RequestHeadAndResponse) {
  EXPECT_EQ(upnp_http::request_head("GET / HTTP/1.0", {{"Host", "h:80"}, {"A", "b c"}}),
            "GET / HTTP/1.0\r\nHost: h:80\r\nA: b c\r\n\r\n");
  EXPECT_EQ(upnp_http::request_head("GET / HTTP/1.0", {}), "GET / HTTP/1.0\r\n\r\n");
  const upnp_http::Response ok("HTTP/1.1 200 OK\r\nSID: x\r\n\r\n");
  EXPECT_EQ(ok.status_line, "HTTP/1.1 200 OK");
  EXPECT_TRUE(upnp_http::expect_ok(ok, "SUBSCRIBE u"));
  // With bare LF line ends the status line must still stop at the first one, or the SID header
  // would end up in the error text. The second argument of expect_ok is the label that opens the
  // message.
  const upnp_http::Response refused("HTTP/1.1 412 Precondition Failed\nSID: x\n\n");
  EXPECT_EQ(upnp_http::expect_ok(refused, "SUBSCRIBE u").error().message(),
            "SUBSCRIBE u failed: HTTP/1.1 412 Precondition Failed");
  // A status line that ends right after the code, with no space or reason behind it, does not
  // count as success.
  EXPECT_FALSE(upnp_http::Response("HTTP/1.1 200\r\n\r\n").ok());
}

}  // namespace
}  // namespace corvane
