// The driver client against a scripted host socket: how the control device is found and
// opened, the version check, audio replies and their faults, control events, and pushes.
#include "driver_link/ioctl_source.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "base/paths.hpp"
#include "support/fake_driver_host.hpp"
#include "support/log_capture.hpp"
#include "support/private_env.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using test::AudioReply;
using test::FakeDriverHost;

constexpr char kNotInstalled[] = "Corvane driver not installed (ERROR_FILE_NOT_FOUND opening \\\\.\\Corvane)";

std::filesystem::path runtime() { return *runtime_dir(); }
std::filesystem::path link_socket() { return win32::control_device_socket(runtime()); }
std::filesystem::path interface_socket(const std::string& name) {
  return win32::interface_class_folder(runtime(), kCorvaneInterfaceClass) / name;
}

TEST(IoctlSource, WithoutAHostTheDriverIsNotInstalled) {
  test::PrivateEnv env;
  test::LogCapture log;
  auto source = IoctlSource::open(false);
  ASSERT_FALSE(source);
  EXPECT_EQ(source.error().chain(), std::string("opening Corvane device (audio): ") + kNotInstalled);
  EXPECT_EQ(log.count("WARN  corvane::ioctl_source] device interface enumeration failed: no Corvane device "
                      "interfaces present — falling back to symbolic link"),
            1)
      << log.text();
}

TEST(IoctlSource, VersionAnswers) {
  test::PrivateEnv env;
  struct Case {
    FakeDriverHost::Options options;
    std::string error;  // empty: opens
  };
  const Case cases[] = {
      {{}, ""},
      {{.protocol = 2}, "driver protocol version mismatch: driver=2 expected=1"},
      {{.version_bytes = 4}, "IOCTL_CORVANE_GET_VERSION returned 4 bytes"},
      {{.version_status = static_cast<std::int32_t>(0xC0000010u)}, "IOCTL_CORVANE_GET_VERSION failed: WinError 1"},
      {{.close_on_accept = true}, "IOCTL_CORVANE_GET_VERSION failed: WinError 1167"},
  };
  for (const Case& c : cases) {
    test::LogCapture log;
    FakeDriverHost host(link_socket(), c.options);
    auto source = IoctlSource::open(false);
    if (c.error.empty()) {
      ASSERT_TRUE(source) << source.error().chain();
      EXPECT_EQ(log.count("INFO  corvane::ioctl_source] Corvane driver opened (proto=1 build=8, events=false)"), 1);
      EXPECT_EQ((*source)->name(), "corvane-ioctl");
      EXPECT_TRUE((*source)->events().is_closed());
    } else {
      ASSERT_FALSE(source);
      EXPECT_EQ(source.error().chain(), c.error);
      // The handle is released with the failure.
      EXPECT_TRUE(host.wait_until([&] { return host.open_connections() == 0; }, 5s));
    }
  }
}

TEST(IoctlSource, TheFirstPresentInterfaceIsOpenedBeforeTheLink) {
  test::PrivateEnv env;
  test::LogCapture log;
  FakeDriverHost second(interface_socket("b-second"));
  FakeDriverHost first(interface_socket("a-first"));
  auto source = IoctlSource::open(false);
  ASSERT_TRUE(source) << source.error().chain();
  EXPECT_EQ(first.open_connections(), 1u);
  EXPECT_EQ(second.open_connections(), 0u);
  EXPECT_EQ(log.count("DEBUG corvane::ioctl_source] found device interface: " + interface_socket("a-first").string()),
            1)
      << log.text();
  EXPECT_EQ(log.count("falling back"), 0);
}

