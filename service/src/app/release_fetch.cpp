/*
 * Asks the release service for its latest release over HTTPS, through a libcurl that is opened at
 * run time rather than linked. The endpoint comes from build-time constants, which the environment
 * may redirect to a loopback address. A process-wide table of libcurl functions is loaded and
 * initialised before the first handle is made. Each fetch then uses a handle of its own, collects
 * the body under a size limit and passes status and text to `release_from_response`. A step that
 * fails ends the fetch with an error naming that step.
 */
#include "app/release_fetch.hpp"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include "base/text.hpp"
#include "platform/shared_library.hpp"
#include "upnp/upnp_http.hpp"

namespace corvane::update {

// Typed after the declarations of libcurl's own header, so a call through the table is
// checked as a direct call would be.
struct CurlApi {
  // Null only while `load_curl` fills the table: it returns a table only once each slot is set, so
  // callers use the pointers without checking them.
  decltype(&curl_global_init) global_init = nullptr;
  decltype(&curl_easy_init) easy_init = nullptr;
  decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&curl_easy_setopt) easy_setopt = nullptr;
  decltype(&curl_easy_perform) easy_perform = nullptr;
  decltype(&curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&curl_easy_strerror) easy_strerror = nullptr;
  decltype(&curl_slist_append) slist_append = nullptr;
  decltype(&curl_slist_free_all) slist_free_all = nullptr;
};

namespace {

// Connecting covers the name resolution and the TLS handshake, 10 s each at most.
constexpr long kConnectTimeoutMs = 20'000;
// An answer that stalls this long (nothing sent or received) is given up: the receive
// time-out.
constexpr long kStallSeconds = 15;
// And one that trickles is given up after this long in all, so the check always ends.
constexpr long kTransferTimeoutMs = 60'000;

constexpr const char* kLoadingCurl = "loading libcurl";

// One deleter serves both the handle and the header list. It keeps a pointer to the table, which
// must outlive the owners that use it.
struct CurlDeleter {
  const CurlApi* curl;
  void operator()(CURL* handle) const { curl->easy_cleanup(handle); }
  void operator()(curl_slist* list) const { curl->slist_free_all(list); }
};

// The body as it arrives, refused once it would pass the limit.
struct Body {
  std::string bytes;
  // Tells a refused body apart from other write errors once the transfer has ended.
  bool too_large = false;
};

// libcurl calls this for each piece and takes a return value other than the piece's size as an
// error. The check precedes the append, so a piece is kept whole or not at all: with 10 bytes of
// room left, a piece of 10 is stored and one of 11 ends the transfer.
std::size_t append_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& body = *static_cast<Body*>(user);
  const std::size_t n = size * count;
  if (body.bytes.size() + n > kMaxResponseBytes) {
    body.too_large = true;
    return 0;  // libcurl ends the transfer with a write error
  }
  body.bytes.append(data, n);
  return n;
}

// The request's options, each step's failure named after the option.
class Options {
 public:
  Options(const CurlApi& api, CURL* curl) : api_(api), curl_(curl) {}
  // After the first failure later calls do nothing, so a whole chain needs one check at its end.
  // The value passes through a variadic function without conversion, so its type must be exactly
  // what libcurl reads: numeric options need a `long`, hence 0L and not 0.
  template <class T>
  Options& set(CURLoption option, const char* name, T value) {
    if (!error_) {
      if (const CURLcode code = api_.easy_setopt(curl_, option, value); code != CURLE_OK) {
        error_ = Error(fmt::format("curl_easy_setopt({}): {}", name, api_.easy_strerror(code)));
      }
    }
    return *this;
  }
  const std::optional<Error>& error() const { return error_; }

 private:
  const CurlApi& api_;
  CURL* curl_;
  std::optional<Error> error_;
};

std::string request_url(const ReleaseEndpoint& endpoint) {
  const bool v6 = endpoint.api_host.find(':') != std::string::npos;
  return fmt::format("https://{}{}{}:{}{}", v6 ? "[" : "", endpoint.api_host, v6 ? "]" : "", endpoint.api_port,
                     endpoint.api_path());
}

// An empty variable counts as unset. The view points into the environment itself, so it must be
// used before the environment changes.
std::optional<std::string_view> environment(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  return std::string_view(value);
}

}  // namespace

const ReleaseEndpoint& built_in_release_endpoint() {
  static const ReleaseEndpoint endpoint{.api_host = CORVANE_RELEASE_API_HOST,
                                        .api_port = 443,
                                        .owner = CORVANE_RELEASE_OWNER,
                                        .repo = CORVANE_RELEASE_REPO,
                                        .web_page = CORVANE_RELEASE_WEB_PAGE,
                                        .web_prefix = CORVANE_RELEASE_WEB_PREFIX};
  return endpoint;
}

