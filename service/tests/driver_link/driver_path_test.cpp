// The driver path end to end: the real driver host renders audio into the driver, the
// program reads it as its audio source and serves it in /stream.raw, Windows volume
// changes reach the program's log, and a host that stops answering costs silence, not a
// frozen audio thread or volume worker.
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "app/volume_worker.hpp"
#include "driver_link/ioctl_source.hpp"
#include "support/driver_host_tools.hpp"
#include "support/http_client.hpp"
#include "support/log_capture.hpp"
#include "support/private_env.hpp"
#include "support/process.hpp"
#include "support/pulse_daemon.hpp"
#include "support/tone.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using test::Child;
using test::TempHome;

// The host and the program in one private home; the program reads the host's audio.
struct DriverPath {
  explicit DriverPath(std::map<std::string, std::string> env, std::vector<std::string> host_args = {})
      : admin_path(home.root() / "admin.sock") {
    for (const auto& [k, v] : home.env()) env.try_emplace(k, v);
    host_args.insert(host_args.end(), {"--admin-socket", admin_path.string(), "--stop-at-eof"});
    host = std::make_unique<Child>(CORVANE_DRIVER_HOST, host_args, env);
    if (!host->wait_for_stdout("ready\n", 20s)) return;
    admin = std::make_unique<test::HostAdmin>(admin_path);
    program = std::make_unique<Child>(CORVANE_BINARY,
                                      std::vector<std::string>{"--headless", "--source", "driver", "--no-discovery",
                                                               "--no-airplay", "--bind", "127.0.0.1", "--port", "0"},
                                      env);
    if (!program->wait_for_stderr("/stream.raw (web UI off", 20s)) return;
    std::smatch match;
    const std::string err = program->err();
    if (std::regex_search(err, match, std::regex(R"(stream URL: http://[^:]+:(\d+)/stream\.raw)"))) {
      port = static_cast<std::uint16_t>(std::stoi(match[1]));
    }
  }
  explicit DriverPath() : DriverPath(std::map<std::string, std::string>{}) {}
  ~DriverPath() {
    if (program) program->signal(SIGINT);
    if (program) program->wait(20s);
    if (admin) admin->send("quit");
    if (host) host->wait(20s);
  }
  bool ready() const { return port != 0 && admin && admin->connected(); }
  std::string diagnostics() const {
    return "host:\n" + (host ? host->out() + host->err() : "") + "\nprogram:\n" + (program ? program->err() : "");
  }

  TempHome home;
  std::filesystem::path admin_path;
  std::unique_ptr<Child> host;
  std::unique_ptr<test::HostAdmin> admin;
  std::unique_ptr<Child> program;
  std::uint16_t port = 0;
};

// Reads /stream.raw on its own thread until stopped; the PCM after the WAV header.
class StreamClient {
 public:
  explicit StreamClient(std::uint16_t port) : connection_(port) {
    connection_.send(test::make_request("GET", "/stream.raw", port));
    std::string rest;
    head_ = connection_.receive_head(rest, 10s);
    bytes_ = rest;
    reader_ = std::thread([this] {
      while (!stop_.load()) {
        const std::string chunk = connection_.receive_some(100ms);
        std::lock_guard lock(mutex_);
        bytes_ += chunk;
      }
    });
  }
  ~StreamClient() { stop(); }
  void stop() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
  }
  const std::string& head() const { return head_; }
  // Samples after the 44-byte WAV header.
  std::vector<std::int16_t> samples() {
    std::lock_guard lock(mutex_);
    if (bytes_.size() < 44) return {};
    std::vector<std::int16_t> out((bytes_.size() - 44) / 2);
    if (!out.empty()) std::memcpy(out.data(), bytes_.data() + 44, out.size() * 2);
    return out;
  }

 private:
  test::Connection connection_;
  std::string head_;
  std::mutex mutex_;
  std::string bytes_;
  std::atomic<bool> stop_{false};
  std::thread reader_;
};

