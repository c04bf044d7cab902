/*
 * Checks the text side of the UPnP client on plain strings, with no socket involved. Outgoing text
 * is compared byte for byte: a SOAP body is built first, its length is then handed to the request
 * head, and the track metadata is a separate XML document that can travel as an argument. Incoming
 * text takes the opposite way: the status line decides between success and failure, the body is
 * then unchunked, and single values are picked out by tag name without an XML parser. The cases
 * share no state, so their order does not matter.
 */
#include "upnp/upnp.hpp"

#include <gtest/gtest.h>

#include "upnp/gena.hpp"

namespace corvane::upnp {
namespace {

// Arguments become unprefixed elements in the order given, one to a line, and the service type
// serves as the namespace of the action element. The text ends without a newline, which matters
// because Content-Length counts every byte.
TEST(Upnp, EnvelopeIsExact) {
  EXPECT_EQ(envelope(kAvTransport, "Play", {{"InstanceID", "0"}, {"Speed", "1"}}),
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
            "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
            "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">\n"
            "<s:Body>\n"
            "<u:Play xmlns:u=\"urn:schemas-upnp-org:service:AVTransport:1\">\n"
            "<InstanceID>0</InstanceID>\n"
            "<Speed>1</Speed>\n"
            "</u:Play>\n"
            "</s:Body>\n"
            "</s:Envelope>");
  // Without arguments the action element keeps separate opening and closing tags and is not
  // shortened to a self-closing one.
  EXPECT_EQ(envelope(kZoneGroupTopology, "GetZoneGroupState", {}),
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
            "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
            "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">\n"
            "<s:Body>\n"
            "<u:GetZoneGroupState xmlns:u=\"urn:schemas-upnp-org:service:ZoneGroupTopology:1\">\n"
            "</u:GetZoneGroupState>\n"
            "</s:Body>\n"
            "</s:Envelope>");
}

TEST(Upnp, RequestHeadIsExact) {
  // The length is the caller's number and is written as passed, so it must be the byte size of the
  // body sent afterwards. The action is passed bare, and the quotes around it are added here.
  EXPECT_EQ(request_head("/ctl?x=1", "10.0.0.2:80", "urn:schemas-upnp-org:service:AVTransport:1#Stop", 321),
            "POST /ctl?x=1 HTTP/1.1\r\nHost: 10.0.0.2:80\r\nContent-Type: text/xml; charset=\"utf-8\"\r\n"
            "Content-Length: 321\r\nSOAPAction: \"urn:schemas-upnp-org:service:AVTransport:1#Stop\"\r\n"
            "Connection: close\r\nUser-Agent: corvane/0.1\r\n\r\n");
}

TEST(Upnp, DidlMetadataIsExact) {
  EXPECT_EQ(didl_metadata("http://10.0.0.1:5901/stream.raw", "Corvane"),
            "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
            "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\">\n"
            "<item id=\"1\" parentID=\"0\" restricted=\"0\">\n"
            "<dc:title>Corvane</dc:title>\n"
            "<dc:creator>Corvane</dc:creator>\n"
            "<upnp:artist>Corvane</upnp:artist>\n"
            "<upnp:album>Live audio from this PC</upnp:album>\n"
            "<upnp:class>object.item.audioItem.musicTrack</upnp:class>\n"
            "<res protocolInfo=\"http-get:*:audio/wav:DLNA.ORG_PN=WAV;DLNA.ORG_OP=01;DLNA.ORG_CI=0;"
            "DLNA.ORG_FLAGS=03700000000000000000000000000000\">http://10.0.0.1:5901/stream.raw</res>\n"
            "</item>\n"
            "</DIDL-Lite>");
  // Both inputs are escaped while the metadata is built, so it is well-formed by itself. Placing
  // it in an envelope escapes it a second time, as upnp_http_test.cpp shows.
  const std::string odd = didl_metadata("http://h/s?a=1&b=2", "A<B>\"C'");
  EXPECT_NE(odd.find("<dc:title>A&lt;B&gt;&quot;C&apos;</dc:title>"), std::string::npos);
  EXPECT_NE(odd.find(">http://h/s?a=1&amp;b=2</res>"), std::string::npos);
}

TEST(Upnp, Escaping) {
  EXPECT_EQ(xml_escape("a&b<c>d\"e'f Zürich"), "a&amp;b&lt;c&gt;d&quot;e&apos;f Zürich");
  // Only named entities are turned back: the numeric "&#39;", the unknown name and the lone "&"
  // pass through unchanged. "&amp;amp;" loses one level and becomes "&amp;".
  EXPECT_EQ(gena::xml_unescape("&lt;b&gt; &amp;amp; &#39; &unknown; & Zürich &quot;&apos;"), "<b> &amp; &#39; &unknown; & Zürich \"'");
  EXPECT_EQ(gena::xml_unescape("&amp;lt;"), "&lt;");  // not scanned again

  // The first match wins and its text is returned untrimmed. The opening tag must be exactly
  // "<a>", so one with an attribute or a prefix is not found, and the closing tag has to come
  // after it.
  EXPECT_EQ(gena::extract_tag("<a>x</a><a>y</a>", "a"), "x");
  EXPECT_EQ(gena::extract_tag("<a> x </a>", "a"), " x ");
  EXPECT_EQ(gena::extract_tag("<a attr=\"1\">x</a>", "a"), std::nullopt);
  EXPECT_EQ(gena::extract_tag("<u:a>x</u:a>", "a"), std::nullopt);
  EXPECT_EQ(gena::extract_tag("<a>x", "a"), std::nullopt);
  EXPECT_EQ(gena::extract_tag("</a><a>", "a"), std::nullopt);

  // Surrounding white space is trimmed, Unicode spaces included, and one leading "+" is allowed.
  // 4294967295 is the largest 32-bit value; the next number gives no value instead of wrapping to
  // 0. The "\xA0" literal is split before the 9 because the hex escape would otherwise take in
  // that digit.
  const struct {
    const char* text;
    std::optional<std::uint32_t> value;
  } numbers[] = {
      {"<CurrentVolume> 35 </CurrentVolume>", 35},
      {"<CurrentVolume>+7</CurrentVolume>", 7},
      {"<CurrentVolume>4294967295</CurrentVolume>", 4294967295u},
      {"<CurrentVolume>4294967296</CurrentVolume>", std::nullopt},
      {"<CurrentVolume></CurrentVolume>", std::nullopt},
      {"<CurrentVolume>-1</CurrentVolume>", std::nullopt},
      {"<CurrentVolume>+</CurrentVolume>", std::nullopt},
      {"<CurrentVolume>1 2</CurrentVolume>", std::nullopt},
      {"<CurrentVolume>\xC2\xA0" "9\xE2\x80\x83</CurrentVolume>", 9},
      {"<Volume>9</Volume>", std::nullopt},
  };
  for (const auto& c : numbers) EXPECT_EQ(extract_u32(c.text, "CurrentVolume"), c.value) << c.text;
}

TEST(Upnp, StatusLineDecides) {
  const std::string action = "urn:schemas-upnp-org:service:AVTransport:1#Play";
  const struct {
    std::string response;
    std::optional<std::string> body;  // none: failure
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nbody", "body"},
      {"HTTP/1.0 200 OK\r\n\r\n", ""},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nbody\r\n0\r\n\r\n", "body"},
      {"HTTP/1.1 200 OK\n\nbare", ""},  // no CR LF CR LF: all head, empty body
      {"HTTP/1.1 200\r\n\r\nx", std::nullopt},
      {"HTTP/1.1 500 Internal Server Error\r\n\r\n<s:Fault/>", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto result = read_response(action, c.response);
    EXPECT_EQ(result.has_value(), c.body.has_value()) << c.response;
    // Guards both dereferences; a mismatch between them has already been reported by the check
    // above.
    if (result && c.body) {
      EXPECT_EQ(*result, *c.body);
    }
  }
  EXPECT_EQ(read_response(action, "HTTP/1.1 500 Internal Server Error\r\n\r\n").error().message(),
            "SOAP urn:schemas-upnp-org:service:AVTransport:1#Play failed: HTTP/1.1 500 Internal Server Error");
  EXPECT_EQ(read_response(action, "HTTP/1.1 403 \x1b[31mred\r\n\r\n").error().message(),
            "SOAP urn:schemas-upnp-org:service:AVTransport:1#Play failed: HTTP/1.1 403 \\u{1b}[31mred");
  // A SOAP fault's UPnP error is the renderer's reason, shown with the status.
  const std::string fault =
      "HTTP/1.1 500 Internal server error\r\n\r\n<s:Envelope><s:Body><s:Fault><detail><UPnPError>"
      "<errorCode>714</errorCode><errorDescription>Illegal MIME-type</errorDescription></UPnPError></detail>"
      "</s:Fault></s:Body></s:Envelope>";
  EXPECT_EQ(read_response(action, fault).error().message(),
            "SOAP urn:schemas-upnp-org:service:AVTransport:1#Play failed: HTTP/1.1 500 Internal server error (UPnP "
            "error 714: Illegal MIME-type)");
  // The code is trimmed before use, and without a description the colon is left out as well. The
  // bare tag is enough, with no fault envelope around it.
  EXPECT_EQ(read_response(action, "HTTP/1.1 500 x\r\n\r\n<errorCode> 701 </errorCode>").error().message(),
            "SOAP urn:schemas-upnp-org:service:AVTransport:1#Play failed: HTTP/1.1 500 x (UPnP error 701)");
}

// The same Renderer is filled in step by step. Member names alone do not make it grouped; there
// must also be a group control URL to send group actions to.
TEST(Upnp, GroupedRenderers) {
  Renderer r;
  EXPECT_FALSE(is_grouped(r));
  r.group_member_names = {"Kitchen"};
  EXPECT_FALSE(is_grouped(r));
  r.group_rendering_control_url = "http://10.0.0.2:1400/g";
  EXPECT_TRUE(is_grouped(r));
}

}  // namespace
}  // namespace corvane::upnp
