/*
 * Drives one renderer from the start of playback to its end. UpnpSession::start sends Stop,
 * SetAVTransportURI and Play in that order, blocking the calling thread, and then subscribes to
 * volume events. A failure of the last two actions ends the start, while a failed subscription
 * only costs the volume sync. The session shares its subscriber with the renewer, and stop, the
 * destructor and move assignment all wind both down through cancel_subscription. Volume and mute
 * calls go through UpnpVolume, which chooses between the group and the single-speaker service.
 */
#include "upnp/upnp_session.hpp"

#include <thread>

#include "base/log.hpp"
#include "base/text.hpp"
#include "upnp/upnp.hpp"

namespace corvane {
namespace {

const log::Target kLog{"corvane::app"};

// Renderers take a moment between transport actions; some refuse an action that follows
// the previous one too closely (observed behaviour).
constexpr std::chrono::milliseconds kActionGap{100};

std::string shown_name(const Renderer& renderer) { return sanitize_for_log(renderer.display_name(), 120); }

// Chooses the service once, at construction, and keeps its own copy of the control URL, so it does
// not depend on the session or renderer it was made from.
class UpnpVolume final : public SessionVolume {
 public:
  explicit UpnpVolume(const Renderer& renderer)
      : grouped_(upnp::is_grouped(renderer)),
        url_(grouped_ ? *renderer.group_rendering_control_url : renderer.rendering_control_url) {}
  Result<void> set_volume(std::uint32_t level) override {
    return grouped_ ? upnp::set_group_volume(url_, level) : upnp::set_volume(url_, level);
  }
  Result<void> set_mute(bool muted) override {
    return grouped_ ? upnp::set_group_mute(url_, muted) : upnp::set_mute(url_, muted);
  }

 private:
  // Must stay declared before url_: members are initialized in declaration order, and the
  // initializer of url_ reads this one.
  bool grouped_;
  std::string url_;
};

}  // namespace

UpnpSession::UpnpSession(Renderer renderer, std::string stream_url, GateRegistration registration,
                         std::shared_ptr<gena::Subscriber> subscriber)
    : renderer_(std::move(renderer)),
      stream_url_(std::move(stream_url)),
      registration_(std::move(registration)),
      subscriber_(std::move(subscriber)) {}

Result<UpnpSession> UpnpSession::start(Renderer renderer, std::string stream_url, std::string metadata,
                                       std::string callback_url, GateRegistration registration,
                                       std::shared_ptr<gena::ActiveSubscriptions> active) {
  kLog.info("targeting speaker: {} ({})", shown_name(renderer), renderer.ip.to_string());
  (void)upnp::stop(renderer.av_transport_control_url);
  std::this_thread::sleep_for(kActionGap);
  if (auto set = upnp::set_av_transport_uri(renderer.av_transport_control_url, stream_url, metadata); !set) {
    return std::unexpected(std::move(set.error()).context("SetAVTransportURI"));
  }
  std::this_thread::sleep_for(kActionGap);
  if (auto played = upnp::play(renderer.av_transport_control_url); !played) {
    return std::unexpected(std::move(played.error()).context("Play"));
  }

  auto subscriber = gena::Subscriber::create(std::move(callback_url), std::move(active));
  // This refers to a string inside renderer, so the subscription has to be made before renderer is
  // moved into the session below.
  const std::string& event_url = upnp::is_grouped(renderer) && renderer.group_rendering_control_event_url
                                     ? *renderer.group_rendering_control_event_url
                                     : renderer.rendering_control_event_url;
  auto subscribed = gena::subscribe(*subscriber, event_url);
  UpnpSession session(std::move(renderer), std::move(stream_url), std::move(registration), subscriber);
  if (subscribed) {
    // The session already holds its own reference to the subscriber, so this one can be moved
    // away.
    session.renewer_ = gena::spawn_renewer(std::move(subscriber));
  } else {
    kLog.warn("GENA subscribe failed (continuing without volume sync): {}", subscribed.error());
  }
  return session;
}

UpnpSession::~UpnpSession() { cancel_subscription(); }

UpnpSession& UpnpSession::operator=(UpnpSession&& other) noexcept {
  if (this != &other) {
    // The old subscription and its renewer must be ended before the members that identify them are
    // overwritten.
    cancel_subscription();
    renderer_ = std::move(other.renderer_);
    stream_url_ = std::move(other.stream_url_);
    registration_ = std::move(other.registration_);
    subscriber_ = std::move(other.subscriber_);
    renewer_ = std::move(other.renewer_);
  }
  return *this;
}

void UpnpSession::cancel_subscription() {
  // The pointer is null in a session that was moved from, so destroying it leaves the subscription
  // alone. It is not cleared here, so the destructor repeats both calls after stop().
  if (subscriber_) gena::unsubscribe(*subscriber_);
  renewer_.join();
}

void UpnpSession::stop(bool send_stop) {
  cancel_subscription();
  // Without send_stop only the event subscription ends and the renderer's transport is left as it
  // is.
  if (!send_stop) return;
  if (auto stopped = upnp::stop(renderer_.av_transport_control_url); !stopped) {
    kLog.debug("UPnP Stop on {} failed: {}", sanitize_for_log(renderer_.friendly_name, 120), stopped.error());
  }
}

Result<void> UpnpSession::set_volume(std::uint32_t level) const { return UpnpVolume(renderer_).set_volume(level); }

Result<void> UpnpSession::set_mute(bool muted) const { return UpnpVolume(renderer_).set_mute(muted); }

// The returned object can outlive this session, since it shares nothing with it.
std::shared_ptr<SessionVolume> UpnpSession::volume_control() const { return std::make_shared<UpnpVolume>(renderer_); }

}  // namespace corvane
