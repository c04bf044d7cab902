/*
 * Each pass asks for a speaker first, then for what plays, and hands the texts on only when they
 * differ from the ones kept from an earlier pass.
 */
#include "app/now_playing.hpp"

#include "airplay/session.hpp"
#include "base/log.hpp"

namespace corvane {
namespace {

const log::Target kLog{"corvane::app"};

}  // namespace

void NowPlayingForwarder::cycle() {
  const std::optional<NowPlayingSend> send = target_();
  if (!send) {
    last_sent_.reset();
    return;
  }
  std::optional<NowPlaying> playing = read_();
  if (!playing) {
    last_sent_.reset();
    return;
  }
  if (last_sent_ == playing) return;
  if (auto sent = (*send)(*playing); !sent) {
    kLog.debug("now-playing send failed (non-fatal): {:#}", sent.error());
  } else {
    kLog.debug("now-playing → speaker: {} — {}", playing->artist, playing->title);
  }
  // Kept after a failed send as well as a good one. The move comes last because the comparison and
  // the log line above still read `playing`.
  last_sent_ = std::move(playing);
}

void run_now_playing(NowPlayingForwarder& forwarder, const std::atomic<bool>& shutdown, Clock& clock) {
  // The sleep comes before the cycle, so the first send waits one full period, and a stop during
  // the sleep ends the loop without another cycle.
  while (!shutdown.load() && sleep_unless_stopped(clock, kNowPlayingCycle, kNowPlayingStep, shutdown)) {
    forwarder.cycle();
  }
}

NowPlayingSend airplay1_now_playing_sender(std::shared_ptr<airplay::SharedRtspConnection> connection,
                                           std::shared_ptr<std::atomic<std::uint32_t>> rtptime) {
  // The closure shares ownership of both objects, so they live as long as the sender does.
  return [connection = std::move(connection), rtptime = std::move(rtptime)](const NowPlaying& playing) {
    return airplay::send_now_playing(*connection, *rtptime, playing.title, playing.artist, playing.album);
  };
}

}  // namespace corvane
