/*
 * Checks the text side of SSDP discovery without opening a socket: building the search datagram,
 * reading the location from an answer, deciding whether that location may be followed, collecting
 * locations under limits and joining URLs. Most cases are tables of inputs and expected results
 * run through one function. The collector case is different: it keeps one collector from start to
 * end, so each step relies on the number of locations accepted before it.
 */
#include "upnp/ssdp_wire.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace corvane::ssdp {
namespace {

IpAddress ip(const char* text) { return boost::asio::ip::make_address(text); }

TEST(SsdpWire, SearchDatagramIsExact) {
  // The comparison covers every byte, including the quotes around ssdp:discover, the CRLF line
  // ends and the empty line that closes the header block.
  EXPECT_EQ(search_datagram("urn:schemas-upnp-org:device:MediaRenderer:1"),
            "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 2\r\n"
            "ST: urn:schemas-upnp-org:device:MediaRenderer:1\r\nUSER-AGENT: corvane/0.1\r\n\r\n");
  EXPECT_EQ(std::string(kSearchTargets[1]), "urn:av-openhome-org:service:Product:1");
}

TEST(SsdpWire, LocationHeader) {
  // An unset location means that no such header was found, while an empty string means that the
  // header is there with no value. Names match in any case but only as a whole, so X-LOCATION and
  // LOCATIO do not count. A header is also found when no empty line follows it.
  const struct {
    std::string datagram;
    std::optional<std::string> location;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nLOCATION: http://192.168.1.20:1400/xml/device_description.xml\r\n\r\n",
       "http://192.168.1.20:1400/xml/device_description.xml"},
      {"HTTP/1.1 200 OK\r\nLocation:http://a/\r\n", "http://a/"},
      {"HTTP/1.1 200 OK\nlocation: \t http://a/x \t\n", "http://a/x"},                // bare LF, blanks trimmed
      {"HTTP/1.1 200 OK\r\nLoCaTiOn: http://first/\r\nLOCATION: http://second/\r\n", "http://first/"},
      {"HTTP/1.1 200 OK\r\nLOCATION:\r\n", ""},                                       // empty counts
      {"HTTP/1.1 200 OK\r\nLOCATION: \xC2\xA0http://a/\xE3\x80\x80\r\n", "http://a/"},  // Unicode blanks
      {"HTTP/1.1 200 OK\r\nLOCATION: http://a/\xFF\r\n", "http://a/\xEF\xBF\xBD"},     // invalid byte replaced
      {"HTTP/1.1 200 OK\r\nX-LOCATION: http://a/\r\nST: upnp:rootdevice\r\n", std::nullopt},
      {"HTTP/1.1 200 OK\r\nLOCATIO: http://a/\r\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_location(c.datagram), c.location) << c.datagram;
}

TEST(SsdpWire, OnlyLocationsOnTheSendersOwnAddressAreFollowed) {
  // Matching the sender is necessary but not sufficient: the loopback, multicast, broadcast and
  // unspecified rows are refused although host and source are equal. The scheme must be http, in
  // any case, and the port is free, as 1400 and 49152 show.
  const struct {
    const char* location;
    const char* source;
    bool followed;
  } cases[] = {
      {"http://192.168.1.20:1400/xml/device_description.xml", "192.168.1.20", true},
      {"HTTP://192.168.1.20/desc.xml", "192.168.1.20", true},
      {"http://[fe80::1]:49152/d.xml", "fe80::1", true},
      {"http://192.168.1.21/desc.xml", "192.168.1.20", false},   // another host
      {"http://127.0.0.1:5901/api/select", "127.0.0.1", false},  // a local service
      {"http://127.0.0.1:80/", "192.168.1.20", false},
      {"http://localhost/", "127.0.0.1", false},                 // not an address literal
      {"http://renderer.lan/desc.xml", "192.168.1.20", false},
      {"https://192.168.1.20/desc.xml", "192.168.1.20", false},
      {"file:///etc/passwd", "192.168.1.20", false},
      {"http://224.0.0.1/", "224.0.0.1", false},
      {"http://255.255.255.255/", "255.255.255.255", false},
      {"http://0.0.0.0/", "0.0.0.0", false},
      {"http://[::1]/", "::1", false},
      {"not a url", "192.168.1.20", false},
      {"", "192.168.1.20", false},
  };
  for (const auto& c : cases) {
    // refuse_location returns a reason when it refuses and nothing when the location may be
    // followed, hence the negation.
    EXPECT_EQ(!refuse_location(c.location, ip(c.source)).has_value(), c.followed) << c.location << " from " << c.source;
  }
}

TEST(SsdpWire, CollectorDropsRepeatsAndBoundsLocations) {
  LocationCollector collector;
  const auto answer = [](const std::string& location) { return fmt::format("HTTP/1.1 200 OK\r\nLOCATION: {}\r\n\r\n", location); };
  // Of these four offers only the first is stored. The repeat, the answer without a location and
  // the one naming another host take up no room, which the next loop depends on.
  EXPECT_EQ(collector.offer(answer("http://10.0.0.1/a"), ip("10.0.0.1")).outcome, LocationCollector::Outcome::Added);
  EXPECT_EQ(collector.offer(answer("http://10.0.0.1/a"), ip("10.0.0.1")).outcome, LocationCollector::Outcome::Duplicate);
  EXPECT_EQ(collector.offer("HTTP/1.1 200 OK\r\n\r\n", ip("10.0.0.1")).outcome, LocationCollector::Outcome::NoLocation);
  EXPECT_EQ(collector.offer(answer("http://10.0.0.9/a"), ip("10.0.0.1")).outcome, LocationCollector::Outcome::Refused);

  // Eight distinct locations per source address...
  for (int i = 1; i < 8; ++i) {
    EXPECT_EQ(collector.offer(answer(fmt::format("http://10.0.0.1/{}", i)), ip("10.0.0.1")).outcome,
              LocationCollector::Outcome::Added);
  }
  const auto ninth = collector.offer(answer("http://10.0.0.1/9"), ip("10.0.0.1"));
  EXPECT_EQ(ninth.outcome, LocationCollector::Outcome::Refused);
  EXPECT_EQ(ninth.reason, "more than 8 locations from one address");
  // ...and 64 per search.
  for (int host = 2; collector.locations().size() < 64; ++host) {
    for (int i = 0; i < 8 && collector.locations().size() < 64; ++i) {
      const auto source = fmt::format("10.0.1.{}", host);
      // This must be ASSERT: if an offer were refused, the size would stop growing and the outer
      // loop would not end.
      ASSERT_EQ(collector.offer(answer(fmt::format("http://{}/{}", source, i)), ip(source.c_str())).outcome,
                LocationCollector::Outcome::Added);
    }
  }
  // This address has offered nothing before, so the limit per address cannot be what refuses it.
  const auto over = collector.offer(answer("http://10.0.2.1/x"), ip("10.0.2.1"));
  EXPECT_EQ(over.outcome, LocationCollector::Outcome::Refused);
  EXPECT_EQ(over.reason, "more than 64 locations in one search");
  // Locations keep their order of arrival, and reaching the limit does not push out the oldest.
  EXPECT_EQ(collector.locations().front(), "http://10.0.0.1/a");
}

TEST(SsdpWire, ResolveUrl) {
  const struct {
    const char* base;
    const char* url;
    const char* out;
  } cases[] = {
      {"http://10.0.0.2:1400", "/MediaRenderer/AVTransport/Control", "http://10.0.0.2:1400/MediaRenderer/AVTransport/Control"},
      {"http://10.0.0.2:1400", "MediaRenderer/AVTransport/Control", "http://10.0.0.2:1400/MediaRenderer/AVTransport/Control"},
      {"http://10.0.0.2:1400/", "/ctl", "http://10.0.0.2:1400/ctl"},
      {"http://10.0.0.2:1400//", "ctl", "http://10.0.0.2:1400/ctl"},
      {"http://10.0.0.2", "http://10.0.0.3/ctl", "http://10.0.0.3/ctl"},
      {"http://10.0.0.2", "https://10.0.0.2/ctl", "https://10.0.0.2/ctl"},
      {"http://10.0.0.2", "HTTP://10.0.0.2/ctl", "http://10.0.0.2/HTTP://10.0.0.2/ctl"},
      {"http://10.0.0.2", "", "http://10.0.0.2/"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_url(c.base, c.url), c.out) << c.url;
}

}  // namespace
}  // namespace corvane::ssdp
