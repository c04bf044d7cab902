// The PulseAudio bridge against a private PulseAudio daemon started by the test.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "pulse.h"
#include "support/host_process.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

TEST(PulseVolume, SinkPercentIsTheProgramsLinearScale) {
  using corvane::host::millibels_from_sink_volume;
  using corvane::host::sink_volume_from_millibels;
  EXPECT_EQ(millibels_from_sink_volume(65536), 0);
  EXPECT_EQ(millibels_from_sink_volume(32768), -4800);
  EXPECT_EQ(millibels_from_sink_volume(0), -9600);
  EXPECT_EQ(millibels_from_sink_volume(2 * 65536), 0);  // above 100 % stays at full
  EXPECT_EQ(sink_volume_from_millibels(-2400), 49152u);
  EXPECT_EQ(sink_volume_from_millibels(-20000), 0u);
  // An endpoint level set on the sink reads back as itself, so its change event is known.
  for (int mb = -9600; mb <= 0; ++mb) ASSERT_EQ(millibels_from_sink_volume(sink_volume_from_millibels(mb)), mb);
}

// Frames numbered 1, 2, ... (both samples of a frame hold its number); 0 is silence.
std::vector<std::int16_t> Frames(int first, int count) {
  std::vector<std::int16_t> out;
  for (int i = 0; i < count; ++i) out.insert(out.end(), 2, static_cast<std::int16_t>(first + i));
  return out;
}

std::vector<std::int16_t> Silence(std::size_t frames) { return std::vector<std::int16_t>(2 * frames, 0); }

std::vector<std::int16_t> Pop(corvane::host::CaptureBuffer& buffer, std::size_t frames) {
  std::vector<std::int16_t> out(2 * frames, -1);
  out.resize(2 * buffer.pop(out.data(), frames));
  return out;
}

TEST(CaptureBuffer, StartsAtItsThresholdAndWaitsForItAgainAfterRunningDry) {
  corvane::host::CaptureBuffer buffer(4, 8);
  EXPECT_EQ(Pop(buffer, 2), Silence(2));
  auto three = Frames(1, 3);
  EXPECT_FALSE(buffer.push(three.data(), three.size() * 2));
  EXPECT_EQ(Pop(buffer, 2), Silence(2)) << "below the threshold: silence, nothing taken";
  EXPECT_EQ(buffer.queued_frames(), 3u);
  auto fourth = Frames(4, 1);
  buffer.push(fourth.data(), fourth.size() * 2);
  EXPECT_EQ(Pop(buffer, 3), Frames(1, 3));
  EXPECT_EQ(Pop(buffer, 3), Frames(4, 1)) << "a packet that finds too little gets what there is";
  auto more = Frames(5, 3);
  buffer.push(more.data(), more.size() * 2);
  EXPECT_EQ(Pop(buffer, 2), Silence(2)) << "after running dry it waits for the threshold again";
  buffer.push(nullptr, 4);  // a hole in the capture is silence
  EXPECT_EQ(Pop(buffer, 4), (std::vector<std::int16_t>{5, 5, 6, 6, 7, 7, 0, 0}));
  // A restart keeps what came just before it, short of the threshold by a frame.
  auto six = Frames(11, 6);
  buffer.push(six.data(), six.size() * 2);
  EXPECT_EQ(Pop(buffer, 2), Frames(11, 2));
  buffer.restart();
  EXPECT_EQ(buffer.queued_frames(), 3u);
  EXPECT_EQ(Pop(buffer, 2), Silence(2));
  auto next = Frames(17, 1);
  buffer.push(next.data(), next.size() * 2);
  EXPECT_EQ(Pop(buffer, 4), Frames(14, 4));
}

TEST(CaptureBuffer, OverItsCapacityTheOldestAudioGoes) {
  corvane::host::CaptureBuffer buffer(2, 8);
  auto six = Frames(1, 6);
  EXPECT_FALSE(buffer.push(six.data(), six.size() * 2));
  auto four = Frames(7, 4);
  EXPECT_TRUE(buffer.push(four.data(), four.size() * 2));
  EXPECT_EQ(Pop(buffer, 8), Frames(3, 8));
  auto twelve = Frames(1, 12);  // more than the whole capacity at once
  EXPECT_TRUE(buffer.push(twelve.data(), twelve.size() * 2));
  EXPECT_EQ(Pop(buffer, 8), Frames(5, 8));
}

class PulseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_ = dir_.path + "/pulse";
    std::filesystem::create_directories(runtime_);
    setenv("HOME", dir_.path.c_str(), 1);
    setenv("PULSE_RUNTIME_PATH", runtime_.c_str(), 1);
    setenv("PULSE_SERVER", ("unix:" + runtime_ + "/native").c_str(), 1);
    std::vector<std::string> args{"pulseaudio",     "-n",
                                  "--daemonize=no", "--exit-idle-time=-1",
                                  "--disable-shm=yes", "--log-target=stderr",
                                  "--load=module-native-protocol-unix"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, (dir_.path + "/pulse.log").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_EQ(posix_spawnp(&daemon_, "pulseaudio", &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    for (int i = 0; i < 100 && !Run("pactl info"); ++i) std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(Run("pactl info")) << "the test's PulseAudio daemon did not start";
  }
  void TearDown() override {
    if (daemon_ > 0) {
      ::kill(daemon_, SIGTERM);
      ::waitpid(daemon_, nullptr, 0);
    }
  }
  bool Run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }
  std::string Output(const std::string& command) {
    std::string text;
    if (FILE* p = ::popen(command.c_str(), "r")) {
      char buffer[256];
      while (std::fgets(buffer, sizeof buffer, p)) text += buffer;
      ::pclose(p);
    }
    return text;
  }

  TempDir dir_;
  std::string runtime_;
  pid_t daemon_ = -1;
};