// Every position at which `needle` starts in `haystack`, on frame boundaries.
std::vector<std::size_t> find_all(const std::vector<std::int16_t>& haystack, std::span<const std::int16_t> needle) {
  std::vector<std::size_t> at;
  if (needle.empty() || haystack.size() < needle.size()) return at;
  for (std::size_t i = 0; i + needle.size() <= haystack.size(); i += 2) {
    if (std::equal(needle.begin(), needle.end(), haystack.begin() + static_cast<std::ptrdiff_t>(i))) at.push_back(i);
  }
  return at;
}

// Silence, or the loop's faint comfort noise in -4..3.
bool quiet(std::span<const std::int16_t> samples) {
  return std::all_of(samples.begin(), samples.end(), [](std::int16_t s) { return s >= -4 && s <= 3; });
}

// The stereo frames the stream must carry for a WAV: a mono sample as (s, s).
std::vector<std::int16_t> as_stereo(const std::vector<std::int16_t>& samples, unsigned channels) {
  std::vector<std::int16_t> stereo;
  for (std::size_t i = 0; i < samples.size(); i += channels) {
    stereo.push_back(samples[i]);
    stereo.push_back(samples[i + channels - 1]);
  }
  return stereo;
}

// Checks that `expected` lies in the stream once, byte for byte, with the stream quiet
// before it; where it starts.
std::optional<std::size_t> expect_once(const std::vector<std::int16_t>& stream, const std::vector<std::int16_t>& expected) {
  const std::span<const std::int16_t> head(expected.data(), 64);
  const std::vector<std::size_t> at = find_all(stream, head);
  EXPECT_EQ(at.size(), 1u) << "the first frames appear " << at.size() << " times";
  if (at.size() != 1) return std::nullopt;
  EXPECT_GE(stream.size(), at[0] + expected.size()) << "the stream ends inside the sound";
  if (stream.size() < at[0] + expected.size()) return std::nullopt;
  const auto first = stream.begin() + static_cast<std::ptrdiff_t>(at[0]);
  const auto mismatch = std::mismatch(expected.begin(), expected.end(), first);
  EXPECT_EQ(mismatch.first, expected.end()) << "first difference at sample " << (mismatch.first - expected.begin());
  EXPECT_TRUE(quiet(std::span(stream.data(), at[0])));
  return at[0];
}

void expect_wav_in_stream_once(unsigned channels) {
  DriverPath path;
  ASSERT_TRUE(path.ready()) << path.diagnostics();
  const auto wav = path.home.root() / "tone.wav";
  const std::vector<std::int16_t> expected = as_stereo(test::write_tone_wav(wav, channels, 3.0), channels);

  StreamClient client(path.port);
  ASSERT_NE(client.head().find("200 OK"), std::string::npos) << client.head();
  path.admin->send("play " + wav.string());
  ASSERT_TRUE(path.program->wait_for_stderr("INFO  corvane] driver: stream start", 10s)) << path.diagnostics();
  ASSERT_TRUE(path.program->wait_for_stderr("INFO  corvane] driver: stream stop", 20s)) << path.diagnostics();
  std::this_thread::sleep_for(700ms);  // paced silence after the stop
  client.stop();
  path.admin->send("stats");
  const auto stats = path.admin->wait_line("stats ", 5s);
  ASSERT_TRUE(stats);
  const auto start = path.program->err().find("driver: stream start");
  EXPECT_LT(start, path.program->err().find("driver: stream stop"));

  const std::vector<std::int16_t> stream = client.samples();
  if (stats->find(" underruns 0 late 0") == std::string::npos) {
    GTEST_SKIP() << "the host could not render in real time on this machine (" << *stats << "); not compared";
  }
  const std::optional<std::size_t> at = expect_once(stream, expected);
  ASSERT_TRUE(at);
  const std::span<const std::int16_t> after(stream.data() + *at + expected.size(), stream.size() - *at - expected.size());
  EXPECT_GT(after.size(), 44100u / 10) << "paced silence follows the stop";
  EXPECT_TRUE(quiet(after));
}

