// The web page `/`: one fixed HTML document with a single slot for the speaker rows.
#include <string>
#include <string_view>

#include "http/http_server.hpp"

namespace corvane::http_server {
namespace {

// Builds the page by joining a constant head, one generated table row per speaker and a constant
// tail. Router::page calls render_page for each GET of `/` with a speaker list fetched just
// before, so the HTML is a snapshot, and the script in the tail reloads it after five seconds.
// Speaker ids travel from the rows through a button's click handler into the script, which posts
// them to /api/select. They therefore cross two syntaxes, script inside HTML, and are escaped once
// for each.
constexpr std::string_view kPageHead = R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Corvane</title>
<style>
body { font-family: system-ui, -apple-system, "Segoe UI", Roboto, sans-serif; max-width: 640px; margin: 2em auto; padding: 0 1em; }
.note { color: #888; font-size: 0.9em; }
#pending { color: #888; margin-left: 0.5em; }
table { width: 100%; border-collapse: collapse; margin: 1em 0; }
th, td { text-align: left; padding: 0.4em 0.3em; border-bottom: 1px solid #ddd; }
</style>
</head>
<body>
<h1>Corvane</h1>
<p class="note">Active marker &#9679; shows the currently-targeted device.</p>
<table>
<thead><tr><th>Speaker</th><th>IP</th><th></th></tr></thead>
<tbody>
)html";

// The html delimiter is needed because the text holds a parenthesis followed by a double quote, as
// in the onclick attributes, which would end a plain raw string. Button labels and arguments have
// opposite signs: "+100 ms latency" calls adjust(-100), which pads. The reply counts frames at
// 44100 per second, so 4410 pending frames show as 100 ms.
constexpr std::string_view kPageTail = R"html(</tbody>
</table>
<div>
<button onclick="adjust(-100)" title="Pad 100 ms — sends a sample-doubled gap into the stream so Sonos buffers more, in case a drain went too far and Sonos is glitching">+100 ms latency</button>
<button onclick="adjust(-25)" title="Pad 25 ms">+25 ms</button>
<button onclick="adjust(25)" title="Drain 25 ms from Sonos's prebuffer by dropping that much audio, spread over ~0.5 s">&minus;25 ms</button>
<button onclick="adjust(100)" title="Drain 100 ms — same as above, larger step">&minus;100 ms latency</button>
<button onclick="resync()" title="Hard reset: UPnP Stop + Play, Sonos picks a fresh prebuffer. Brief audio glitch.">resync</button>
<span id="pending"></span>
</div>
<script>
// The API takes JSON only, which keeps other web pages from posting to it.
function post(url, body) {
  return fetch(url, {method: 'POST', headers: {'Content-Type': 'application/json'}, body: body});
}
// A selection can take seconds: the periodic reload waits for its answer, and a refusal is
// shown before the page reloads.
function select(id) {
  clearTimeout(reloadTimer);
  document.getElementById('pending').textContent = 'connecting...';
  post('/api/select', JSON.stringify({id: id})).then(function (r) { return r.json(); }).then(function (j) {
    if (j.error) alert('select failed: ' + j.error);
  }).catch(function (e) {
    alert('select failed: ' + e);
  }).finally(function () { location.reload(); });
}
function resync() {
  post('/api/resync', '{}').then(function (r) { return r.json(); }).then(function (j) {
    if (j.error) alert('resync failed: ' + j.error);
  });
}
// Positive milliseconds drain buffered audio, negative ones pad it.
function adjust(ms) {
  post('/api/latency/adjust?ms=' + ms, '{}').then(function (r) { return r.json(); }).then(function (j) {
    if (j.error) { alert('latency adjust failed: ' + j.error); return; }
    var frames = j.pending_frames || 0;
    document.getElementById('pending').textContent =
        frames === 0 ? '' : 'pending: ' + Math.round(frames / 44.1) + ' ms';
  });
}
var reloadTimer = setTimeout(function () { location.reload(); }, 5000);
</script>
</body>
</html>
)html";

// The id as the inside of a single-quoted script string.
std::string script_string(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      // An unescaped backslash at the end of an id would swallow the closing quote of the script
      // string.
      case '\\': out += "\\\\"; break;
      case '\'': out += "\\'"; break;
      // A raw line break inside a quoted script string is a syntax error, and the button would do
      // nothing.
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      // Double quotes and angle brackets pass unchanged; the HTML escaping applied afterwards
      // deals with those.
      default: out += c;
    }
  }
  return out;
}

std::string rows(const std::optional<std::vector<SpeakerEntry>>& speakers) {
  // No value means there is no speaker-list callback, while an empty list means the callback had
  // nothing to report yet.
  if (!speakers) return R"(<tr><td colspan="3"><em>Speaker selection unavailable (--no-discovery?).</em></td></tr>)";
  if (speakers->empty()) return R"(<tr><td colspan="3"><em>No speakers discovered yet.</em></td></tr>)";
  std::string out;
  for (const auto& speaker : *speakers) {
    out += "<tr><td>";
    out += html_escape(speaker.label);
    // Added after the label is escaped, since escaping the marker would show its character
    // reference as text.
    if (speaker.active) out += " &#9679;";
    out += "</td><td>";
    out += html_escape(speaker.ip);
    out += "</td><td><button onclick=\"select('";
    // The browser decodes the attribute before it parses the script, so the script escaping goes
    // on first and the HTML escaping last. An id a'b first becomes a\'b. In the reverse order, a
    // quote written as a character reference would be decoded to a bare one and end the string
    // early.
    out += html_escape(script_string(speaker.id));
    out += "')\">select</button></td></tr>";
  }
  return out;
}

}  // namespace

std::string render_page(const std::optional<std::vector<SpeakerEntry>>& speakers) {
  std::string page(kPageHead);
  page += rows(speakers);
  page += '\n';
  page += kPageTail;
  return page;
}

}  // namespace corvane::http_server