// The interface belongs to the audio device, which does not serve the control protocol:
// the host ends such a connection at once, and the link is tried once instead.
TEST(IoctlSource, AnInterfaceThatDoesNotAnswerTheVersionFallsBackToTheLink) {
  test::PrivateEnv env;
  test::LogCapture log;
  FakeDriverHost audio_device(interface_socket("audio"), {.close_on_accept = true});
  FakeDriverHost control(link_socket());
  auto source = IoctlSource::open(true);
  ASSERT_TRUE(source) << source.error().chain();
  EXPECT_EQ(log.count("WARN  corvane::ioctl_source] version request on the device interface failed: "
                      "IOCTL_CORVANE_GET_VERSION failed: WinError 1167 — trying \\\\.\\Corvane"),
            1)
      << log.text();
  // Both handles, the audio one and the control-event one, are on the link.
  EXPECT_TRUE(control.wait_until([&] { return control.open_connections() == 2; }, 5s));
  EXPECT_TRUE(control.wait_until([&] { return control.waiting_event_reads() == 1; }, 5s));

}

TEST(IoctlSource, AnInterfaceThatDoesNotAnswerAndNoLinkIsNotInstalled) {
  test::PrivateEnv env;
  FakeDriverHost audio_device(interface_socket("audio"), {.close_on_accept = true});
  auto source = IoctlSource::open(false);
  ASSERT_FALSE(source);
  EXPECT_EQ(source.error().chain(), std::string("opening Corvane device (audio): ") + kNotInstalled);
}

// Replies decoded straight from bytes.
TEST(IoctlSource, AudioReplies) {
  test::LogCapture log;
  std::vector<std::int16_t> scratch;
  bool warned = false;
  auto decode = [&](const std::vector<std::uint8_t>& bytes) { return decode_audio_reply(bytes, scratch, warned); };

  struct Failure {
    std::vector<std::uint8_t> bytes;
    std::string error;
  };
  std::vector<std::uint8_t> thousand = AudioReply{.pcm = std::vector<std::int16_t>(480)}.bytes();
  thousand.resize(1000);
  std::vector<std::uint8_t> header_says_1000 = thousand;
  header_says_1000[12] = 0xE8;  // 1000 = 0x3E8
  header_says_1000[13] = 0x03;
  const Failure failures[] = {
      {std::vector<std::uint8_t>(39), "short audio packet: 39 bytes returned (need >= 40)"},
      {header_says_1000, "truncated audio packet: header says 1000 bytes, IOCTL returned 1000 bytes"},
      // 40 + 0xFFFFFFE0 wraps to 8 in 32 bits.
      {AudioReply{.data_bytes = 0xFFFFFFE0u}.bytes(),
       "truncated audio packet: header says 4294967264 bytes, IOCTL returned 40 bytes"},
      {AudioReply{.bits_per_sample = 24, .pcm = {1, 2}}.bytes(), "unsupported wire format from driver: bps=24 ch=2"},
      {AudioReply{.channels = 1, .pcm = {1, 2}}.bytes(), "unsupported wire format from driver: bps=16 ch=1"},
  };
  for (const Failure& f : failures) {
    auto packet = decode(f.bytes);
    ASSERT_FALSE(packet);
    EXPECT_EQ(packet.error().chain(), f.error);
  }

  auto drain = decode({});
  ASSERT_TRUE(drain);
  EXPECT_EQ(drain->samples, std::vector<std::int16_t>(882, 0));
  EXPECT_EQ(drain->flags, kFlagStopDrain);
  EXPECT_EQ(drain->sample_rate, 44100u);
  EXPECT_EQ(drain->channels, 2u);
  EXPECT_EQ(drain->capture_qpc, 0u);
  EXPECT_EQ(drain->frame_position, 0u);

  auto first = decode(AudioReply{.sample_rate = 48000,
                                 .flags = 0xFFFFFFFFu,
                                 .qpc = 123456789,
                                 .frames_since_start = 77,
                                 .pcm = {1, -2, 32767, -32768}}
                          .bytes());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->samples, (std::vector<std::int16_t>{1, -2, 32767, -32768}));
  EXPECT_EQ(first->sample_rate, 48000u);  // the audio loop refuses it, not the source
  EXPECT_EQ(first->flags, 3u);
  EXPECT_EQ(first->capture_qpc, 123456789u);
  EXPECT_EQ(first->frame_position, 77u);

  // Not whole frames: cut to whole frames, one warning for the source.
  for (int i = 0; i < 2; ++i) {
    auto odd = decode(AudioReply{.pcm = {5, 6, 7}}.bytes());
    ASSERT_TRUE(odd);
    EXPECT_EQ(odd->samples, (std::vector<std::int16_t>{5, 6}));
  }
  EXPECT_EQ(log.count("WARN  corvane::ioctl_source] audio packet of 6 bytes is not whole stereo frames; cut to 4 bytes"),
            1)
      << log.text();
}

