// The driver path end to end: the real driver host renders audio into the driver, the
// program reads it as its audio source and serves it in /stream.raw, and Windows volume
// changes reach the program's log.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cmath>
#include <numbers>
#include <cstring>
#include <fstream>
#include <random>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/pulse_daemon.hpp"
#include "support/tone.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using test::Child;
using test::TempHome;

// A 16-bit 44100 Hz WAV of a dithered 997 Hz tone (997 Hz shares no factor with 44100, so
// every period differs); the two channels differ in phase and dither.
std::vector<std::int16_t> write_tone_wav(const std::filesystem::path& path, unsigned channels, double seconds) {
  const std::size_t frames = static_cast<std::size_t>(seconds * 44100);
  std::vector<std::int16_t> samples(frames * channels);
  // The fixed seed gives the same samples on each run. The caller compares the stream with the
  // returned vector, so these values must be exactly what goes into the file.
  std::mt19937 random(997);
  std::uniform_real_distribution<double> dither(-0.5, 0.5);
  for (std::size_t f = 0; f < frames; ++f) {
    for (unsigned c = 0; c < channels; ++c) {
      const double phase = 2.0 * std::numbers::pi * 997.0 * static_cast<double>(f) / 44100.0 + c * 1.3;
      // Two uniform values in ±0.5 add up to a triangular dither of at most ±1, so the peak stays
      // near 12001, well inside 16 bits.
      const double value = 12000.0 * std::sin(phase) + dither(random) + dither(random);  // TPDF
      samples[f * channels + c] = static_cast<std::int16_t>(std::lround(value));
    }
  }
  const std::uint32_t data_bytes = static_cast<std::uint32_t>(samples.size() * 2);
  std::ofstream out(path, std::ios::binary);
  // Both helpers write the value's bytes as they lie in memory, which matches WAV's little-endian
  // fields only on a little-endian host.
  auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  out.write("RIFF", 4);
  // The RIFF size leaves out its own first 8 bytes: 44 - 8 = 36 header bytes plus the data. Three
  // seconds of stereo are 132300 frames, 529200 data bytes, so 529236 is written here.
  u32(36 + data_bytes);
  out.write("WAVEfmt ", 8);
  u32(16);
  u16(1);
  u16(static_cast<std::uint16_t>(channels));
  u32(44100);
  u32(44100 * 2 * channels);
  u16(static_cast<std::uint16_t>(2 * channels));
  u16(16);
  out.write("data", 4);
  u32(data_bytes);
  out.write(reinterpret_cast<const char*>(samples.data()), data_bytes);
  return samples;
}

// The host's admin socket: one command a line out, its event lines back.
class Admin {
 public:
  explicit Admin(const std::filesystem::path& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    // The socket may not accept yet when the test gets here, so connecting is tried 200 times, 10
    // ms apart, about two seconds in all. After that fd_ is -1 and connected() is false.
    for (int i = 0; i < 200; ++i) {
      if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return;
      std::this_thread::sleep_for(10ms);
    }
    ::close(fd_);
    fd_ = -1;
  }
  ~Admin() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return fd_ >= 0; }
  // The result is dropped on purpose: a lost command shows up as a missing log or event line
  // later. MSG_NOSIGNAL keeps a host that has gone from killing the test with SIGPIPE.
  void send(const std::string& line) const { (void)!::send(fd_, (line + "\n").data(), line.size() + 1, MSG_NOSIGNAL); }
  // The next line starting with `prefix`.
  std::optional<std::string> wait_line(const std::string& prefix, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // Buffered lines are used up before the deadline is looked at. Lines without the prefix are
      // discarded, so waits must be made in the order in which the host sends its lines.
      for (std::size_t end; (end = pending_.find('\n')) != std::string::npos;) {
        std::string line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        if (line.starts_with(prefix)) return line;
      }
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      // A receive gives up after 50 ms so that the deadline is checked again. A timeout returns -1
      // and goes round the loop, while 0 means the host closed the connection.
      timeval tv{0, 50'000};
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      char buffer[1024];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n > 0) pending_.append(buffer, static_cast<std::size_t>(n));
      if (n == 0) return std::nullopt;
    }
  }

 private:
  int fd_ = -1;
  std::string pending_;
};