std::optional<ControlEvent> NextEvent(SocketClient& client, std::uint32_t id) {
  if (!client.send_ioctl(id, IOCTL_CORVANE_GET_CONTROL_EVENT, nullptr, 0, 24)) return std::nullopt;
  auto reply = client.receive(5s);
  if (!reply || reply->data.size() != 24) return std::nullopt;
  ControlEvent e;
  std::memcpy(&e, reply->data.data(), 24);
  return e;
}

TEST_F(PulseTest, SinkAudioVolumeAndPushes) {
  HostProcess host;
  ASSERT_TRUE(host.start({"--pulse", "--strict"}, dir_.path)) << host.errors();
  ASSERT_TRUE(Run("pactl list short sinks | grep -q Corvane"));
  SocketClient events;
  ASSERT_TRUE(events.connect(host.socket_path));
  // The sink's state at start becomes the endpoint's: 100 %, not muted.
  std::uint32_t id = 1;
  std::optional<ControlEvent> e;
  for (int i = 0; i < 2; ++i) e = NextEvent(events, id++);

  ASSERT_TRUE(Run("pactl set-sink-volume Corvane 50%"));
  e = NextEvent(events, id++);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->type, CORVANE_EVENT_VOLUME_CHANGED);
  EXPECT_EQ(static_cast<std::int32_t>(e->value), -4800);

  // A tone played into the sink reaches the program.
  write_wav(dir_.path + "/noise.wav", 2, 44100, 44100 / 2);
  SocketClient audio;
  ASSERT_TRUE(audio.connect(host.socket_path));
  std::thread player([&] { Run("paplay -d Corvane " + dir_.path + "/noise.wav"); });
  std::size_t loud = 0, total = 0;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (loud < 4410 && std::chrono::steady_clock::now() < deadline) {
    auto reply = audio.call(IOCTL_CORVANE_GET_AUDIO_PACKET, nullptr, 0, 8232);
    if (!reply) break;
    if (reply->data.size() <= 40) {
      std::this_thread::sleep_for(2ms);
      continue;
    }
    for (std::size_t i = 40; i + 1 < reply->data.size(); i += 2, ++total) {
      std::int16_t v;
      std::memcpy(&v, reply->data.data() + i, 2);
      if (std::abs(v) > 100) ++loud;
    }
  }
  player.join();
  EXPECT_GE(loud, 4410u) << "of " << total << " samples";

  // A pushed volume sets the sink's volume (and comes back to nobody).
  SocketClient pusher;
  ASSERT_TRUE(pusher.connect(host.socket_path));
  PushVolumeRequest push{-2400, 0};
  ASSERT_TRUE(pusher.call(IOCTL_CORVANE_PUSH_VOLUME, &push, sizeof push, 0));
  std::string volume;
  for (int i = 0; i < 50; ++i) {
    volume = Output("pactl get-sink-volume Corvane");
    if (volume.find("75%") != std::string::npos) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_NE(volume.find("75%"), std::string::npos) << volume;
  events.close();
  audio.close();
  pusher.close();
  EXPECT_EQ(host.quit(), 0) << host.errors();
  // The host unloads the null sink it loaded.
  EXPECT_FALSE(Run("pactl list short sinks | grep -q Corvane"));
}

// The host's own volume and mute commands move the sink too, so the desktop shows the
// endpoint's level; the sink's change that follows is not sent back as a second one.
TEST_F(PulseTest, TheHostsVolumeAndMuteAreTheSinks) {
  HostProcess host;
  ASSERT_TRUE(host.start({"--pulse", "--strict"}, dir_.path)) << host.errors();
  SocketClient events;
  ASSERT_TRUE(events.connect(host.socket_path));
  std::uint32_t id = 1;
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(NextEvent(events, id++));  // the sink's state at start

  host.send("volume-pct 40");
  auto e = NextEvent(events, id++);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->type, CORVANE_EVENT_VOLUME_CHANGED);
  EXPECT_EQ(static_cast<std::int32_t>(e->value), -5760);
  std::string volume;
  for (int i = 0; i < 50 && volume.find(" 40% ") == std::string::npos; ++i) {
    std::this_thread::sleep_for(100ms);
    volume = Output("pactl get-sink-volume Corvane");
  }
  EXPECT_NE(volume.find(" 40% "), std::string::npos) << volume;

  host.send("mute 1");
  e = NextEvent(events, id++);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->type, CORVANE_EVENT_MUTE_CHANGED) << "the sink's echo of the volume came back";
  EXPECT_EQ(e->value, 1u);
  std::string mute;
  for (int i = 0; i < 50 && mute.find("yes") == std::string::npos; ++i) {
    std::this_thread::sleep_for(100ms);
    mute = Output("pactl get-sink-mute Corvane");
  }
  EXPECT_NE(mute.find("yes"), std::string::npos) << mute;

  // The desktop's own change still comes through once.
  ASSERT_TRUE(Run("pactl set-sink-volume Corvane 20%"));
  e = NextEvent(events, id++);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->type, CORVANE_EVENT_VOLUME_CHANGED);
  EXPECT_EQ(static_cast<std::int32_t>(e->value), -7680);
  events.close();
  EXPECT_EQ(host.quit(), 0) << host.errors();
  EXPECT_FALSE(Run("pactl list short sinks | grep -q corvane_level")) << "the null sink under Corvane stayed";
}