// A reply of `frames` stereo frames whose samples count on from `first`.
AudioPacket reply_of(std::size_t frames, std::int16_t first, std::uint32_t flags = 0, std::uint32_t rate = 44100) {
  AudioPacket reply;
  for (std::size_t i = 0; i < 2 * frames; ++i) reply.samples.push_back(static_cast<std::int16_t>(first + i));
  reply.flags = flags;
  reply.sample_rate = rate;
  return reply;
}

AudioPacket stop_reply() {
  std::vector<std::int16_t> scratch;
  bool warned = false;
  return *decode_audio_reply({}, scratch, warned);
}

// The driver answers every few milliseconds; the pipeline takes 10 ms packets. Every
// sample comes out once, in order, cut at 441 frames, at a new stream, a rate change and
// a stop.
TEST(PacketGatherer, RepliesBecomeTenMillisecondPacketsCutAtEveryBoundary) {
  struct Out {
    std::size_t frames;
    std::uint32_t flags;
    std::uint32_t rate = 44100;
  };
  struct Case {
    const char* name;
    std::vector<AudioPacket> replies;
    std::vector<Out> packets;
  };
  const Case cases[] = {
      {"a new stream's first reply goes on at once, then five 88-frame replies and one of 1 make a packet",
       {reply_of(3, 0, kFlagNewStream), reply_of(88, 6), reply_of(88, 182), reply_of(88, 358), reply_of(88, 534),
        reply_of(88, 710), reply_of(1, 886)},
       {{3, kFlagNewStream}, {441, 0}}},
      {"a long reply makes several packets and keeps the rest",
       {reply_of(1000, 0)},
       {{441, 0}, {441, 0}}},
      {"a stop sends the gathered audio, then its silence",
       {reply_of(100, 0), stop_reply()},
       {{100, 0}, {441, kFlagStopDrain}}},
      {"a new stream cuts the old one short",
       {reply_of(100, 0), reply_of(441, 200, kFlagNewStream)},
       {{100, 0}, {441, kFlagNewStream}}},
      {"a new stream's flag goes on even when the stream stops at once",
       {AudioPacket{.flags = kFlagNewStream}, stop_reply()},
       {{0, kFlagNewStream}, {441, kFlagStopDrain}}},
      {"a change of rate cuts the packet",
       {reply_of(100, 0), reply_of(480, 200, 0, 48000), stop_reply()},
       {{100, 0}, {441, 0, 48000}, {39, 0, 48000}, {441, kFlagStopDrain}}},
  };
  for (const Case& c : cases) {
    PacketGatherer gatherer;
    std::vector<AudioPacket> packets;
    std::vector<std::int16_t> sent;
    for (const AudioPacket& reply : c.replies) {
      if ((reply.flags & kFlagStopDrain) == 0) sent.insert(sent.end(), reply.samples.begin(), reply.samples.end());
      gatherer.add(reply);
      while (auto packet = gatherer.take()) packets.push_back(std::move(*packet));
    }
    ASSERT_EQ(packets.size(), c.packets.size()) << c.name;
    std::vector<std::int16_t> received;
    for (std::size_t i = 0; i < packets.size(); ++i) {
      EXPECT_EQ(packets[i].samples.size(), 2 * c.packets[i].frames) << c.name << " #" << i;
      EXPECT_EQ(packets[i].flags, c.packets[i].flags) << c.name << " #" << i;
      EXPECT_EQ(packets[i].sample_rate, c.packets[i].rate) << c.name << " #" << i;
      EXPECT_EQ(packets[i].channels, 2u) << c.name << " #" << i;
      if ((packets[i].flags & kFlagStopDrain) == 0) {
        received.insert(received.end(), packets[i].samples.begin(), packets[i].samples.end());
      }
    }
    sent.resize(std::min(sent.size(), received.size()));  // what is still gathering stays behind
    EXPECT_EQ(received, sent) << c.name;
  }
}