TEST(DriverPathSlow, AStereoWavComesOutOfTheStreamByteForByteOnce) { expect_wav_in_stream_once(2); }

TEST(DriverPathSlow, AMonoWavComesOutAsStereoFrames) { expect_wav_in_stream_once(1); }

// Stream stops and starts in quick succession: a stop drain read before a newer start must
// not leave the loop sending silence while the driver plays.
TEST(DriverPathSlow, QuickStopsAndStartsNeverLeaveTheStreamSilent) {
  DriverPath path;
  ASSERT_TRUE(path.ready()) << path.diagnostics();
  const auto wav = path.home.root() / "tone.wav";
  test::write_tone_wav(wav, 2, 4.0);
  StreamClient client(path.port);
  path.admin->send("play " + wav.string());
  ASSERT_TRUE(path.program->wait_for_stderr("driver: stream start", 10s)) << path.diagnostics();
  std::this_thread::sleep_for(300ms);
  for (int i = 0; i < 5; ++i) {
    path.admin->send("pause");
    path.admin->send("resume");
  }
  std::this_thread::sleep_for(1s);
  const std::size_t mark = client.samples().size();
  std::this_thread::sleep_for(500ms);
  const std::vector<std::int16_t> later = client.samples();
  ASSERT_GT(later.size(), mark + 44100u / 2) << "the stream stalled";
  const auto peak = *std::max_element(later.begin() + static_cast<std::ptrdiff_t>(mark), later.end());
  EXPECT_GT(peak, 8000) << path.diagnostics();
}

// The driver host goes away mid-stream and comes back: the stream client stays connected
// (silence meanwhile) and carries the new host's tone again within 11 s.
TEST(DriverPathSlow, ARestartedDriverHostFeedsTheStreamAgain) {
  DriverPath path;
  ASSERT_TRUE(path.ready()) << path.diagnostics();
  const auto wav = path.home.root() / "tone.wav";
  test::write_tone_wav(wav, 2, 20.0);
  StreamClient client(path.port);
  path.admin->send("play " + wav.string());
  ASSERT_TRUE(path.program->wait_for_stderr("driver: stream start", 10s)) << path.diagnostics();
  path.host->signal(SIGKILL);
  path.host->wait(10s);
  ASSERT_TRUE(path.program->wait_for_stderr("driver-event consumer: driver connection lost", 10s))
      << path.diagnostics();

  path.host = std::make_unique<Child>(
      CORVANE_DRIVER_HOST, std::vector<std::string>{"--admin-socket", path.admin_path.string(), "--stop-at-eof"},
      path.home.env());
  ASSERT_TRUE(path.host->wait_for_stdout("ready\n", 20s)) << path.diagnostics();
  path.admin = std::make_unique<test::HostAdmin>(path.admin_path);
  const std::size_t mark = client.samples().size();
  path.admin->send("play " + wav.string());
  const auto deadline = std::chrono::steady_clock::now() + 11s;
  bool tone = false;
  while (!tone && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(200ms);
    const auto now = client.samples();
    tone = now.size() > mark && *std::max_element(now.begin() + static_cast<std::ptrdiff_t>(mark), now.end()) > 8000;
  }
  EXPECT_TRUE(tone) << path.diagnostics();
  const std::size_t later = client.samples().size();
  std::this_thread::sleep_for(500ms);
  EXPECT_GT(client.samples().size(), later) << "the stream client was cut";
}

// Stops `child` (kill -STOP) and waits until every thread of it has stopped: the signal is
// delivered asynchronously, and a thread still running could answer one more request.
void stop_process(const Child& child) {
  child.signal(SIGSTOP);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  const std::filesystem::path tasks = fmt::format("/proc/{}/task", child.pid());
  for (;;) {
    bool all_stopped = true;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
      std::ifstream in(task.path() / "stat");
      const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      const auto end_of_name = stat.rfind(") ");
      all_stopped = all_stopped && end_of_name != std::string::npos && stat.size() > end_of_name + 2 &&
                    (stat[end_of_name + 2] == 'T' || stat[end_of_name + 2] == 't');
    }
    if (all_stopped || std::chrono::steady_clock::now() > deadline) return;
    std::this_thread::sleep_for(5ms);
  }
}