// Without `api_base` the endpoint comes back unchanged and `ca_file` is ignored. With it, host,
// port, loopback mark and authorities may change, while owner and repository stay as built in.
Result<ReleaseEndpoint> apply_test_endpoint(ReleaseEndpoint built_in, std::optional<std::string_view> api_base,
                                            std::optional<std::string_view> ca_file) {
  if (!api_base) return built_in;
  const auto refused = [&] {
    return fail("CORVANE_RELEASE_API_BASE {} is refused: only https://{{loopback IP}}[:port] is honoured",
                debug_quote(*api_base));
  };
  const auto url = upnp_http::parse_url(*api_base);
  if (!url || url->scheme != "https" || !url->ip_literal || url->query || (!url->path.empty() && url->path != "/")) {
    return refused();
  }
  boost::system::error_code ec;
  const auto ip = boost::asio::ip::make_address(url->host_address, ec);
  if (ec || !ip.is_loopback()) return refused();
  // Stored without brackets, which `request_url` puts back for IPv6.
  built_in.api_host = ip.to_string();
  built_in.api_port = url->explicit_port ? url->port : 443;
  // Makes the fetch bypass proxies later on.
  built_in.loopback = true;
  if (ca_file) built_in.ca_file = std::string(*ca_file);
  return built_in;
}

Result<ReleaseEndpoint> release_endpoint_from_environment() {
  return apply_test_endpoint(built_in_release_endpoint(), environment("CORVANE_RELEASE_API_BASE"),
                             environment("CORVANE_RELEASE_CA"));
}

Result<const CurlApi*> load_curl(const std::string& file) {
  auto library = SharedLibrary::open(file);
  if (!library) return std::unexpected(std::move(library.error()).context(kLoadingCurl));
  CurlApi api;
  std::optional<Error> missing;
  // The slot's own type selects the type the symbol is looked up as. Once one symbol is missing
  // the remaining lookups are skipped, so the error names the first one.
  const auto find = [&]<class Function>(Function& slot, const char* name) {
    if (missing) return;
    auto found = library->function<Function>(name);
    if (found) {
      slot = *found;
    } else {
      missing = std::move(found.error());
    }
  };
  find(api.global_init, "curl_global_init");
  find(api.easy_init, "curl_easy_init");
  find(api.easy_cleanup, "curl_easy_cleanup");
  find(api.easy_setopt, "curl_easy_setopt");
  find(api.easy_perform, "curl_easy_perform");
  find(api.easy_getinfo, "curl_easy_getinfo");
  find(api.easy_strerror, "curl_easy_strerror");
  find(api.slist_append, "curl_slist_append");
  find(api.slist_free_all, "curl_slist_free_all");
  if (missing) {
    // No function of the library has been called yet, so it can still be unloaded here.
    std::move(*library).unload();
    return std::unexpected(std::move(*missing).context(kLoadingCurl));
  }
  // Once per load, before any other call: this sets up libcurl's TLS library.
  if (const CURLcode code = api.global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
    return fail("curl_global_init: {}", api.easy_strerror(code));
  }
  return new CurlApi(api);  // kept for the run, as the library is
}

Result<const CurlApi*> curl_library() {
  // Loaded at the first call, with concurrent callers waiting for it. A failure is kept too, so a
  // libcurl installed later is found only after a restart.
  static const Result<const CurlApi*> loaded = load_curl("libcurl.so.4");
  return loaded;
}

Result<LatestRelease> fetch_latest_release(const ReleaseEndpoint& endpoint) {
  return fetch_latest_release(endpoint, curl_library());
}