// A reader that takes several replies at once hands a stop's silence over together with
// the audio before it: the same samples in the same order, flagged as stop drain, so the
// stop reaches the loop in the call during which it came.
TEST(PacketGatherer, AStopWaitingBehindPacketsGoesOutWithThem) {
  struct Case {
    const char* name;
    std::vector<AudioPacket> replies;
    std::vector<std::pair<std::size_t, std::uint32_t>> packets;  // frames and flags
  };
  const Case cases[] = {
      {"audio, then a stop: one packet", {reply_of(541, 0), stop_reply()}, {{541 + 441, kFlagStopDrain}}},
      {"a new stream stopped at once keeps both flags",
       {reply_of(3, 0, kFlagNewStream), stop_reply()},
       {{3 + 441, kFlagNewStream | kFlagStopDrain}}},
      {"another rate goes on first, as it is",
       {reply_of(100, 0, 0, 48000), reply_of(20, 200), stop_reply()},
       {{100, 0}, {20 + 441, kFlagStopDrain}}},
      {"without a stop, packets as they are", {reply_of(900, 0)}, {{441, 0}, {441, 0}}},
      {"what follows the stop stays apart",
       {reply_of(10, 0), stop_reply(), reply_of(5, 20, kFlagNewStream)},
       {{10 + 441, kFlagStopDrain}, {5, kFlagNewStream}}},
  };
  for (const Case& c : cases) {
    PacketGatherer gatherer;
    std::vector<std::int16_t> sent;
    for (const AudioPacket& reply : c.replies) {
      sent.insert(sent.end(), reply.samples.begin(), reply.samples.end());
      gatherer.add(reply);
    }
    std::vector<std::int16_t> received;
    std::size_t i = 0;
    while (auto packet = gatherer.take_through_stop()) {
      ASSERT_LT(i, c.packets.size()) << c.name;
      EXPECT_EQ(packet->samples.size(), 2 * c.packets[i].first) << c.name << " #" << i;
      EXPECT_EQ(packet->flags, c.packets[i].second) << c.name << " #" << i;
      received.insert(received.end(), packet->samples.begin(), packet->samples.end());
      ++i;
    }
    EXPECT_EQ(i, c.packets.size()) << c.name;
    sent.resize(received.size());  // what is still gathering stays behind
    EXPECT_EQ(received, sent) << c.name;
  }
}

TEST(IoctlSource, AudioReadsWaitInTheDriverAndAStopDrainsThem) {
  test::PrivateEnv env;
  FakeDriverHost host(link_socket());
  auto source = IoctlSource::open(false);
  ASSERT_TRUE(source) << source.error().chain();

  host.queue_audio(AudioReply{.flags = 1, .frames_since_start = 2, .pcm = {10, 11, 12, 13}}.bytes());
  auto packet = (*source)->next_packet();
  ASSERT_TRUE(packet) << packet.error().chain();
  EXPECT_EQ(packet->samples, (std::vector<std::int16_t>{10, 11, 12, 13}));
  EXPECT_EQ(packet->flags, kFlagNewStream);

  // The read waits until the stream stops; the empty reply is 10 ms of silence.
  std::thread stopper([&] {
    host.wait_until([&] { return host.waiting_audio_reads() == 1; }, 5s);
    host.queue_audio({});
  });
  auto drained = (*source)->next_packet();
  stopper.join();
  ASSERT_TRUE(drained);
  EXPECT_EQ(drained->flags, kFlagStopDrain);
  EXPECT_EQ(drained->samples.size(), 882u);

  // A host that goes away ends the audio source.
  host.queue_audio(std::vector<std::uint8_t>(20));
  auto broken = (*source)->next_packet();
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().chain(), "short audio packet: 20 bytes returned (need >= 40)");
}