// The peak of the samples from `from` on; 0 when there are none.
int peak_after(const std::vector<std::int16_t>& samples, std::size_t from) {
  if (samples.size() <= from) return 0;
  return *std::max_element(samples.begin() + static_cast<std::ptrdiff_t>(from), samples.end());
}

// The host stops answering while it plays: stopped (kill -STOP), or its timer held up
// (`stall`, the driver then completes no read). The program's audio read times out, the
// stream goes on with paced silence while the source is reopened with the loop's back-off,
// and the tone comes back once the host answers again.
TEST(DriverPathSlow, AStoppedOrStalledHostGivesSilenceAndThenTheToneAgain) {
  struct Case {
    const char* what;
    std::function<void(DriverPath&)> stop;
    std::function<void(DriverPath&)> resume;
  };
  const Case cases[] = {
      {"kill -STOP", [](DriverPath& p) { stop_process(*p.host); }, [](DriverPath& p) { p.host->signal(SIGCONT); }},
      {"stall 4000", [](DriverPath& p) { p.admin->send("stall 4000"); }, [](DriverPath&) {}},
  };
  for (const Case& c : cases) {
    DriverPath path;
    ASSERT_TRUE(path.ready()) << path.diagnostics();
    const auto wav = path.home.root() / "tone.wav";
    test::write_tone_wav(wav, 2, 40.0);
    StreamClient client(path.port);
    path.admin->send("play " + wav.string());
    ASSERT_TRUE(path.program->wait_for_stderr("driver: stream start", 10s)) << path.diagnostics();
    const auto tone_within = [&](std::size_t from, std::chrono::seconds limit) {
      const auto deadline = std::chrono::steady_clock::now() + limit;
      while (std::chrono::steady_clock::now() < deadline) {
        if (peak_after(client.samples(), from) > 8000) return true;
        std::this_thread::sleep_for(100ms);
      }
      return false;
    };
    ASSERT_TRUE(tone_within(0, 10s)) << c.what << "\n" << path.diagnostics();

    c.stop(path);
    struct Resume {
      const Case& c;
      DriverPath& path;
      ~Resume() { c.resume(path); }
    } resume_at_the_end{c, path};
    std::this_thread::sleep_for(300ms);  // what was under way has arrived
    const std::size_t outage = client.samples().size();
    std::this_thread::sleep_for(3s);
    const std::vector<std::int16_t> during = client.samples();
    EXPECT_GT(during.size(), outage + 2 * 44100) << c.what << ": less than a second of silence in 3 s\n"
                                                 << path.diagnostics();
    EXPECT_TRUE(quiet(std::span(during).subspan(std::min(outage, during.size())))) << c.what;
    EXPECT_TRUE(path.program->wait_for_stderr(
        "audio source error: IOCTL_CORVANE_GET_AUDIO_PACKET failed: WinError 1460 — sending silence until it is back",
        1s))
        << c.what << "\n" << path.diagnostics();

    c.resume(path);
    EXPECT_TRUE(tone_within(during.size(), 15s)) << c.what << ": no tone after the host came back\n"
                                                 << path.diagnostics();
  }
}

