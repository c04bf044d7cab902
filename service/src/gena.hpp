// GENA eventing with renderers. For now: the two XML text helpers that event bodies and
// SOAP answers share.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvane::gena {

// The text between the first "<tag>" and the next "</tag>" after it, unchanged. Plain text
// search: a tag with attributes or a namespace prefix is not found.
std::optional<std::string> extract_tag(std::string_view text, std::string_view tag);

// One left-to-right pass that turns &amp; &lt; &gt; &quot; &apos; into their characters;
// any other "&" (numeric references included) stays as it is.
std::string xml_unescape(std::string_view text);

}  // namespace corvane::gena