Result<LatestRelease> fetch_latest_release(const ReleaseEndpoint& endpoint, const Result<const CurlApi*>& loaded) {
  // Copied, not moved: the result is shared with later fetches.
  if (!loaded) return std::unexpected(loaded.error());
  const CurlApi& api = **loaded;
  const CurlDeleter deleter{&api};
  const std::unique_ptr<CURL, CurlDeleter> curl(api.easy_init(), deleter);
  if (!curl) return fail("curl_easy_init: out of memory");
  std::unique_ptr<curl_slist, CurlDeleter> headers(nullptr, deleter);
  for (const char* header : {"Accept: application/vnd.github+json", "X-GitHub-Api-Version: 2022-11-28"}) {
    // On failure the old list is untouched and `headers` still frees it. On success the second
    // append returns the same head that `headers` already holds, so ownership is released before
    // the reset, which would otherwise free the list just grown.
    curl_slist* grown = api.slist_append(headers.get(), header);
    if (!grown) return fail("curl_slist_append: out of memory");
    (void)headers.release();
    headers.reset(grown);
  }
  const std::string url = request_url(endpoint);
  const std::string user_agent = endpoint.user_agent();
  // The handle receives plain pointers to the body, the error text and the header list, so these
  // must stay in place until the transfer ends.
  Body body;
  char error_text[CURL_ERROR_SIZE] = {};

  Options options(api, curl.get());
  // Redirects are not followed, so a 3xx answer reaches `release_from_response` like any other
  // status. The certificate must both chain to a known authority and match the host. NOSIGNAL
  // keeps libcurl from using signals for its time-outs, which would disturb a program with several
  // threads. The low-speed pair means less than 1 byte per second over 15 s, and the 60 s limit
  // includes the time spent connecting.
  options.set(CURLOPT_URL, "URL", url.c_str())
      .set(CURLOPT_PROTOCOLS_STR, "PROTOCOLS_STR", "https")
      .set(CURLOPT_REDIR_PROTOCOLS_STR, "REDIR_PROTOCOLS_STR", "https")
      .set(CURLOPT_FOLLOWLOCATION, "FOLLOWLOCATION", 0L)
      .set(CURLOPT_SSL_VERIFYPEER, "SSL_VERIFYPEER", 1L)
      .set(CURLOPT_SSL_VERIFYHOST, "SSL_VERIFYHOST", 2L)
      .set(CURLOPT_NOSIGNAL, "NOSIGNAL", 1L)
      .set(CURLOPT_CONNECTTIMEOUT_MS, "CONNECTTIMEOUT_MS", kConnectTimeoutMs)
      .set(CURLOPT_LOW_SPEED_LIMIT, "LOW_SPEED_LIMIT", 1L)
      .set(CURLOPT_LOW_SPEED_TIME, "LOW_SPEED_TIME", kStallSeconds)
      .set(CURLOPT_TIMEOUT_MS, "TIMEOUT_MS", kTransferTimeoutMs)
      .set(CURLOPT_USERAGENT, "USERAGENT", user_agent.c_str())
      .set(CURLOPT_HTTPHEADER, "HTTPHEADER", headers.get())
      .set(CURLOPT_WRITEFUNCTION, "WRITEFUNCTION", &append_body)
      .set(CURLOPT_WRITEDATA, "WRITEDATA", static_cast<void*>(&body))
      .set(CURLOPT_ERRORBUFFER, "ERRORBUFFER", static_cast<char*>(error_text));
  if (endpoint.ca_file) {
    // Exactly these authorities: the system's store is not consulted for the test service.
    options.set(CURLOPT_CAINFO, "CAINFO", endpoint.ca_file->c_str())
        .set(CURLOPT_CAPATH, "CAPATH", static_cast<const char*>(nullptr));
  }
  // A service on this machine is never reached through a proxy from the environment.
  if (endpoint.loopback) options.set(CURLOPT_NOPROXY, "NOPROXY", "*");
  // Covers the conditional options too. The libcurl found at run time may be older than the header
  // used to build, and an option it doesn't know ends the fetch here, before anything is sent.
  if (options.error()) return std::unexpected(*options.error());

  if (const CURLcode code = api.easy_perform(curl.get()); code != CURLE_OK) {
    // Checked first because libcurl itself would report only a failed write.
    if (body.too_large) return fail("response larger than {} bytes", kMaxResponseBytes);
    // The buffer stays empty when libcurl has no detail to add; the general text for the code then
    // stands in.
    return fail("curl_easy_perform: {}", error_text[0] ? error_text : api.easy_strerror(code));
  }
  // Must be a `long`, as libcurl writes through the pointer. An HTTP error such as 404 is not a
  // failed transfer, so it arrives here as a status.
  long status = 0;
  if (const CURLcode code = api.easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status); code != CURLE_OK) {
    return fail("curl_easy_getinfo(status): {}", api.easy_strerror(code));
  }
  return release_from_response(status, utf8_lossy(body.bytes), endpoint);
}

// The environment is read again at each call, and a refused endpoint returns before libcurl is
// loaded.
Result<LatestRelease> fetch_latest_release() {
  auto endpoint = release_endpoint_from_environment();
  if (!endpoint) return std::unexpected(endpoint.error());
  return fetch_latest_release(*endpoint);
}

}  // namespace corvane::update
