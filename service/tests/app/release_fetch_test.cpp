// The release check's HTTPS request against a release service on loopback with an
// authority made for this run: the answers the check must tell apart, the 1 MiB limit,
// certificates that are always verified, the request's headers, and the test endpoint that
// only a loopback address may set.
#include "app/release_fetch.hpp"

#include <stdlib.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/log_capture.hpp"
#include "support/release_service.hpp"

namespace corvane::update {
namespace {

// One service is shared by all tests of the suite, so its list of requests keeps growing. Tests
// that look at requests therefore take the count first and compare against it, which keeps them
// independent of the order they run in.
class ReleaseFetch : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { service_ = new test::ReleaseService(); }
  static void TearDownTestSuite() {
    delete service_;
    // Cleared so that no dangling pointer remains after the suite. If the suite is repeated in the
    // same process, SetUpTestSuite creates a new service.
    service_ = nullptr;
  }
  static test::ReleaseService& service() { return *service_; }

 private:
  static test::ReleaseService* service_;
};
test::ReleaseService* ReleaseFetch::service_ = nullptr;

// Expected links start with the built-in web prefix and not with the loopback address, because the
// test endpoint changes where the request goes but not which pages a release may point to.
std::string page(std::string_view rest) { return built_in_release_endpoint().web_prefix + std::string(rest); }

TEST_F(ReleaseFetch, EachAnswerOfTheService) {
  struct Case {
    const char* name;
    std::string tag_or_error;  // the tag on success, else the whole error chain
    // An empty url marks a case that must fail, and tag_or_error then holds the error text.
    std::string url = {};
  };
  const std::string latest_page = built_in_release_endpoint().latest_page();
  // The name picks the scripted answer. For "elsewhere" the result carries the built-in latest
  // page instead of a page for the tag. The size limit is inclusive: exactly 1048576 bytes are
  // accepted and one more is refused. In "escapes" the control characters of the service's message
  // arrive in the error as visible escapes, so they cannot break a log line or drive a terminal.
  const Case cases[] = {
      {"v0.2.0", "v0.2.0", page("corvane/corvane/releases/tag/v0.2.0")},
      {"v0.1.9", "v0.1.9", page("corvane/corvane/releases/tag/v0.1.9")},
      {"elsewhere", "v0.2.0", latest_page},
      {"draft", "latest release is a draft or prerelease"},
      {"prerelease", "latest release is a draft or prerelease"},
      {"missing", "no release has been published yet"},
      {"limited", "GitHub rate limit reached: API rate limit exceeded for 127.0.0.1."},
      {"limited-429", "GitHub rate limit reached: Too many requests"},
      {"escapes", "GitHub rate limit reached: slow down\\r\\n\\u{1b}[2Jnow"},
      {"broken", "GitHub API returned HTTP 500"},
      {"moved", "GitHub API returned HTTP 302"},
      {"huge", "response larger than 1048576 bytes"},
      {"one-over-1mib", "response larger than 1048576 bytes"},
      {"exactly-1mib", "v0.2.0", page("corvane/corvane/releases/tag/v0.2.0")},
  };
  for (const auto& c : cases) {
    const auto release = fetch_latest_release(service().endpoint(c.name));
    if (c.url.empty()) {
      ASSERT_FALSE(release) << c.name;
      EXPECT_EQ(release.error().chain(), c.tag_or_error) << c.name;
    } else {
      // The streamed text is evaluated only when the assertion fails, so error() is not called on
      // a successful result.
      ASSERT_TRUE(release) << c.name << ": " << release.error().chain();
      EXPECT_EQ(release->tag, c.tag_or_error) << c.name;
      EXPECT_EQ(release->url, c.url) << c.name;
      // The installer link is built from the tag: v0.2.0 gives
      // releases/download/v0.2.0/CorvaneSetup.exe. It holds for "elsewhere" too, where the page
      // link falls back.
      EXPECT_EQ(release->installer_url, page("corvane/corvane/releases/download/" + release->tag + "/CorvaneSetup.exe"));
    }
  }
}

TEST_F(ReleaseFetch, AsksWithTheUserAgentAndTheServiceHeaders) {
  const std::size_t before = service().requests().size();
  ASSERT_TRUE(fetch_latest_release(service().endpoint("v0.1.8")));
  const auto requests = service().requests();
  ASSERT_EQ(requests.size(), before + 1);
  // The service records each request as a JSON text, so the path and headers can be checked as
  // they arrived.
  const auto request = nlohmann::json::parse(requests.back());
  // The case name stands where the repository name would be, which is how the service knows which
  // answer to give.
  EXPECT_EQ(request["path"], fmt::format("/repos/{}/v0.1.8/releases/latest", built_in_release_endpoint().owner));
  const auto& headers = request["headers"];
  // The version here is the running program's own, 0.1.9, and not the v0.1.8 of the requested
  // case.
  EXPECT_EQ(headers["User-Agent"], fmt::format("corvane/0.1.9 (+{})", built_in_release_endpoint().web_page));
  EXPECT_EQ(headers["Accept"], "application/vnd.github+json");
  EXPECT_EQ(headers["X-GitHub-Api-Version"], "2022-11-28");
  // The request is anonymous, so no credential of the user may appear in it.
  EXPECT_FALSE(headers.contains("Authorization"));
}

TEST_F(ReleaseFetch, CertificatesAreAlwaysVerified) {
  // Signed by another authority than the one given.
  const auto untrusted = fetch_latest_release(service().untrusted_endpoint("v0.2.0"));
  ASSERT_FALSE(untrusted);
  // Only the beginning is compared, because the reason that follows comes from the TLS library and
  // its wording can differ.
  EXPECT_TRUE(untrusted.error().chain().starts_with("curl_easy_perform: SSL certificate problem"))
      << untrusted.error().chain();
  // The right service, but without its authority: the system's store does not know it.
  auto endpoint = service().endpoint("v0.2.0");
  endpoint.ca_file.reset();
  const auto unknown = fetch_latest_release(endpoint);
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().chain().starts_with("curl_easy_perform: SSL certificate problem"))
      << unknown.error().chain();
}

