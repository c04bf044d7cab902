/*
 * Runs a Python HTTPS service as a child and hands out endpoints that point the release check at
 * it. The child reports its two ports on its first output line, and the constructor returns only
 * once it has read them. Certificates and the request log are exchanged through the temporary
 * folder, which must outlive the child.
 */
#include "support/release_service.hpp"

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "app/release_fetch.hpp"

namespace corvane::test {

ReleaseService::ReleaseService(const std::map<std::string, std::string>& aliases) {
  std::map<std::string, std::string> env{{"PATH", "/usr/bin:/bin"}};
  child_ = std::make_unique<Child>(
      "/usr/bin/python3",
      std::vector<std::string>{CORVANE_TEST_SUPPORT_DIR "/release_service.py", dir_.string(),
                               update::built_in_release_endpoint().web_prefix, nlohmann::json(aliases).dump()},
      env);
  // False on a time-out as well as on an early exit; the child's standard error tells which.
  if (!child_->wait_for_stdout("\n", std::chrono::seconds(20))) {
    throw std::runtime_error("the release service did not start: " + child_->err());
  }
  std::istringstream line(child_->out());
  std::string word;
  unsigned trusted = 0, untrusted = 0;
  // Expects a line such as "ports 40001 40002": the trusted port first, then the untrusted one.
  if (!(line >> word >> trusted >> untrusted) || word != "ports") {
    throw std::runtime_error("the release service said: " + child_->out());
  }
  port_ = static_cast<std::uint16_t>(trusted);
  untrusted_port_ = static_cast<std::uint16_t>(untrusted);
}

ReleaseService::~ReleaseService() { child_.reset(); }

update::ReleaseEndpoint ReleaseService::endpoint(const std::string& name) const {
  // Starting from the built-in endpoint keeps the fields not set below as the program has them.
  update::ReleaseEndpoint endpoint = update::built_in_release_endpoint();
  endpoint.api_host = "127.0.0.1";
  endpoint.api_port = port_;
  endpoint.repo = name;
  endpoint.ca_file = ca_file();
  endpoint.loopback = true;
  return endpoint;
}

update::ReleaseEndpoint ReleaseService::untrusted_endpoint(const std::string& name) const {
  // `this->` is needed because the local variable hides the method of the same name. Only the port
  // changes: the CA file stays, so it does not match that port's certificate.
  update::ReleaseEndpoint endpoint = this->endpoint(name);
  endpoint.api_port = untrusted_port_;
  return endpoint;
}

std::string ReleaseService::api_base() const { return "https://127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> ReleaseService::requests() const {
  // Before the log file exists the stream fails to open and the list is empty.
  std::ifstream in(dir_ / "requests.jsonl");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace corvane::test