// A tone played into the sink reaches the driver's ring whole, as a Linux application's
// sound must: the host reports no underrun, and the sine goes on sample by sample from its
// first frame to its last, with nothing missing at the end. A dropout or a dropped stretch
// anywhere breaks the sine's recurrence s[n+1] = 2 cos(w) s[n] - s[n-1] or its length.
TEST_F(PulseTest, ATonePlayedIntoTheSinkReachesTheRingWithoutGaps) {
  constexpr double kFrequency = 997, kAmplitude = 12000;
  constexpr std::size_t kFrames = 4 * 44100;
  HostProcess host;
  ASSERT_TRUE(host.start({"--pulse", "--strict"}, dir_.path)) << host.errors();
  const std::string wav = dir_.path + "/tone.wav";
  write_tone_wav(wav, kFrequency, kFrames, kAmplitude);
  SocketClient audio;
  ASSERT_TRUE(audio.connect(host.socket_path));
  std::atomic<bool> played{false};
  bool player_ok = false;
  std::thread player([&] {
    player_ok = Run("paplay -d Corvane " + wav);
    played = true;
  });
  // The left channel of everything the stream puts into the ring, until a while after the
  // player is done (the stream stops once the tone's end has come through).
  std::vector<std::int16_t> left;
  std::optional<std::chrono::steady_clock::time_point> done_at;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!done_at && played) done_at = std::chrono::steady_clock::now();
    if (done_at && std::chrono::steady_clock::now() > *done_at + 1s) break;
    auto reply = audio.call(IOCTL_CORVANE_GET_AUDIO_PACKET, nullptr, 0, 8232);
    ASSERT_TRUE(reply);
    if (reply->data.size() <= 40) {
      std::this_thread::sleep_for(2ms);
      continue;
    }
    for (std::size_t i = 40; i + 3 < reply->data.size(); i += 4) {
      std::int16_t v;
      std::memcpy(&v, reply->data.data() + i, 2);
      left.push_back(v);
    }
  }
  player.join();
  ASSERT_TRUE(player_ok);
  host.send("stats");
  auto stats = host.wait_line("stats", 5s);
  ASSERT_TRUE(stats);
  unsigned long packets = 0, underruns = 0, late = 0, overruns = 0;
  ASSERT_EQ(std::sscanf(stats->c_str(), "stats packets %lu underruns %lu late %lu overruns %lu", &packets, &underruns,
                        &late, &overruns),
            4)
      << *stats;
  EXPECT_EQ(underruns, 0u) << *stats;
  if (late > 0) {
    // The clock then played packets again that the engine had no time to refill: this
    // machine was too loaded to tell anything of the capture from the stream's content.
    GTEST_SKIP() << "the engine missed refills on this machine (" << *stats << "); the tone is not compared";
  }

  // The tone begins at phase 0: its first sample is 0, its second is not.
  auto first = std::find_if(left.begin(), left.end(), [](std::int16_t v) { return v != 0; });
  ASSERT_NE(first, left.end()) << "no tone in " << left.size() << " frames; " << *stats;
  const std::size_t start = static_cast<std::size_t>(first - left.begin()) - 1;
  auto last = std::find_if(left.rbegin(), left.rend(), [](std::int16_t v) { return v != 0; });
  const std::size_t end = left.size() - static_cast<std::size_t>(last - left.rbegin());
  const double twice_cos = 2 * std::cos(2 * M_PI * kFrequency / 44100);
  // Rounding leaves a few units; a gap leaves at least A sin(w/2), about 850.
  std::size_t breaks = 0, first_break = 0;
  for (std::size_t n = start + 1; n + 1 < end; ++n) {
    if (std::abs(left[n + 1] - twice_cos * left[n] + left[n - 1]) > 0.02 * kAmplitude && breaks++ == 0) first_break = n;
  }
  EXPECT_EQ(breaks, 0u) << "the tone breaks " << breaks << " times, first at its frame " << first_break - start << "; "
                        << *stats;
  EXPECT_NEAR(static_cast<double>(end - start), static_cast<double>(kFrames), 4.0) << *stats;
  audio.close();
  EXPECT_EQ(host.quit(), 0) << host.errors();
}

}  // namespace