TEST_F(ReleaseFetch, NoProxyStandsBetweenTheCheckAndALoopbackService) {
  // A proxy that is not there: the request to the loopback service goes straight on.
  ::setenv("https_proxy", "http://127.0.0.1:9", 1);
  ::setenv("HTTPS_PROXY", "http://127.0.0.1:9", 1);
  // The result is kept in a variable so that both proxy variables are removed before anything is
  // checked. Otherwise they would stay set for the tests that follow in this process.
  const auto release = fetch_latest_release(service().endpoint("v0.2.0"));
  ::unsetenv("https_proxy");
  ::unsetenv("HTTPS_PROXY");
  EXPECT_TRUE(release) << release.error().chain();
}

TEST_F(ReleaseFetch, TheEnvironmentPointsTheCheckAtTheLoopbackService) {
  ::setenv("CORVANE_RELEASE_API_BASE", service().api_base().c_str(), 1);
  ::setenv("CORVANE_RELEASE_CA", service().ca_file().c_str(), 1);
  const std::size_t before = service().requests().size();
  // Called without an endpoint, the function takes it from the two variables, which are removed
  // again before the first assertion can leave the test.
  const auto release = fetch_latest_release();
  ::unsetenv("CORVANE_RELEASE_API_BASE");
  ::unsetenv("CORVANE_RELEASE_CA");
  // The service has no case for the built-in repository: its 404 came back.
  ASSERT_FALSE(release);
  EXPECT_EQ(release.error().chain(), "no release has been published yet");
  const auto requests = service().requests();
  ASSERT_EQ(requests.size(), before + 1);
  // The environment moved only the host and port. The path is still the one of the built-in
  // repository.
  EXPECT_EQ(nlohmann::json::parse(requests.back())["path"], built_in_release_endpoint().api_path());
}

// libcurl is loaded at the first request; one that cannot be loaded fails the request like
// any other step, with the loader's own words for what is missing, and nothing is sent.
TEST_F(ReleaseFetch, ALibcurlThatCannotBeLoadedFailsTheRequestNamingWhatIsMissing) {
  // The stub is a real shared object without libcurl's functions, so loading gets past opening the
  // file and fails at the first symbol. The other case fails already at opening.
  const std::string no_curl_symbols = CORVANE_CODEC_STUB_DIR "/codec_stub_no_entry.so";
  const std::pair<std::string, std::string> cases[] = {
      {"libcurl-absent.so.4",
       "loading libcurl: libcurl-absent.so.4: cannot open shared object file: No such file or directory"},
      {no_curl_symbols, "loading libcurl: " + no_curl_symbols + ": undefined symbol: curl_global_init"},
  };
  const std::size_t before = service().requests().size();
  for (const auto& [file, text] : cases) {
    const auto curl = load_curl(file);
    ASSERT_FALSE(curl) << file;
    EXPECT_EQ(curl.error().chain(), text);
    // The failed load is handed in as the library to use, and its error must come back unchanged,
    // with no further context around it.
    const auto release = fetch_latest_release(service().endpoint("v0.2.0"), curl);
    ASSERT_FALSE(release) << file;
    EXPECT_EQ(release.error().chain(), text);
  }
  // Four loads and fetches later the count is the same, so the failure came before any connection
  // was made.
  EXPECT_EQ(service().requests().size(), before);
  // The system's libcurl is what the check loads, once.
  ASSERT_TRUE(curl_library()) << curl_library().error().chain();
  // Both calls must give the same value, which shows that the loaded library is kept and not
  // loaded again for each request.
  EXPECT_EQ(*curl_library(), *curl_library());
}

