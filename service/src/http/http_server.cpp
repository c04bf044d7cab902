#include "http/http_server.hpp"



#include "base/log.hpp"
#include "base/text.hpp"
#include "base/thread.hpp"
#include "http/http_stream.hpp"

namespace corvane::http_server {
namespace {

using boost::beast::http::verb;

const log::Target kLog{"corvane::http_server"};

constexpr std::string_view kJsonType = "application/json; charset=utf-8";
constexpr std::string_view kWebDisabled = R"({"error":"web UI is disabled — enable it in the GUI"})";
constexpr std::string_view kNoDiscovery = R"({"speakers": [], "error": "discovery disabled"})";
constexpr std::string_view kOk = R"({"ok":true})";
constexpr std::int64_t kMaxAdjustMs = 5000;


std::string error_json(std::string_view message) { return R"({"error":)" + json_string(message) + "}"; }

void respond_text(http::HttpRequest& request, unsigned status, std::string text) {
  (void)request.respond(http::HttpResponse::text(status, std::move(text)));
}

void respond_not_found(http::HttpRequest& request) { respond_text(request, 404, "not found"); }

// The media type of a Content-Type header, without parameters, is application/json.
bool is_json_content(const http::HttpRequest& request) {
  const auto type = request.header("Content-Type");
  if (!type) return false;
  std::string_view media = type->substr(0, type->find(';'));
  while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.remove_suffix(1);
  while (!media.empty() && (media.front() == ' ' || media.front() == '\t')) media.remove_prefix(1);
  return ascii_iequals(media, "application/json");
}

std::string speakers_json(const std::vector<SpeakerEntry>& speakers) {
  std::string out = R"({"speakers":[)";
  for (std::size_t i = 0; i < speakers.size(); ++i) {
    const auto& s = speakers[i];
    if (i > 0) out += ',';
    out += R"({"id":)" + json_string(s.id) + R"(,"name":)" + json_string(s.label) + R"(,"ip":)" + json_string(s.ip) +
           R"(,"active":)" + (s.active ? "true" : "false") + "}";
  }
  return out + "]}";
}

class Router {
 public:
  explicit Router(const HttpServerConfig& config) : config_(config) {}

  void dispatch(http::HttpRequest request) {
    const std::string& target = request.target();
    const verb method = request.verb();
    if (ascii_iequals(request.method(), "NOTIFY")) return notify(request);
    if (method == verb::get && target == "/healthz") return respond_text(request, 200, "ok");
    if (method == verb::get && target == "/stream.raw") {
      if (auto admitted = check_stream_access(std::move(request), config_.stream_allowed)) {
        start_stream_client(std::move(*admitted), config_, active_streams_);
      }
      return;
    }
    if (method == verb::head && target == "/stream.raw") {
      if (auto admitted = check_stream_access(std::move(request), config_.stream_allowed)) {
        respond_stream_head(std::move(*admitted));
      }
      return;
    }
    if (method == verb::get && target == "/") return web(request, &Router::page);
    if (method == verb::get && target == "/api/speakers") return web(request, &Router::speakers);
    if (method == verb::post && target == "/api/select") return web(request, &Router::select);
    if (method == verb::post && target == "/api/resync") return web(request, &Router::resync);
    if (method == verb::post && target.substr(0, target.find('?')) == "/api/latency/adjust") {
      return web(request, &Router::latency_adjust);
    }
    respond_not_found(request);
  }

 private:
  using Handler = void (Router::*)(http::HttpRequest&);

  // The web-UI flag first, then, for the JSON API, the checks that keep other web pages
  // (cross-site requests, DNS rebinding) from acting through the user's browser.
  void web(http::HttpRequest& request, Handler handler) {
    if (config_.web_enabled && !config_.web_enabled->load()) return respond_web_disabled(request);
    const bool api = request.target().starts_with("/api/");
    if (api && !api_request_allowed(request.header("Host"), request.header("Origin"), config_.advertise_host)) {
      return respond_json(request, 403, R"({"error":"forbidden: request from another site or host name"})");
    }
    if (api && request.verb() == verb::post && !is_json_content(request)) {
      return respond_json(request, 415, R"({"error":"Content-Type must be application/json"})");
    }
    (this->*handler)(request);
  }