// The host and the program in one private home; the program reads the host's audio.
struct DriverPath {
  // Starts things in order of need: the host, its admin connection once it prints ready, then the
  // program that opens the driver. A failed wait returns early and leaves port at 0, which ready()
  // reports, so each test must check ready() first.
  explicit DriverPath(std::map<std::string, std::string> env, std::vector<std::string> host_args = {})
      : admin_path(home.root() / "admin.sock") {
    // try_emplace keeps the caller's value where both maps have a key, so a test's own environment
    // wins over the private home's.
    for (const auto& [k, v] : home.env()) env.try_emplace(k, v);
    host_args.insert(host_args.end(), {"--admin-socket", admin_path.string(), "--stop-at-eof"});
    host = std::make_unique<Child>(CORVANE_DRIVER_HOST, host_args, env);
    if (!host->wait_for_stdout("ready\n", 20s)) return;
    admin = std::make_unique<Admin>(admin_path);
    program = std::make_unique<Child>(CORVANE_BINARY,
                                      std::vector<std::string>{"--headless", "--source", "driver", "--no-discovery",
                                                               "--no-airplay", "--bind", "127.0.0.1", "--port", "0"},
                                      env);
    if (!program->wait_for_stderr("/stream.raw (web UI off", 20s)) return;
    std::smatch match;
    // The match results point into this string, so it has to be a named local that outlives them.
    // Port 0 on the command line lets the system choose, and the log is where the chosen port can
    // be read.
    const std::string err = program->err();
    if (std::regex_search(err, match, std::regex(R"(stream URL: http://[^:]+:(\d+)/stream\.raw)"))) {
      port = static_cast<std::uint16_t>(std::stoi(match[1]));
    }
  }
  explicit DriverPath() : DriverPath(std::map<std::string, std::string>{}) {}
  // The program goes first, while the host is still there to answer it; only then is the host told
  // to quit. Each pointer is checked because the constructor may have stopped halfway.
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

  // Declared before admin_path, which is built from its root in the initializer list.
  TempHome home;
  std::filesystem::path admin_path;
  std::unique_ptr<Child> host;
  std::unique_ptr<Admin> admin;
  std::unique_ptr<Child> program;
  std::uint16_t port = 0;
};