// A speaker volume request waits behind a push into a stopped host only for the reply
// deadline (the push fails as a time-out), and pushes reach the host again once it goes on.
TEST(DriverPathSlow, AStoppedHostHoldsUpTheVolumeWorkerOnlyBriefly) {
  test::PrivateEnv env;  // the host and this process share one runtime folder
  test::LogCapture log;
  Child host(CORVANE_DRIVER_HOST, {}, env.home().env());
  ASSERT_TRUE(host.wait_for_stdout("ready\n", 20s)) << host.err();
  auto source = IoctlSource::open(false);
  ASSERT_TRUE(source) << source.error().chain();
  struct Speaker final : SessionVolume {
    Result<void> set_volume(std::uint32_t level) override {
      last = level;
      return {};
    }
    Result<void> set_mute(bool) override { return {}; }
    std::atomic<std::uint32_t> last{0};
  };
  auto speaker = std::make_shared<Speaker>();
  VolumeWorker worker([speaker] { return speaker; }, std::make_shared<IoctlVolumePusher>(std::move(*source)));
  worker.push_to_driver(-3000, false, false);
  ASSERT_TRUE(worker.wait_idle(5s));
  ASSERT_TRUE(host.wait_for_stdout("event pushed-volume -3000 mute 0", 5s)) << host.out();

  stop_process(host);
  struct Resume {
    Child& host;
    ~Resume() { host.signal(SIGCONT); }
  } resume_at_the_end{host};
  worker.push_to_driver(-2000, false, false);
  worker.set_speaker_volume(40);
  EXPECT_TRUE(worker.wait_idle(5s)) << "the volume worker waits for the stopped host";
  EXPECT_EQ(speaker->last.load(), 40u);
  // The push timed out, and so did the version request of the fresh connection it tried.
  EXPECT_EQ(log.count("volume push failed: IOCTL_CORVANE_PUSH_VOLUME failed: WinError 1460 — opening the driver again"),
            1)
      << log.text();
  EXPECT_EQ(log.count("WARN  corvane] failed to push volume to driver: IOCTL_CORVANE_GET_VERSION failed: WinError 1460"),
            1)
      << log.text();

  host.signal(SIGCONT);
  worker.push_to_driver(-1000, false, false);
  EXPECT_TRUE(worker.wait_idle(5s));
  EXPECT_TRUE(host.wait_for_stdout("event pushed-volume -1000 mute 0", 5s)) << host.out() << log.text();
  worker.stop();
}

TEST(DriverPath, WindowsVolumeReachesTheProgram) {
  DriverPath path;
  ASSERT_TRUE(path.ready()) << path.diagnostics();
  ASSERT_TRUE(path.program->wait_for_stderr("Corvane driver opened (proto=1 build=8, events=true)", 10s))
      << path.diagnostics();
  path.admin->send("volume -3000");
  EXPECT_TRUE(path.program->wait_for_stderr("INFO  corvane] windows -> speaker: volume 69 (mb=-3000)\n", 10s))
      << path.diagnostics();
  path.admin->send("mute 1");
  EXPECT_TRUE(path.program->wait_for_stderr("INFO  corvane] driver -> speaker: mute=true\n", 10s))
      << path.diagnostics();
}

// The host's PulseAudio face: what Linux applications play into the sink "Corvane" comes
// out of the stream, and the sink's volume is the Windows volume.
TEST(DriverPathSlow, ThePulseAudioSinkCorvaneFeedsTheStream) {
  test::PulseDaemon daemon;
  ASSERT_TRUE(daemon.ready());
  DriverPath path(daemon.client_env(), {"--pulse"});
  ASSERT_TRUE(path.ready()) << path.diagnostics();
  StreamClient client(path.port);
  auto player = daemon.play_tone("Corvane", 997, 2.0);
  ASSERT_TRUE(path.program->wait_for_stderr("INFO  corvane] driver: stream start", 10s)) << path.diagnostics();
  player->wait(20s);

  auto env = daemon.client_env();
  const auto volume = test::run(test::find_program("pactl"), {"set-sink-volume", "Corvane", "50%"}, env);
  EXPECT_EQ(volume.code, 0) << volume.err;
  EXPECT_TRUE(path.program->wait_for_stderr("INFO  corvane] windows -> speaker: volume 50 (mb=-4800)\n", 10s))
      << path.diagnostics();
  client.stop();

  // The tone is there at its pitch: the median of its 50 ms blocks, so that the blocks at
  // the tone's edges do not move the figure (the host's own tests check the capture for
  // gaps sample by sample).
  const std::vector<std::int16_t> left = testing::left_channel(client.samples());
  std::vector<double> pitches;
  for (std::size_t i = 0; i + 2205 <= left.size(); i += 2205) {
    const std::span<const std::int16_t> block(left.data() + i, 2205);
    if (*std::max_element(block.begin(), block.end()) > 8000) pitches.push_back(testing::measure_frequency(block, 44100));
  }
  ASSERT_GE(pitches.size(), 20u) << "no tone in " << left.size() << " frames";
  std::nth_element(pitches.begin(), pitches.begin() + static_cast<std::ptrdiff_t>(pitches.size() / 2), pitches.end());
  EXPECT_NEAR(pitches[pitches.size() / 2], 997.0, 2.0);
}

