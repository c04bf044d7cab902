#include "http/http_server.hpp"

#include <thread>

#include "base/channel.hpp"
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
  // `web_lane` takes the page and API requests: their callbacks may take seconds (a
  // selection waits for the speaker), and the stream and the probe must be answered
  // meanwhile. `notify_lane` takes the notifications, whose check of the SID may wait a
  // moment for a subscription in flight; they keep their order there.
  Router(const HttpServerConfig& config, Sender<http::HttpRequest> web_lane, Sender<http::HttpRequest> notify_lane,
         StreamWriter* stream_writer)
      : config_(config),
        web_lane_(std::move(web_lane)),
        notify_lane_(std::move(notify_lane)),
        stream_writer_(stream_writer) {}

  void dispatch(http::HttpRequest request) {
    const std::string& target = request.target();
    const verb method = request.verb();
    // Each lane holds at most one request per open connection, so a send never waits.
    if (ascii_iequals(request.method(), "NOTIFY")) {
      (void)notify_lane_.send(std::move(request));
      return;
    }
    if (method == verb::get && target == "/healthz") return respond_text(request, 200, "ok");
    if (method == verb::get && target == "/stream.raw") {
      if (auto admitted = check_stream_access(std::move(request), config_.stream_allowed)) {
        start_stream_client(std::move(*admitted), config_, active_streams_, stream_writer_);
      }
      return;
    }
    if (method == verb::head && target == "/stream.raw") {
      if (auto admitted = check_stream_access(std::move(request), config_.stream_allowed)) {
        respond_stream_head(std::move(*admitted));
      }
      return;
    }
    if (web_handler(request)) {
      (void)web_lane_.send(std::move(request));
      return;
    }
    respond_not_found(request);
  }

  void close_lanes() {
    web_lane_.close();
    notify_lane_.close();
  }

  // A request of the web lane, on its own thread, in arrival order.
  void dispatch_web(http::HttpRequest request) {
    if (const Handler handler = web_handler(request)) web(request, handler);
  }
  // A notification, on the notify lane's thread, in arrival order.
  void dispatch_notify(http::HttpRequest request) { notify(request); }

 private:
  using Handler = void (Router::*)(http::HttpRequest&);

  static Handler web_handler(const http::HttpRequest& request) {
    const std::string& target = request.target();
    const verb method = request.verb();
    if (method == verb::get && target == "/") return &Router::page;
    if (method == verb::get && target == "/api/speakers") return &Router::speakers;
    if (method == verb::post && target == "/api/select") return &Router::select;
    if (method == verb::post && target == "/api/resync") return &Router::resync;
    if (method == verb::post && target.substr(0, target.find('?')) == "/api/latency/adjust") {
      return &Router::latency_adjust;
    }
    return nullptr;
  }

  // The web-UI flag first, then the checks that keep other web pages (cross-site
  // requests, DNS rebinding) from acting through the user's browser: the Host for the page
  // and the API alike (the page shows the speaker list too), the content type for posts.
  void web(http::HttpRequest& request, Handler handler) {
    if (config_.web_enabled && !config_.web_enabled->load()) return respond_web_disabled(request);
    const bool api = request.target().starts_with("/api/");
    if (!api_request_allowed(request.header("Host"), request.header("Origin"), config_.advertise_host,
                             config_.host_names)) {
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
  Sender<http::HttpRequest> web_lane_;
  Sender<http::HttpRequest> notify_lane_;
  StreamWriter* stream_writer_;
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
  auto [web_in, web_out] = make_channel<http::HttpRequest>(config.limits.max_connections + 1);
  auto [notify_in, notify_out] = make_channel<http::HttpRequest>(config.limits.max_connections + 1);
  // One thread writes every stream body; it ends (and its streams with it) when this does.
  auto stream_writer = StreamWriter::start(config.broadcaster, config.stream_allowed, config.stream_idle_timeout,
                                           config.limits.send_timeout);
  if (!stream_writer) kLog.error("starting the stream writer failed: {} — /stream.raw is unavailable", stream_writer.error());
  Router router(config, std::move(web_in), std::move(notify_in), stream_writer ? stream_writer->get() : nullptr);
  // One thread per lane, each taking its requests one after another: a second API request
  // still waits for a selection in progress, as it did when the loop ran it. Once the loop
  // has ended, what still waits in a lane is dropped (its connection closes at once) rather
  // than run: the teardown waits only for the requests being answered, and no callback
  // starts work for a server that is gone.
  std::atomic<bool> stopping{false};
  using Dispatch = void (Router::*)(http::HttpRequest);
  const auto start_lane = [&router, &stopping](std::string name, Receiver<http::HttpRequest> queue,
                                               Dispatch dispatch) {
    auto lane = std::make_shared<Receiver<http::HttpRequest>>(std::move(queue));
    return spawn_thread(name, [&router, &stopping, lane, dispatch, name] {
      std::size_t dropped = 0;
      while (auto request = lane->recv()) {
        if (stopping.load()) {
          ++dropped;
          continue;
        }
        (router.*dispatch)(std::move(*request));
      }
      if (dropped > 0) kLog.debug("{}: {} queued request(s) dropped at shutdown", name, dropped);
    });
  };
  auto web_thread = start_lane("corvane-http-web", std::move(web_out), &Router::dispatch_web);
  auto notify_thread = start_lane("corvane-http-notify", std::move(notify_out), &Router::dispatch_notify);
  if (web_thread && notify_thread) {
    for (;;) {
      auto request = server->next_request();
      if (!request) break;
      kLog.debug("http request: {} {}", sanitize_for_log(request->method()), sanitize_for_log(request->target()));
      router.dispatch(std::move(*request));
    }
  }
  stopping.store(true);
  kLog.warn("HTTP server loop exited");
  // Closing the lanes ends their threads once the requests they are answering are done.
  router.close_lanes();
  if (web_thread) web_thread->join();
  if (notify_thread) notify_thread->join();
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
