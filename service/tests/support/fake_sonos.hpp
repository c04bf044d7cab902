// A fake Sonos household on loopback, each player on its own 127.0.0.x address: a group
// coordinator ("Living Room") with a satellite, a second member ("Kitchen") of its group,
// and a zone bridge in a group of its own. Every player serves its device description
// (AVTransport, RenderingControl, GroupRenderingControl, ZoneGroupTopology), answers SOAP
// actions (GetZoneGroupState with the household's topology, Get(Group)Volume), grants GENA
// subscriptions and records every request; volume reads give 20, 21, 22, ... in turn; a test can then send a notification to a
// subscriber's callback as the player would.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_renderer.hpp"

namespace corvane::testing {

class FakeSonosPlayer {
 public:
  FakeSonosPlayer(std::string ip, std::string uuid, std::string zone_name,
                  std::shared_ptr<const std::string> topology);

  const std::string& ip() const { return server_.ip(); }
  const std::string& uuid() const { return uuid_; }
  std::string udn() const { return "uuid:" + uuid_; }
  std::string location() const;
  std::string url(const std::string& path) const { return server_.url(path); }
  std::vector<std::string> requests() const { return server_.requests(); }
  // The SOAPAction names ("SetAVTransportURI") and GENA methods with their paths
  // ("SUBSCRIBE /MediaRenderer/GroupRenderingControl/Event") in arrival order.
  std::vector<std::string> actions() const;
  // From now on answers this SOAP action (or "SUBSCRIBE") with 500.
  void fail(const std::string& action);
  // The CALLBACK URL and SID of the last subscription granted.
  std::optional<std::pair<std::string, std::string>> last_subscription() const;

 private:
  FakeReply answer(const std::string& request);

  std::string uuid_;
  std::string zone_name_;
  std::shared_ptr<const std::string> topology_;
  mutable std::mutex mutex_;
  int grants_ = 0;
  int volume_reads_ = 0;
  std::vector<std::string> failing_;
  std::optional<std::pair<std::string, std::string>> subscription_;
  FakeRenderer server_;
};

struct FakeSonosHousehold {
  FakeSonosHousehold();
  std::shared_ptr<std::string> topology = std::make_shared<std::string>();
  FakeSonosPlayer coordinator;
  FakeSonosPlayer member;
  FakeSonosPlayer satellite;
  FakeSonosPlayer bridge;
};

// Sends a NOTIFY with `sid` and `body` to `callback_url` (on loopback) and returns the
// status code of the answer (0 when none came).
int send_notify(const std::string& callback_url, const std::string& sid, const std::string& body);

// A GroupRenderingControl event body as Sonos sends it.
std::string group_volume_event(unsigned volume);

}  // namespace corvane::testing