// Waits until `text` has been logged `count` times.
bool logged_times(Child& program, const std::string& text, std::size_t count, std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  for (;;) {
    std::size_t seen = 0;
    for (auto at = program.err().find(text); at != std::string::npos; at = program.err().find(text, at + 1)) ++seen;
    if (seen >= count) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    (void)program.wait_for_stderr("\x01 never logged", 50ms);
  }
}

// The desktop's level is the endpoint's, and only the endpoint's: the speaker is told the
// level, while the stream carries what the applications played as they played it. A WAV
// played into "Corvane" comes out byte for byte at every sink volume; a mute reaches the
// speaker as its mute.
TEST(DriverPathSlow, TheSinkVolumeGoesToTheSpeakerAndTheAudioStaysAsPlayed) {
  test::PulseDaemon daemon;
  ASSERT_TRUE(daemon.ready());
  DriverPath path(daemon.client_env(), {"--pulse"});
  ASSERT_TRUE(path.ready()) << path.diagnostics();
  const auto env = daemon.client_env();
  const auto pactl = [&](std::vector<std::string> args) {
    const auto done = test::run(test::find_program("pactl"), args, env);
    EXPECT_EQ(done.code, 0) << done.err;
  };
  const auto wav = path.home.root() / "tone.wav";
  const std::vector<std::int16_t> expected = test::write_tone_wav(wav, 2, 1.5);
  // The sink's level at the host's start is the endpoint's first.
  ASSERT_TRUE(path.program->wait_for_stderr("windows -> speaker: volume 100 (mb=0)\n", 10s)) << path.diagnostics();

  struct Case {
    const char* volume;
    const char* line;
  };
  std::size_t plays = 0;
  for (const Case& c : {Case{"30%", "windows -> speaker: volume 30 (mb=-6720)\n"},
                        Case{"5%", "windows -> speaker: volume 5 (mb=-9120)\n"},
                        Case{"100%", "windows -> speaker: volume 100 (mb=0)\n"}}) {
    SCOPED_TRACE(c.volume);
    pactl({"set-sink-volume", "Corvane", c.volume});
    ASSERT_TRUE(logged_times(*path.program, c.line, std::string_view(c.volume) == "100%" ? 2 : 1, 10s))
        << path.diagnostics();
    StreamClient client(path.port);
    const auto played = test::run(test::find_program("paplay"), {"--device=Corvane", wav.string()}, env);
    EXPECT_EQ(played.code, 0) << played.err;
    ++plays;
    ASSERT_TRUE(logged_times(*path.program, "INFO  corvane] driver: stream stop", plays, 10s)) << path.diagnostics();
    std::this_thread::sleep_for(300ms);
    client.stop();
    path.admin->send("stats");
    const auto stats = path.admin->wait_line("stats ", 5s);
    ASSERT_TRUE(stats);
    if (stats->find(" underruns 0 late 0") == std::string::npos) {
      GTEST_SKIP() << "the host could not render in real time on this machine (" << *stats << "); not compared";
    }
    EXPECT_TRUE(expect_once(client.samples(), expected));
  }

  pactl({"set-sink-mute", "Corvane", "1"});
  EXPECT_TRUE(path.program->wait_for_stderr("INFO  corvane] driver -> speaker: mute=true\n", 10s)) << path.diagnostics();
  pactl({"set-sink-mute", "Corvane", "0"});
  EXPECT_TRUE(path.program->wait_for_stderr("INFO  corvane] driver -> speaker: mute=false\n", 10s)) << path.diagnostics();
}

}  // namespace
}  // namespace corvane
