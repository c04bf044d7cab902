// The PulseAudio bridge against a private PulseAudio daemon started by the test.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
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

}  // namespace