// While plain audio flows, several reads wait in the driver and the reader takes what came
// once per packet; a stop completes all of them empty, and that is one stop drain.
TEST(IoctlSource, WhileAudioFlowsReadsWaitTogetherAndTheirStopIsOneDrain) {
  test::PrivateEnv env;
  FakeDriverHost host(link_socket());
  auto source = IoctlSource::open(false);
  ASSERT_TRUE(source) << source.error().chain();
  auto frames = [](std::size_t count, std::int16_t first) {
    std::vector<std::int16_t> pcm(2 * count);
    for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<std::int16_t>(first + i);
    return pcm;
  };

  host.queue_audio(AudioReply{.flags = 1, .pcm = frames(4, 0)}.bytes());
  auto first = (*source)->next_packet();
  ASSERT_TRUE(first) << first.error().chain();
  EXPECT_EQ(first->flags, kFlagNewStream);

  // One read waits until plain audio comes; then all of them wait, and the packet is whole.
  std::thread driver([&] {
    host.wait_until([&] { return host.waiting_audio_reads() == 1; }, 5s);
    host.queue_audio(AudioReply{.pcm = frames(100, 8)}.bytes());
    EXPECT_TRUE(host.wait_until([&] { return host.waiting_audio_reads() == kAudioReadsInFlight; }, 5s));
    host.queue_audio(AudioReply{.pcm = frames(341, 208)}.bytes());
  });
  auto whole = (*source)->next_packet();
  driver.join();
  ASSERT_TRUE(whole) << whole.error().chain();
  EXPECT_EQ(whole->flags, 0u);
  EXPECT_EQ(whole->samples, frames(441, 8));

  // The stop completes every waiting read empty: one drain.
  driver = std::thread([&] {
    EXPECT_TRUE(host.wait_until([&] { return host.waiting_audio_reads() >= kAudioReadsInFlight / 2; }, 5s));
    const std::size_t waiting = host.waiting_audio_reads();
    for (std::size_t i = 0; i < waiting; ++i) host.queue_audio({});
  });
  auto drained = (*source)->next_packet();
  driver.join();
  ASSERT_TRUE(drained) << drained.error().chain();
  EXPECT_EQ(drained->flags, kFlagStopDrain);

  // The stop's other empty replies are not a second stop: the next packet is the new stream.
  host.queue_audio(AudioReply{.flags = 1, .pcm = frames(4, 0)}.bytes());
  auto restarted = (*source)->next_packet();
  ASSERT_TRUE(restarted) << restarted.error().chain();
  EXPECT_EQ(restarted->flags, kFlagNewStream);
  EXPECT_EQ(restarted->samples, frames(4, 0));
  EXPECT_EQ(host.waiting_audio_reads(), 0u);
}

