// The release check's HTTPS request to the release service, over libcurl: certificates
// always verified, no redirects, HTTPS only, proxies from the environment as libcurl reads
// them (http_proxy, https_proxy, no_proxy and their upper-case forms), and at most 1 MiB of
// answer, refused while it is being read.
//
// libcurl (Debian's libcurl.so.4) is loaded the first time a request is made, 20 s after
// start at the earliest, and kept for the run: it brings some thirty libraries (TLS, SSH,
// LDAP, Kerberos, HTTP/2 and the rest) that a start would otherwise map and pay for. A
// libcurl that cannot be loaded fails the request like any other step, naming what was
// missing.
//
// The endpoint is a build-time setting (CMake cache variables CORVANE_RELEASE_*). Tests
// point the check at a loopback service of their own with CORVANE_RELEASE_API_BASE
// ("https://127.0.0.1:8443") and CORVANE_RELEASE_CA (a PEM file of authorities to trust for
// it); both count only for an https address on a loopback IP literal (127.0.0.0/8 or ::1,
// never a name such as "localhost", whose address the resolver decides).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/update_check.hpp"
#include "base/error.hpp"

namespace corvane::update {

// The endpoint this build asks.
const ReleaseEndpoint& built_in_release_endpoint();

// `built_in` with the API host and port of `api_base` and the authorities of `ca_file`
// when `api_base` is an https address on a loopback IP; without `api_base` the built-in
// one unchanged (`ca_file` then counts for nothing). Any other `api_base` is an error: a
// check meant for a test service must not go to the real one instead.
Result<ReleaseEndpoint> apply_test_endpoint(ReleaseEndpoint built_in, std::optional<std::string_view> api_base,
                                            std::optional<std::string_view> ca_file);

// The built-in endpoint as CORVANE_RELEASE_API_BASE and CORVANE_RELEASE_CA change it.
Result<ReleaseEndpoint> release_endpoint_from_environment();

// The functions of libcurl that the request calls.
struct CurlApi;

// libcurl from `file` (a soname or a path), initialised, with the functions the request
// calls; the error says what could not be loaded ("loading libcurl: {the loader's text}").
// The library and its table stay for the run: load each once.
Result<const CurlApi*> load_curl(const std::string& file);

// Debian's libcurl.so.4, loaded by the first call; the answer holds for the run.
Result<const CurlApi*> curl_library();

// GET {api_path} on the endpoint with the user agent and the service's headers; the
// answer as release_from_response reads it. A failing step is named in the error
// ("curl_easy_perform: {what libcurl says}").
Result<LatestRelease> fetch_latest_release(const ReleaseEndpoint& endpoint);
// The same over the libcurl of `curl`, whose load failure is then the request's.
Result<LatestRelease> fetch_latest_release(const ReleaseEndpoint& endpoint, const Result<const CurlApi*>& curl);

// The same against the endpoint of the environment: what the release check calls.
Result<LatestRelease> fetch_latest_release();

}  // namespace corvane::update