  void page(http::HttpRequest& request) {
    std::optional<std::vector<SpeakerEntry>> speakers;
    if (config_.speaker_list) speakers = config_.speaker_list();
    auto response = http::HttpResponse::bytes(200, render_page(speakers));
    response.add_header("Content-Type", "text/html; charset=utf-8");
    (void)request.respond(std::move(response));
  }

  void speakers(http::HttpRequest& request) {
    if (!config_.speaker_list) return respond_json(request, 200, std::string(kNoDiscovery));
    respond_json(request, 200, speakers_json(config_.speaker_list()));
  }

  void select(http::HttpRequest& request) {
    auto body = request.body_text();
    if (!body) return respond_json(request, 400, error_json("reading body: " + body.error().message()));
    const auto id = extract_json_string_field(*body, "id");
    if (!id) return respond_json(request, 400, R"({"error":"missing 'id' field"})");
    if (!config_.on_select) return respond_json(request, 503, R"({"error":"speaker switching unavailable"})");
    if (auto selected = config_.on_select(*id); !selected) {
      return respond_json(request, 500, error_json(selected.error()));
    }
    respond_json(request, 200, std::string(kOk));
  }

  void resync(http::HttpRequest& request) {
    if (!config_.on_resync) return respond_json(request, 503, R"({"error":"resync unavailable"})");
    if (auto done = config_.on_resync(); !done) return respond_json(request, 500, error_json(done.error()));
    respond_json(request, 200, std::string(kOk));
  }

  void latency_adjust(http::HttpRequest& request) {
    if (!config_.on_latency_adjust) return respond_json(request, 503, R"({"error":"latency adjust unavailable"})");
    const std::int64_t ms = query_ms(request.target());
    if (ms < -kMaxAdjustMs || ms > kMaxAdjustMs) {
      return respond_json(request, 400, R"({"error":"ms must be in [-5000, 5000]"})");
    }
    const std::int64_t pending = config_.on_latency_adjust(static_cast<std::int32_t>(ms));
    respond_json(request, 200, fmt::format(R"({{"ok":true,"pending_frames":{}}})", pending));
  }

  void notify(http::HttpRequest& request) {
    auto body = request.body_text();
    if (!body) kLog.debug("NOTIFY body read failed: {}", body.error());
    const std::string text = body ? std::move(*body) : std::string();
    if (config_.on_gena_notify) {
      std::optional<IpAddress> peer;
      if (auto remote = request.remote()) peer = remote->ip;
      config_.on_gena_notify(request.target(), text, request.header("SID"), peer);
    } else {
      kLog.debug("NOTIFY received but no callback registered; path={}", sanitize_for_log(request.target()));
    }
    respond_text(request, 200, "");
  }

  const HttpServerConfig& config_;
  std::shared_ptr<std::atomic<std::size_t>> active_streams_ = std::make_shared<std::atomic<std::size_t>>(0);
};

}  // namespace

void respond_json(http::HttpRequest& request, unsigned status, std::string json) {
  auto response = http::HttpResponse::bytes(status, std::move(json));
  response.add_header("Content-Type", kJsonType);
  (void)request.respond(std::move(response));
}

void respond_web_disabled(http::HttpRequest& request) { respond_json(request, 404, std::string(kWebDisabled)); }

void serve(const std::shared_ptr<http::HttpServer>& server, const HttpServerConfig& config) {
  Router router(config);
  for (;;) {
    auto request = server->next_request();
    if (!request) {
      kLog.warn("HTTP server loop exited");
      return;
    }
    kLog.debug("http request: {} {}", sanitize_for_log(request->method()), sanitize_for_log(request->target()));
    router.dispatch(std::move(*request));
  }
}

Result<std::uint16_t> start(HttpServerConfig config) {
  auto server = http::HttpServer::bind(config.bind_addr, config.limits);
  if (!server) return std::unexpected(std::move(server.error()));
  const std::uint16_t port = (*server)->local_address().port;
  kLog.info("HTTP server listening on {}", port);
  auto spawned = spawn_detached("corvane-http", [server = *server, config = std::move(config)] { serve(server, config); });
  if (!spawned) return std::unexpected(std::move(spawned.error()).context("spawning HTTP server thread"));
  return port;
}

}  // namespace corvane::http_server