// Reads /stream.raw on its own thread until stopped; the PCM after the WAV header.
class StreamClient {
 public:
  explicit StreamClient(std::uint16_t port) : connection_(port) {
    connection_.send(test::make_request("GET", "/stream.raw", port));
    std::string rest;
    // The head is read on the constructing thread. Body bytes that came along with it land in rest
    // and must start the buffer, or the 44-byte header offset would be wrong.
    head_ = connection_.receive_head(rest, 10s);
    bytes_ = rest;
    reader_ = std::thread([this] {
      while (!stop_.load()) {
        // Received outside the lock, so samples() waits only for the append and not for the
        // network.
        const std::string chunk = connection_.receive_some(100ms);
        std::lock_guard lock(mutex_);
        bytes_ += chunk;
      }
    });
  }
  ~StreamClient() { stop(); }
  void stop() {
    stop_ = true;
    // The joinable check lets a test stop the client early and the destructor call this again.
    if (reader_.joinable()) reader_.join();
  }
  const std::string& head() const { return head_; }
  // Samples after the 44-byte WAV header.
  std::vector<std::int16_t> samples() {
    std::lock_guard lock(mutex_);
    if (bytes_.size() < 44) return {};
    // Whole samples only: 51 bytes give (51 - 44) / 2 = 3 samples and the odd byte is left for a
    // later call. Fewer than 44 bytes give an empty result.
    std::vector<std::int16_t> out((bytes_.size() - 44) / 2);
    std::memcpy(out.data(), bytes_.data() + 44, out.size() * 2);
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
  // The step of 2 keeps to stereo frames, and the positions are sample indexes, not frame numbers.
  // Overlapping matches count too.
  for (std::size_t i = 0; i + needle.size() <= haystack.size(); i += 2) {
    if (std::equal(needle.begin(), needle.end(), haystack.begin() + static_cast<std::ptrdiff_t>(i))) at.push_back(i);
  }
  return at;
}

// Silence, or the loop's faint comfort noise in -4..3.
bool quiet(std::span<const std::int16_t> samples) {
  // An empty span counts as quiet, so a tone at the very start of the stream passes the check on
  // what precedes it.
  return std::all_of(samples.begin(), samples.end(), [](std::int16_t s) { return s >= -4 && s <= 3; });
}

// Plays a three-second WAV and looks for it in the stream: present once, unchanged, with quiet
// before and after. It returns void because the ASSERT macros need that.
void expect_wav_in_stream_once(unsigned channels) {
  DriverPath path;
  ASSERT_TRUE(path.ready()) << path.diagnostics();
  const auto wav = path.home.root() / "tone.wav";
  const std::vector<std::int16_t> tone = write_tone_wav(wav, channels, 3.0);
  // What the stream must carry: stereo frames, a mono sample as (s, s).
  std::vector<std::int16_t> expected;
  for (std::size_t i = 0; i < tone.size(); i += channels) {
    expected.push_back(tone[i]);
    // For mono, i + channels - 1 is i again, so the sample is pushed twice; for stereo it is the
    // right channel.
    expected.push_back(tone[i + channels - 1]);
  }

  // Connected before the play command, so that the tone's first frames are not missed.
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
  // 64 samples, 32 frames, are enough to locate the tone; the full comparison follows from there.
  const std::span<const std::int16_t> head(expected.data(), 64);
  const std::vector<std::size_t> at = find_all(stream, head);
  // A host that underran or rendered late changes the audio itself, so a comparison would say
  // nothing about the program. The start and stop checks above have already counted by then.
  if (stats->find(" underruns 0 late 0") == std::string::npos) {
    GTEST_SKIP() << "the host could not render in real time on this machine (" << *stats << "); not compared";
  }
  ASSERT_EQ(at.size(), 1u) << "the tone's first frames appear " << at.size() << " times";
  // std::mismatch below takes no end for the stream, so this length check is what keeps it from
  // reading past the buffer.
  ASSERT_GE(stream.size(), at[0] + expected.size()) << "the stream ends inside the tone";
  const auto first = stream.begin() + static_cast<std::ptrdiff_t>(at[0]);
  const auto mismatch = std::mismatch(expected.begin(), expected.end(), first);
  EXPECT_EQ(mismatch.first, expected.end()) << "first difference at sample " << (mismatch.first - expected.begin());
  EXPECT_TRUE(quiet(std::span(stream.data(), at[0])));
  const std::span<const std::int16_t> after(stream.data() + at[0] + expected.size(),
                                            stream.size() - at[0] - expected.size());
  // 4410 samples are 2205 stereo frames, 50 ms, a low bar against the 700 ms slept after the stop.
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
  // Four seconds outlast the sleeps below, 1.8 s in all, so the tone is still playing when it is
  // measured.
  write_tone_wav(wav, 2, 4.0);
  StreamClient client(path.port);
  path.admin->send("play " + wav.string());
  ASSERT_TRUE(path.program->wait_for_stderr("driver: stream start", 10s)) << path.diagnostics();
  std::this_thread::sleep_for(300ms);
  // Sent without waiting between commands, so stops and starts crowd together. The last command is
  // a resume, so audio must be flowing afterwards.
  for (int i = 0; i < 5; ++i) {
    path.admin->send("pause");
    path.admin->send("resume");
  }
  std::this_thread::sleep_for(1s);
  const std::size_t mark = client.samples().size();
  std::this_thread::sleep_for(500ms);
  const std::vector<std::int16_t> later = client.samples();
  // 22050 samples are 250 ms of stereo, half of the time slept since the mark. This catches a
  // stream that stalls; the peak check catches one that flows but carries silence.
  ASSERT_GT(later.size(), mark + 44100u / 2) << "the stream stalled";
  // The tone peaks near 12000 and comfort noise at 3, so 8000 tells them apart clearly.
  const auto peak = *std::max_element(later.begin() + static_cast<std::ptrdiff_t>(mark), later.end());
  EXPECT_GT(peak, 8000) << path.diagnostics();
}

TEST(DriverPath, WindowsVolumeReachesTheProgram) {
  DriverPath path;
  ASSERT_TRUE(path.ready()) << path.diagnostics();
  ASSERT_TRUE(path.program->wait_for_stderr("Corvane driver opened (proto=1 build=8, events=true)", 10s))
      << path.diagnostics();
  // -3000 millibels become (9600 - 3000) / 96 = 68.75, logged as 69. The program must have its
  // event channel open first, hence the wait above.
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
  // Declared before the path, so the daemon outlives the host and the program that use it.
  test::PulseDaemon daemon;
  ASSERT_TRUE(daemon.ready());
  DriverPath path(daemon.client_env(), {"--pulse"});
  ASSERT_TRUE(path.ready()) << path.diagnostics();
  StreamClient client(path.port);
  auto player = daemon.play_tone("Corvane", 997, 2.0);
  ASSERT_TRUE(path.program->wait_for_stderr("INFO  corvane] driver: stream start", 10s)) << path.diagnostics();
  // The player finishes before the volume is changed, so the new setting cannot scale the tone
  // measured below.
  player->wait(20s);

  auto env = daemon.client_env();
  const auto volume = test::run(test::find_program("pactl"), {"set-sink-volume", "Corvane", "50%"}, env);
  EXPECT_EQ(volume.code, 0) << volume.err;
  EXPECT_TRUE(path.program->wait_for_stderr("INFO  corvane] windows -> speaker: volume 50 (mb=-4800)\n", 10s))
      << path.diagnostics();
  client.stop();

  // The tone is there at its pitch: the median of its 50 ms blocks, so that a dropout of
  // the host's capture in one block does not move the figure.
  const std::vector<std::int16_t> left = testing::left_channel(client.samples());
  std::vector<double> pitches;
  // 2205 frames are 50 ms; a shorter rest at the end is dropped. Blocks that do not peak above
  // 8000 are silence or faint edges and have no pitch worth measuring.
  for (std::size_t i = 0; i + 2205 <= left.size(); i += 2205) {
    const std::span<const std::int16_t> block(left.data() + i, 2205);
    if (*std::max_element(block.begin(), block.end()) > 8000) pitches.push_back(testing::measure_frequency(block, 44100));
  }
  // Two seconds of tone fill about 40 blocks, so 20 leaves room for dropouts. It also ensures that
  // the median below has an element to read.
  ASSERT_GE(pitches.size(), 20u) << "no tone in " << left.size() << " frames";
  // Only the middle element needs its sorted place; with an even count this is the upper of the
  // two middle ones.
  std::nth_element(pitches.begin(), pitches.begin() + static_cast<std::ptrdiff_t>(pitches.size() / 2), pitches.end());
  EXPECT_NEAR(pitches[pitches.size() / 2], 997.0, 2.0);
}

}  // namespace
}  // namespace corvane
