// A network namespace of a test's own (root and iproute2 needed): loopback only unless the
// test adds a veth pair, so that what runs inside reaches nothing beyond it.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "support/process.hpp"

namespace corvane::test {

inline const char* ip_tool() {
  for (const char* path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
    if (::access(path, X_OK) == 0) return path;
  }
  return nullptr;
}

// A network namespace of its own for one test, removed again at the end.
class NetNamespace {
 public:
  NetNamespace() {
    static std::atomic<int> counter{0};
    name_ = fmt::format("corvane-test-{}-{}", ::getpid(), counter++);
    ip({"netns", "add", name_});
    ip({"-n", name_, "link", "set", "lo", "up"});
  }
  ~NetNamespace() { ip({"netns", "del", name_}); }
  NetNamespace(const NetNamespace&) = delete;
  NetNamespace& operator=(const NetNamespace&) = delete;

  // A veth pair inside the namespace (both ends), up, with these addresses on the first end.
  void add_link(const std::vector<std::string>& addresses) {
    ip({"-n", name_, "link", "add", "va", "type", "veth", "peer", "name", "vb"});
    for (const auto& address : addresses) ip({"-n", name_, "addr", "add", address, "dev", "va"});
    ip({"-n", name_, "link", "set", "va", "up"});
    ip({"-n", name_, "link", "set", "vb", "up"});
  }
  void add_default_route(const std::string& gateway) {
    ip({"-n", name_, "route", "add", "default", "via", gateway, "dev", "va"});
  }

  // Runs `body` on a thread that has entered the namespace (sockets and interface lists
  // of that thread are the namespace's).
  template <class Body>
  auto run(Body body) {
    std::optional<decltype(body())> result;
    std::thread thread([&] {
      const int fd = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0) result.emplace(body());
      if (fd >= 0) ::close(fd);
    });
    thread.join();
    if (!result) ADD_FAILURE() << "could not enter " << name_;
    return *result;
  }

  const std::string& name() const { return name_; }

 private:
  void ip(const std::vector<std::string>& args) const {
    const auto done = test::run(ip_tool(), args, {});
    if (done.code != 0) ADD_FAILURE() << "ip " << fmt::format("{}", fmt::join(args, " ")) << ": " << done.err;
  }
  std::string name_;
};

}  // namespace corvane::test