TEST(ReleaseEndpoint, OnlyAnHttpsAddressOnALoopbackIpReplacesTheHost) {
  const ReleaseEndpoint& built_in = built_in_release_endpoint();
  struct Accepted {
    const char* base;
    const char* host;
    std::uint16_t port;
  };
  const Accepted accepted[] = {{"https://127.0.0.1:8443", "127.0.0.1", 8443},
                               {"https://127.1.2.3", "127.1.2.3", 443},
                               {"https://127.0.0.1:443/", "127.0.0.1", 443},
                               {"https://[::1]:9443", "::1", 9443}};
  for (const auto& a : accepted) {
    const auto endpoint = apply_test_endpoint(built_in, a.base, "/tmp/ca.pem");
    ASSERT_TRUE(endpoint) << a.base << ": " << endpoint.error().chain();
    EXPECT_EQ(endpoint->api_host, a.host);
    EXPECT_EQ(endpoint->api_port, a.port);
    EXPECT_EQ(endpoint->ca_file, "/tmp/ca.pem");
    EXPECT_TRUE(endpoint->loopback);
    // What answers may point to stays the build's.
    EXPECT_EQ(endpoint->web_prefix, built_in.web_prefix);
    EXPECT_EQ(endpoint->web_page, built_in.web_page);
    EXPECT_EQ(endpoint->api_path(), built_in.api_path());
  }
  const char* refused[] = {"http://127.0.0.1:8443",  "https://localhost:8443",     "https://10.0.0.1",
                           "https://192.168.1.2",    "https://api.github.com",     "https://[::ffff:127.0.0.1]",
                           "https://[::2]",          "https://127.0.0.1/api",      "https://127.0.0.1?x=1",
                           "127.0.0.1:8443",         "https://0x7f.0.0.1",         "https://127.0.0.1:99999",
                           "https://2130706433",     "file:///etc/passwd"};
  for (const char* base : refused) {
    const auto endpoint = apply_test_endpoint(built_in, base, "/tmp/ca.pem");
    ASSERT_FALSE(endpoint) << base;
    EXPECT_EQ(endpoint.error().chain(),
              fmt::format("CORVANE_RELEASE_API_BASE \"{}\" is refused: only https://{{loopback IP}}[:port] is honoured",
                          base));
  }
  // Without a base the build's endpoint stands, and an authority alone counts for nothing.
  const auto plain = apply_test_endpoint(built_in, std::nullopt, "/tmp/ca.pem");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->api_host, built_in.api_host);
  EXPECT_EQ(plain->ca_file, std::nullopt);
  EXPECT_FALSE(plain->loopback);
}

TEST_F(ReleaseFetch, ARealCheckStoresWhatTheServiceSaid) {
  test::LogCapture log;
  UserConfig settings;
  UpdateCheckSlot slot;
  // Settings and slot are captured by reference, so successive checks work on the same state. The
  // name must be captured by value, because the parameter is gone by the time the fetch hook is
  // called. The fixed time keeps the banner checks repeatable.
  const auto hooks = [&](const char* name) {
    return CheckHooks{.enabled = [&] { return settings.check_for_updates; },
                      .record = [&](const std::function<void(UserConfig&)>& change) { change(settings); },
                      .fetch = [&, name] { return fetch_latest_release(service().endpoint(name)); },
                      .now = [] { return std::int64_t{1'700'000'000}; }};
  };
  run_update_check(false, slot, hooks("v0.2.0"));
  const std::string release_page = page("corvane/corvane/releases/tag/v0.2.0");
  ASSERT_TRUE(std::holds_alternative<Available>(slot.snapshot().last->first));
  EXPECT_EQ(log.count("update available: v0.2.0 (this is v0.1.9) — " + release_page), 1) << log.text();
  EXPECT_EQ(settings.update_latest_tag, "v0.2.0");
  EXPECT_EQ(settings.update_latest_url, release_page);
  // The banner is worked out from the stored settings: v0.2.0 is above the program's own 0.1.9, so
  // there is one.
  EXPECT_TRUE(update_banner(settings, kOwnVersion, 1'700'000'000, built_in_release_endpoint()));

  // This runs on the settings left by the first check. The stored tag has to be overwritten with
  // v0.1.9, or the old banner would stay.
  run_update_check(false, slot, hooks("v0.1.9"));
  EXPECT_EQ(slot.snapshot().last->first, UpdateStatus(UpToDate{}));
  EXPECT_EQ(settings.update_latest_tag, "v0.1.9");
  EXPECT_FALSE(update_banner(settings, kOwnVersion, 1'700'000'000, built_in_release_endpoint()));

  run_update_check(false, slot, hooks("huge"));
  // A failed fetch becomes a status holding the error text, so the caller gets an outcome and not
  // an exception.
  EXPECT_EQ(slot.snapshot().last->first, UpdateStatus(Failed{"response larger than 1048576 bytes"}));
  EXPECT_EQ(log.count("update check failed: response larger than 1048576 bytes"), 1) << log.text();
}

}  // namespace
}  // namespace corvane::update
