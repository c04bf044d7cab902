// The desktop's volume against the lab's real speakers, with the driver host bridging a
// PulseAudio sink "Corvane" as a user runs it: the sink's level is the speaker's level and
// never scales the audio, so the speaker applies it once; a speaker's own change moves the
// sink; the host's own level shows in pactl; and a session starts at the sink's level.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lab/lab_support.hpp"
#include "lab/player_run.hpp"
#include "support/driver_host_tools.hpp"
#include "support/pulse_daemon.hpp"
#include "upnp/ssdp.hpp"
#include "upnp/upnp.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using test::lab_env;

// A private PulseAudio daemon in cv-prog (the lab's own stays as it is) and the driver host
// bridging its sink "Corvane".
struct PulseSetup {
  test::PulseDaemon daemon{{}};
  std::filesystem::path wav = daemon.home().root() / "tone.wav";
  // 3 s of a dithered tone, as s16le bytes; every packet of it differs.
  std::string tone = [this] {
    const std::vector<std::int16_t> samples = test::write_tone_wav(wav, 2, 3.0);
    return std::string(reinterpret_cast<const char*>(samples.data()), samples.size() * 2);
  }();

  test::HostSetup host(std::function<bool(test::HostAdmin&)> before_program = {}) const {
    return {{"--pulse"}, {{"PULSE_SERVER", daemon.server()}}, std::move(before_program)};
  }
  test::Finished pactl(const std::vector<std::string>& args) const {
    return test::run(test::find_program("pactl"), args, daemon.client_env());
  }
  // Waits until `pactl get-sink-volume Corvane` shows `percent` (" 30% ", say).
  bool sink_shows(const std::string& percent) const {
    for (int i = 0; i < 50; ++i) {
      if (pactl({"get-sink-volume", "Corvane"}).out.find(percent) != std::string::npos) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  bool play() const {
    return test::run(test::find_program("paplay"), {"--device=Corvane", wav.string()}, daemon.client_env(), 20s).code == 0;
  }
};

// Whether `needle` lies in `haystack` byte for byte, on a frame boundary.
bool contains_frames(std::string_view haystack, std::string_view needle) {
  for (auto at = haystack.find(needle.substr(0, 256)); at != std::string_view::npos;
       at = haystack.find(needle.substr(0, 256), at + 1)) {
    if (at % 4 == 0 && haystack.substr(at, needle.size()) == needle) return true;
  }
  return false;
}

// The RMS level of the loudest half second of s16le stereo, in dB against full scale.
double loudest_level_db(std::string_view pcm) {
  const std::size_t samples = pcm.size() / 2, window = 44100;
  if (samples < window) return -200;
  std::vector<double> squares(samples + 1, 0.0);
  for (std::size_t i = 0; i < samples; ++i) {
    std::int16_t v;
    std::memcpy(&v, pcm.data() + 2 * i, 2);
    squares[i + 1] = squares[i] + static_cast<double>(v) * v;
  }
  double loudest = 0;
  for (std::size_t i = 0; i + window <= samples; i += 441) loudest = std::max(loudest, squares[i + window] - squares[i]);
  return 10 * std::log10(std::max(loudest / window, 1e-20) / (32768.0 * 32768.0));
}

TEST(SinkVolumeLab, Ap1GetsTheSinksLevelAndTheAudioAsPlayed) {
  REQUIRE_LAB();
  PulseSetup pulse;
  ASSERT_TRUE(pulse.daemon.ready());
  test::MetadataPipe metadata(lab_env("LAB_AP1_META"));
  ASSERT_TRUE(metadata.open());
  const std::string pcm_path = lab_env("LAB_AP1_PCM");
  test::PlayerRun run("driver", {"--player", lab_env("LAB_AP1_NAME")}, pulse.host());
  ASSERT_TRUE(run.started()) << run.diagnostics();
  ASSERT_TRUE(run.logged("AirPlay: session up")) << run.log();

  // The desktop at 30 %: the receiver is told 30 % (-21.21 dB) and plays the samples as the
  // application played them (it leaves them as sent).
  ASSERT_EQ(pulse.pactl({"set-sink-volume", "Corvane", "30%"}).code, 0);
  EXPECT_TRUE(run.logged("windows -> speaker: volume 30 (mb=-6720)")) << run.log();
  const auto before = test::file_size(pcm_path);
  ASSERT_TRUE(pulse.play());
  // The receiver plays about 2 s behind.
  for (int i = 0; i < 100 && test::file_size(pcm_path) < before + 6 * test::kPcmSecond; ++i) run.pump(100ms);
  const std::string written = test::read_from(pcm_path, before);
  // At its full level, and sample for sample (a stretch from its middle: a dropout of the
  // capture on a loaded machine may break the tone elsewhere).
  EXPECT_NEAR(loudest_level_db(written), loudest_level_db(pulse.tone), 0.1);
  EXPECT_TRUE(contains_frames(written, std::string_view(pulse.tone).substr(test::kPcmSecond, test::kPcmSecond / 2)))
      << "the tone is not in the receiver's output as played (" << written.size() << " bytes written)";
  std::vector<std::string> volumes = metadata.volumes();
  ASSERT_FALSE(volumes.empty());
  EXPECT_TRUE(volumes.back().starts_with("-21.21,")) << volumes.back();

  // The host's own level is the desktop's too.
  run.host().send("volume-pct 40");
  EXPECT_TRUE(run.logged("windows -> speaker: volume 40 (mb=-5760)")) << run.log();
  EXPECT_TRUE(pulse.sink_shows(" 40% ")) << pulse.pactl({"get-sink-volume", "Corvane"}).out;
  run.pump(500ms);
  volumes = metadata.volumes();
  EXPECT_TRUE(volumes.back().starts_with("-18.18,")) << volumes.back();
  EXPECT_EQ(run.log().find("set_volume failed"), std::string::npos) << run.log();
  EXPECT_EQ(run.stop(), 0);
}

// The computer's volume is what the user set last: a session starts there, not at 80 %.
TEST(SinkVolumeLab, Ap1SessionStartsAtTheSinksLevel) {
  REQUIRE_LAB();
  PulseSetup pulse;
  ASSERT_TRUE(pulse.daemon.ready());
  test::MetadataPipe metadata(lab_env("LAB_AP1_META"));
  ASSERT_TRUE(metadata.open());
  // Items of an earlier session may still come through the pipe, the receiver writing what
  // it queued once it sees a reader again: they are counted until none came for 1.5 s.
  std::size_t earlier = metadata.volumes().size();
  for (int quiet = 0, i = 0; quiet < 3 && i < 10; ++i) {
    std::this_thread::sleep_for(500ms);
    const std::size_t now = metadata.volumes().size();
    quiet = now == earlier ? quiet + 1 : 0;
    earlier = now;
  }
  test::PlayerRun run("driver", {"--player", lab_env("LAB_AP1_NAME")}, pulse.host([&](test::HostAdmin& host) {
    return pulse.pactl({"set-sink-volume", "Corvane", "20%"}).code == 0 &&
           host.wait_line("event volume -7680 channel -1", 10s).has_value();
  }));
  ASSERT_TRUE(run.started()) << run.diagnostics();
  ASSERT_TRUE(run.logged("AirPlay: session up")) << run.log();
  run.pump(500ms);
  const std::vector<std::string> volumes = metadata.volumes();
  ASSERT_GT(volumes.size(), earlier) << run.log();
  EXPECT_TRUE(volumes[earlier].starts_with("-24.24,")) << volumes[earlier];
  EXPECT_EQ(run.stop(), 0);
}

// gmediarender applies its own volume to the samples: turned to 25 % by another control
// point, it moves the sink to 25 %, and plays the stream, which still carries the sound at
// full scale, at its own 25 %, not at 25 % of 25 %.
TEST(SinkVolumeLab, ARenderersVolumeMovesTheSinkAndIsAppliedOnce) {
  REQUIRE_LAB();
  auto gmrender = ssdp::fetch_description(lab_env("LAB_UPNP_LOCATION"));
  ASSERT_TRUE(gmrender) << gmrender.error().chain();
  ASSERT_TRUE(upnp::set_mute(gmrender->rendering_control_url, false));
  ASSERT_TRUE(upnp::set_volume(gmrender->rendering_control_url, 100));
  PulseSetup pulse;
  ASSERT_TRUE(pulse.daemon.ready());
  const std::string pcm_path = lab_env("LAB_UPNP_PCM");
  test::PlayerRun run("driver", {"--player", lab_env("LAB_UPNP_NAME"), "--no-airplay"}, pulse.host());
  ASSERT_TRUE(run.started()) << run.diagnostics();
  ASSERT_TRUE(run.logged("GENA subscribed: sid=")) << run.log();
  test::StreamRecorder loopback(run.port());
  // Observed: a change right after the subscription may go into neither the first
  // notification (the state when subscribed) nor one of its own.
  run.pump(1s);

  // gmediarender's own level at 25 %, with the sink left alone: the tone as it plays it.
  ASSERT_TRUE(upnp::set_volume(gmrender->rendering_control_url, 25));
  ASSERT_TRUE(run.logged("speaker -> windows: volume 25 (mb=-7200)")) << run.log();
  EXPECT_TRUE(pulse.sink_shows(" 25% ")) << pulse.pactl({"get-sink-volume", "Corvane"}).out;
  const auto before = test::file_size(pcm_path);
  ASSERT_TRUE(pulse.play());
  // The renderer plays in real time, a little behind: the tone and a second after it.
  for (int i = 0; i < 150 && test::file_size(pcm_path) < before + 5 * test::kPcmSecond; ++i) run.pump(100ms);
  const std::string written = test::read_from(pcm_path, before);
  loopback.stop();
  EXPECT_TRUE(contains_frames(loopback.pcm(), pulse.tone)) << "the stream does not carry the tone as played";
  // The renderer's output is the tone at its own 25 %: gmediarender plays that level 40 dB
  // down (measured: -40.2 dB); applied in the sink as well, it was another 36 dB down.
  const double attenuation = loudest_level_db(written) - loudest_level_db(pulse.tone);
  EXPECT_NEAR(attenuation, -40.0, 1.0) << run.log();
  EXPECT_EQ(run.stop(), 0);
}

}  // namespace
}  // namespace corvane
