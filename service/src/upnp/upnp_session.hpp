// One streaming session with a UPnP renderer: it has been told to play the program's live
// stream, and while it lasts its volume and mute are followed through a GENA subscription
// (renewed on its own thread) and its addresses stay admitted at the stream gate.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "volume/session_volume.hpp"
#include "base/error.hpp"
#include "upnp/gena.hpp"
#include "upnp/renderer.hpp"
#include "http/stream_gate.hpp"

namespace corvane {

class UpnpSession {
 public:
  // Stop (its failure ignored), SetAVTransportURI with the stream URL and `metadata`, Play,
  // 100 ms apart; then the GENA subscription at the group rendering-control event URL of a
  // grouped renderer, else at its rendering-control event URL. A failed subscription is
  // only a warning: the session then runs without volume sync.
  static Result<UpnpSession> start(Renderer renderer, std::string stream_url, std::string metadata,
                                   std::string callback_url, GateRegistration registration,
                                   std::shared_ptr<gena::ActiveSubscriptions> active = nullptr);

  UpnpSession(UpnpSession&&) = default;
  // Cancels this session's own subscription first.
  UpnpSession& operator=(UpnpSession&& other) noexcept;
  // A session dropped without `stop` still cancels its subscription and ends its thread.
  ~UpnpSession();

  const Renderer& renderer() const { return renderer_; }
  const std::string& stream_url() const { return stream_url_; }
  const std::shared_ptr<gena::Subscriber>& subscriber() const { return subscriber_; }
  // Whether the renewal thread runs.
  bool renewing() const { return renewer_.joinable(); }

  // Unsubscribes, waits for the renewal thread to end and, with `send_stop`, sends Stop (a
  // failure is logged at debug).
  void stop(bool send_stop = true);

  // Through GroupRenderingControl for a grouped renderer, else RenderingControl.
  Result<void> set_volume(std::uint32_t level) const;
  Result<void> set_mute(bool muted) const;
  // The same two operations on a copy of the renderer's control URLs, for the volume worker.
  std::shared_ptr<SessionVolume> volume_control() const;

 private:
  UpnpSession(Renderer renderer, std::string stream_url, GateRegistration registration,
              std::shared_ptr<gena::Subscriber> subscriber);
  void cancel_subscription();

  Renderer renderer_;
  std::string stream_url_;
  GateRegistration registration_;
  std::shared_ptr<gena::Subscriber> subscriber_;
  gena::Renewer renewer_;
};

}  // namespace corvane
