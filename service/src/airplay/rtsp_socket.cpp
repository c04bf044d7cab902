/*
 * Feeds the response reader from a socket, holding each receive to the deadline of the current
 * exchange.
 */
#include "airplay/rtsp_socket.hpp"

namespace corvane::airplay {

Result<std::size_t> RtspSocketSource::read_some(std::span<char> buffer) {
  const auto got =
      receive_before(fd_, std::span(reinterpret_cast<std::uint8_t*>(buffer.data()), buffer.size()), deadline_);
  if (!got) return std::unexpected(wording_(got.error()));
  return *got;
}

}  // namespace corvane::airplay
