// The http/ folder: the server, its routes and its records (this file, the web page in
// http_page.cpp), the HTTP facility on Beast (http_facility), its wire format on bytes
// (http_wire), the web texts (http_text), the live WAV stream (http_stream) and the privacy
// gate of the stream (stream_gate).
//
// The program's one HTTP server: the live WAV stream /stream.raw, GENA NOTIFY from UPnP
// renderers on any path, the /healthz probe, and the optional web page `/` with its JSON
// API under /api/ (gated by the shared web-UI flag).
//
// The server knows nothing of the controller: everything it reaches arrives as callbacks in
// `HttpServerConfig`. An absent callback makes its route answer "unavailable". The thread
// `corvane-http` takes requests in arrival order and answers the stream (GET and HEAD of
// /stream.raw), /healthz and unknown routes itself; the web page and the JSON API go to
// `corvane-http-web`, one after another, because their callbacks can take seconds (a
// selection waits for the speaker, which may itself fetch the stream first), and NOTIFYs
// to `corvane-http-notify`, likewise in order. One thread, `corvane-http-stream`, writes the
// bodies of all streams.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/net.hpp"
#include "audio/broadcaster.hpp"
#include "http/http_facility.hpp"
#include "http/http_text.hpp"

namespace corvane {

// One row of the merged speaker list that every front end shows.
struct SpeakerEntry {
  std::string id;     // the speaker id: a renderer's UDN (or IP text), or "airplay:{device id}"
  std::string label;  // the display name
  std::string ip;     // the speaker's address as shown
  std::optional<std::string> hint;
  bool active = false;  // the speaker currently streamed to
};

}  // namespace corvane

namespace corvane::http_server {

// Every callback may be called from any server thread at any time.
using GenaNotifyCallback = std::function<void(std::string_view path, std::string_view body,
                                              std::optional<std::string_view> sid, std::optional<IpAddress> peer)>;
using SpeakerListCallback = std::function<std::vector<SpeakerEntry>()>;
using CallbackResult = std::expected<void, std::string>;  // the error is a message text
using SelectCallback = std::function<CallbackResult(const std::string& id)>;
using ResyncCallback = std::function<CallbackResult()>;
using LatencyAdjustCallback = std::function<std::int64_t(std::int32_t ms)>;
using StreamAllowedCallback = std::function<bool(const IpAddress& peer)>;

struct HttpServerConfig {
  SocketAddress bind_addr;
  std::shared_ptr<Broadcaster> broadcaster;
  // Every NOTIFY: the target (path and query), the body, the SID header and the peer.
  GenaNotifyCallback on_gena_notify;
  SpeakerListCallback speaker_list;
  SelectCallback on_select;  // blocks until the selection has finished
  ResyncCallback on_resync;
  // Milliseconds, already checked to lie in [-5000, 5000]; returns the pending frames.
  LatencyAdjustCallback on_latency_adjust;
  // Read on every web request; absent means the web UI is always on.
  std::shared_ptr<std::atomic<bool>> web_enabled;
  // The privacy gate of /stream.raw; absent admits every client.
  StreamAllowedCallback stream_allowed;

  // The address speakers are told to reach us at, and this machine's own names: Hosts the
  // page and the JSON API accept besides IP literals and "localhost".
  std::string advertise_host;
  std::vector<std::string> host_names = own_host_names();
  http::HttpLimits limits;
  // Stream clients at once; one more is answered 503.
  std::size_t max_stream_clients = 32;
  // A stream with no audio for this long ends.
  std::chrono::milliseconds stream_idle_timeout{30'000};
};

// Binds, logs "HTTP server listening on {port}", starts `corvane-http`; returns the port.
Result<std::uint16_t> start(HttpServerConfig config);

// The request loop; returns only when the listener has failed.
void serve(const std::shared_ptr<http::HttpServer>& server, const HttpServerConfig& config);

// JSON answers: the text as body with Content-Type "application/json; charset=utf-8".
void respond_json(http::HttpRequest& request, unsigned status, std::string json);
void respond_web_disabled(http::HttpRequest& request);

// The web page with one table row per speaker; none means no speaker-list callback.
std::string render_page(const std::optional<std::vector<SpeakerEntry>>& speakers);

}  // namespace corvane::http_server
