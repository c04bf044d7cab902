// The AirPlay 2 requests outside pairing, on the connection.
#include "airplay/ap2/ap2_rtsp.hpp"

#include <fmt/format.h>

#include "airplay/ap2/bplist.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

namespace corvane::ap2 {
namespace {

const log::Target kLog{"corvane::airplay::ap2_rtsp"};

// A missing key (null) and a value that is not a string both give "none", so the log line needs no
// checks of its own.
std::string optional_text(const PlistValue* value) {
  const auto* text = value ? value->get<std::string>() : nullptr;
  return text ? debug_quote(*text) : "none";
}

}  // namespace

// Common path of the requests below: sends through `request`, passes a transport error on
// unchanged and turns an answer other than 200 into an error that starts with `what`. `summary`
// decides whether that error also describes the response body.
Result<Ap2RtspResponse> Ap2RtspConnection::request_ok(std::string_view what, std::string_view method,
                                                      std::string_view url,
                                                      std::optional<std::string_view> content_type,
                                                      std::span<const std::uint8_t> body, bool summary,
                                                      const RtspHeaders& extra) {
  auto response = request(method, url, extra, content_type, body);
  if (!response) return response;
  // Exactly 200 is accepted; another success code such as 204 is an error here as well.
  if (response->status != 200) {
    return fail("{} → {} {}{}", what, response->status, sanitize_for_log(response->reason),
                summary ? body_summary(response->body) : "");
  }
  return response;
}

// Fails when the request fails or is not answered with 200. What the body holds matters to the log
// alone, so a body that can't be read still gives success.
Result<void> Ap2RtspConnection::get_info() {
  auto response = request_ok("GET /info", "GET", "/info", std::nullopt, {}, false, {{"X-Apple-ProtocolVersion", "1"}});
  if (!response) return std::unexpected(std::move(response.error()));
  const auto& body = response->body;
  // The format is taken from the bytes themselves, not from the Content-Type header: whatever is
  // not a binary property list is tried as XML.
  auto value = is_binary_plist(body) ? read_binary_plist(body) : read_xml_plist(body);
  if (!value) return {};
  const auto* dict = value->get<PlistDict>();
  if (dict == nullptr) return {};
  kLog.debug("AP2 /info: model={} srcvers={} ({} keys)", optional_text(value->find("model")),
             optional_text(value->find("sourceVersion")), dict->size());
  if (const auto* formats = value->find("audioFormats")) {
    kLog.info("AP2 /info audioFormats: {}", plist_debug_string(*formats));
  }
  return {};
}

// Tells the receiver which local UDP port serves NTP timing, so the timing socket must be bound
// before this call. The reply names the receiver's event port, which the session start connects
// its event channel to.
Result<TimingSetupReply> Ap2RtspConnection::setup_timing_ntp(std::uint16_t timing_port) {
  const auto body = timing_ntp_body(device_id_, session_uuid_, timing_port);
  auto response = request_ok("SETUP(timing)", "SETUP", session_url(), kBinaryPlistType, body);
  if (!response) return std::unexpected(std::move(response.error()));
  return timing_setup_reply(response->body);
}

// The PTP counterpart of `setup_timing_ntp`: in place of a timing port it passes our local
// address, the clock id and the identity of the running PTP master, which therefore has to be
// started first.
Result<TimingSetupReply> Ap2RtspConnection::setup_timing_ptp(std::uint64_t clock_id, std::string_view identity) {
  const auto body = timing_ptp_body(device_id_, session_uuid_, local_address_, clock_id, identity);
  auto response = request_ok("SETUP(timing/PTP)", "SETUP", session_url(), kBinaryPlistType, body);
  if (!response) return std::unexpected(std::move(response.error()));
  return timing_setup_reply(response->body);
}

// Serves realtime and buffered streams alike; `params` makes the difference. `control_port` is our
// own local port, while the ports in the reply are the receiver's.
Result<StreamSetupReply> Ap2RtspConnection::setup_stream(const Key32& shared_key, std::uint16_t control_port,
                                                         const StreamParams& params) {
  // The body carries the audio key: only its length reaches the log (the request line).
  const auto body = stream_setup_body(shared_key, control_port, params, session_number_);
  // The formatted label is a temporary that `what` merely views. It lives until the end of this
  // full expression, so it is still there when `request_ok` puts it into an error.
  auto response = request_ok(fmt::format("SETUP(stream type {})", params.type), "SETUP", session_url(),
                             kBinaryPlistType, body, true);
  if (!response) return std::unexpected(std::move(response.error()));
  return stream_setup_reply(response->body);
}

// `use_aac` picks between the AAC and the ALAC parameters; the session start calls this once for
// each buffered attempt.
Result<StreamSetupReply> Ap2RtspConnection::setup_buffered_stream(const Key32& shared_key, std::uint16_t control_port,
                                                                  bool use_aac) {
  return setup_stream(shared_key, control_port, buffered_stream_params(use_aac));
}

// Sent without a body once the stream SETUP has succeeded; the session start treats a failure here
// as fatal.
Result<void> Ap2RtspConnection::record() {
  auto response = request_ok("RECORD", "RECORD", session_url(), std::nullopt, {});
  if (!response) return std::unexpected(std::move(response.error()));
  return {};
}

// Takes decibels, so percentages must be converted before the call. Unlike the SETUP requests, the
// body is plain text parameters and not a property list.
Result<void> Ap2RtspConnection::set_volume_db(float db) {
  const std::string body = volume_body(db);
  auto response = request_ok("SET_PARAMETER(volume)", "SET_PARAMETER", session_url(), "text/parameters",
                             text_bytes(body));
  if (!response) return std::unexpected(std::move(response.error()));
  return {};
}

// The list goes into the body as given; the session start passes the receiver first and our own
// address second.
Result<void> Ap2RtspConnection::set_peers(std::span<const IpAddress> addresses) {
  const auto body = peers_body(addresses);
  auto response = request_ok("SETPEERS", "SETPEERS", session_url(), kBinaryPlistType, body);
  if (!response) return std::unexpected(std::move(response.error()));
  return {};
}

// Ties an RTP time to a network time on the timeline `timeline_id`. The nanosecond count is split
// into seconds and a fraction first, and the same split values go to the log and into the body.
Result<void> Ap2RtspConnection::set_rate_anchor_time(std::uint64_t rate, std::uint32_t rtp_time,
                                                     std::uint64_t network_time_ns, std::uint64_t timeline_id) {
  const auto time = split_network_time(network_time_ns);
  // The width 18 counts the "0x" prefix, so both hex fields show 16 digits: 1 prints as
  // 0x0000000000000001.
  kLog.debug("AP2 SETRATEANCHORTIME: rate={} rtpTime={} secs={} frac={:#018x} timeline={:#018x}", rate, rtp_time,
             time.secs, time.frac, timeline_id);
  const auto body = rate_anchor_body(rate, rtp_time, time, timeline_id);
  auto response = request_ok("SETRATEANCHORTIME", "SETRATEANCHORTIME", session_url(), kBinaryPlistType, body, true);
  if (!response) return std::unexpected(std::move(response.error()));
  return {};
}

// The session's stop passes the position its sender had reached, just before TEARDOWN.
Result<void> Ap2RtspConnection::flush_buffered(std::uint32_t until_seq, std::uint32_t until_ts) {
  const auto body = flush_buffered_body(until_seq, until_ts);
  auto response = request_ok("FLUSHBUFFERED", "FLUSHBUFFERED", session_url(), kBinaryPlistType, body);
  if (!response) return std::unexpected(std::move(response.error()));
  return {};
}

// Goes to the fixed path "/feedback" and not to the session URL, and carries no body; the answer
// is used for its status alone.
Result<void> Ap2RtspConnection::feedback() {
  auto response = request_ok("/feedback", "POST", "/feedback", std::nullopt, {});
  if (!response) return std::unexpected(std::move(response.error()));
  return {};
}

}  // namespace corvane::ap2
