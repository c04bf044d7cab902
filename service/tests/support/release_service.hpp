// A release service on loopback for the release check: HTTPS with a certificate authority
// made for this run, answering one case per repository name (see release_service.py), and
// a second port whose certificate another authority signed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/update_check.hpp"
#include "support/process.hpp"

namespace corvane::test {

class ReleaseService {
 public:
  // Starts the service; throws when it does not come up within 20 s. `aliases`: repository
  // names that answer as one of the cases (the built-in repository, for the program's own
  // check).
  explicit ReleaseService(const std::map<std::string, std::string>& aliases = {});
  ~ReleaseService();
  ReleaseService(const ReleaseService&) = delete;
  ReleaseService& operator=(const ReleaseService&) = delete;

  // The built-in endpoint pointed at this service's case `name`, trusting its authority.
  update::ReleaseEndpoint endpoint(const std::string& name) const;
  // The same on the port whose certificate the other authority signed.
  update::ReleaseEndpoint untrusted_endpoint(const std::string& name) const;
  // "https://127.0.0.1:{port}", as CORVANE_RELEASE_API_BASE takes it.
  std::string api_base() const;
  // The PEM file of the authority, as CORVANE_RELEASE_CA takes it.
  std::string ca_file() const { return (dir_ / "ca.pem").string(); }
  std::uint16_t port() const { return port_; }

  // The requests seen so far, each a JSON object {"path": ..., "headers": {...}}.
  std::vector<std::string> requests() const;

 private:
  TempHome home_;  // the service's folder: its authorities, keys and request log
  const std::filesystem::path dir_ = home_.root();
  std::unique_ptr<Child> child_;
  std::uint16_t port_ = 0;
  std::uint16_t untrusted_port_ = 0;
};

}  // namespace corvane::test