TEST(IoctlSource, ControlEventsBecomeDriverEvents) {
  test::PrivateEnv env;
  test::LogCapture log;
  FakeDriverHost host(link_socket());
  auto source = IoctlSource::open(true);
  ASSERT_TRUE(source) << source.error().chain();
  EXPECT_EQ(log.count("Corvane driver opened (proto=1 build=8, events=true)"), 1);

  const std::uint32_t minus_3000 = static_cast<std::uint32_t>(-3000);
  for (auto record : {test::control_event(1, minus_3000), test::control_event(9, 5),
                      std::vector<std::uint8_t>(12, 0), test::control_event(2, 2), test::control_event(3),
                      test::control_event(4), test::control_event(5, 48000, 24, 6), test::control_event(2, 0)}) {
    host.queue_event(record);
  }
  const std::vector<DriverEvent> expected{VolumeChanged{-3000}, MuteChanged{true}, StreamStart{}, StreamStop{},
                                          FormatChange{48000, 24, 6}, MuteChanged{false}};
  for (const DriverEvent& want : expected) {
    auto got = (*source)->events().recv_timeout(5s);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, want) << debug_form(want);
  }
  EXPECT_EQ(log.count("WARN  corvane::ioctl_source] unknown control event type: 9"), 1);
  EXPECT_EQ(log.count("WARN  corvane::ioctl_source] short control event: 12 bytes"), 1);
  EXPECT_EQ(log.count("DEBUG corvane::ioctl_source] driver event: VolumeChanged { level_millibels: -3000 }"), 1);
  EXPECT_EQ(log.count("driver event: FormatChange { sample_rate: 48000, bits_per_sample: 24, channels: 6 }"), 1);
  EXPECT_EQ(log.count("driver event: MuteChanged { muted: true }"), 1);
  EXPECT_EQ(log.count("driver event: StreamStart"), 1);

  // Released while the thread waits: its request is cancelled and the thread joined, so
  // both handles are closed when the release returns and nothing of it is left running.
  ASSERT_TRUE(host.wait_until([&] { return host.waiting_event_reads() == 1; }, 5s));
  source->reset();
  EXPECT_TRUE(host.wait_until([&] { return host.open_connections() == 0; }, 5s));
  EXPECT_EQ(host.waiting_event_reads(), 0);
}

TEST(IoctlSource, AFailingEventReadEndsTheControlThread) {
  test::PrivateEnv env;
  test::LogCapture log;
  std::unique_ptr<IoctlSource> source;
  {
    FakeDriverHost host(link_socket());
    auto opened = IoctlSource::open(true);
    ASSERT_TRUE(opened) << opened.error().chain();
    source = std::move(*opened);
    ASSERT_TRUE(host.wait_until([&] { return host.waiting_event_reads() == 1; }, 5s));
    // The host goes away while the source lives: the control thread ends, the channel closes.
  }
  EXPECT_FALSE(source->events().recv_timeout(5s));
  EXPECT_TRUE(source->events().is_closed());
  EXPECT_EQ(log.count("ERROR corvane::ioctl_source] IOCTL_CORVANE_GET_CONTROL_EVENT failed: WinError 1167 — control "
                      "thread exiting"),
            1)
      << log.text();
}

TEST(IoctlSource, VolumePushesCarryLevelAndMute) {
  test::PrivateEnv env;
  {
    FakeDriverHost host(link_socket());
    auto source = IoctlSource::open(false);
    ASSERT_TRUE(source) << source.error().chain();
    IoctlVolumePusher pusher(std::move(*source));
    ASSERT_TRUE(pusher.push_volume(-3000, true));
    ASSERT_TRUE(pusher.push_volume(-20000, false));  // the driver clamps, not the client
    const auto pushes = host.pushes();
    ASSERT_EQ(pushes.size(), 2u);
    EXPECT_EQ(pushes[0].level, -3000);
    EXPECT_EQ(pushes[0].mute, 1u);
    EXPECT_EQ(pushes[1].level, -20000);
    EXPECT_EQ(pushes[1].mute, 0u);
  }
  FakeDriverHost refusing(link_socket(), {.push_status = static_cast<std::int32_t>(0xC000000Du)});
  auto source = IoctlSource::open(false);
  ASSERT_TRUE(source);
  auto pushed = (*source)->push_volume(0, false);
  ASSERT_FALSE(pushed);
  EXPECT_EQ(pushed.error().chain(), "IOCTL_CORVANE_PUSH_VOLUME failed: WinError 87");
}

}  // namespace
}  // namespace corvane
