// The WaveRT miniport and stream on the simulated clock: formats, buffers, notifications,
// states, positions, the virtual clock and its catch-up, and mono widening.
#include "support/driver_fixture.h"
#include "wavert.h"

namespace {

// The 64 spare bytes leave room for an attribute list directly behind the format. The one used
// below takes 48: an 8-byte header, a 24-byte attribute and a 16-byte mode. The alignment lets the
// raw bytes be used as a KSDATAFORMAT.
struct Format {
  alignas(8) UCHAR bytes[CORVANE_DEFAULT_FORMAT_BYTES + 64] = {};
  KSDATAFORMAT* get() { return reinterpret_cast<KSDATAFORMAT*>(bytes); }
};

Format DefaultFormat(ULONG channels) {
  Format f;
  BuildDefaultFormat(f.get(), channels);
  return f;
}

// Drives the miniport through its COM interfaces as the port would, while reader_ takes the same
// audio from the program's side. One stream is open at a time, and a non-null stream_ marks it as
// open.
class WaveTest : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    Load();
    wave_ = KxPortClassSubdevice(pdos_[0]->AttachedDevice, u"Wave");
    miniport_ = static_cast<IMiniportWaveRT*>(KxPortMiniport(wave_));
    reader_ = Open();
  }
  // The stream goes first, because it belongs to the driver that the base fixture takes down.
  void TearDown() override {
    CloseStream();
    DriverTest::TearDown();
  }
  // On success the fixture holds four references: the stream, its two queried interfaces and the
  // port stream. CloseStream gives them all back.
  NTSTATUS OpenStream(ULONG channels) {
    Format f = DefaultFormat(channels);
    port_stream_ = KxNewPortStream();
    NTSTATUS status = miniport_->NewStream(&stream_, port_stream_, 0, FALSE, f.get(), CORVANE_DEFAULT_FORMAT_BYTES);
    if (NT_SUCCESS(status)) {
      stream_->QueryInterface(IID_IMiniportWaveRTStreamNotification, reinterpret_cast<PVOID*>(&notification_));
      stream_->QueryInterface(IID_IMiniportWaveRTOutputStream, reinterpret_cast<PVOID*>(&output_));
    }
    return status;
  }
  // Stops the stream before its buffer is freed, and frees the buffer while the notification
  // interface is still held. Clearing stream_ makes a second call do nothing, so a test may close
  // early and TearDown still works.
  void CloseStream() {
    if (!stream_) return;
    stream_->SetState(KSSTATE_STOP);
    notification_->FreeBufferWithNotification(nullptr, 0);
    output_->Release();
    notification_->Release();
    stream_->Release();
    stream_ = nullptr;
    port_stream_->Release();
  }
  // A notification count of ~0u selects the plain allocation call; other values, zero included, go
  // to the notification variant. Size starts at zero, so a refused call that writes nothing
  // returns 0, and buffer_ changes only when an MDL came back.
  ULONG Allocate(ULONG notifications, ULONG requested, NTSTATUS* status = nullptr) {
    PMDL mdl = nullptr;
    ULONG size = 0, offset = 0;
    MEMORY_CACHING_TYPE cache;
    NTSTATUS s = notifications == ~0u ? stream_->AllocateAudioBuffer(requested, &mdl, &size, &offset, &cache)
                                      : notification_->AllocateBufferWithNotification(notifications, requested, &mdl, &size,
                                                                                      &offset, &cache);
    if (status) *status = s;
    if (mdl) buffer_ = static_cast<UCHAR*>(mdl->MappedSystemVa);
    return size;
  }
  ULONG64 Played() {
    KSAUDIO_PRESENTATION_POSITION p{};
    output_->GetOutputStreamPresentationPosition(&p);
    return p.u64PositionInBlocks;
  }
  // Everything the program can read now.
  std::vector<UCHAR> Drain() {
    // Room for the 40-byte packet header and 8192 bytes of audio, which is 2048 stereo frames.
    std::vector<UCHAR> all, buffer(8232);
    for (;;) {
      KxIo read = ReadAudio(reader_, buffer);
      if (!read->done()) {
        // A read still pending means nothing is queued. It is cancelled because it would otherwise
        // take the next audio, and its buffer ends with this function.
        KxCancelIo(reader_, read.get());
        return all;
      }
      if (read->information == 0) return all;
      // Only the audio behind the 40-byte header is kept, so sizes returned here count pure sample
      // data.
      all.insert(all.end(), buffer.begin() + 40, buffer.begin() + static_cast<long>(read->information));
    }
  }

  IPort* wave_ = nullptr;
  IMiniportWaveRT* miniport_ = nullptr;
  IPortWaveRTStream* port_stream_ = nullptr;
  IMiniportWaveRTStream* stream_ = nullptr;
  IMiniportWaveRTStreamNotification* notification_ = nullptr;
  IMiniportWaveRTOutputStream* output_ = nullptr;
  UCHAR* buffer_ = nullptr;
  KxFile* reader_ = nullptr;
};

// Checks how a request becomes a buffer size. Zero gives 4096, and 65536 is the cap. Sizes round
// down to whole 4-byte frames: 6002 becomes 1500 frames, or 6000 bytes, and 1 byte holds no frame
// and is refused. With three notifications, 65536 / 3 rounds down to 21844 bytes per packet, and
// three of those make 65532.
TEST_F(WaveTest, BufferSizes) {
  ASSERT_EQ(OpenStream(2), STATUS_SUCCESS);
  struct Case {
    ULONG notifications;  // ~0u: AllocateAudioBuffer
    ULONG requested;
    NTSTATUS status;
    ULONG size;
    ULONG packets;  // notifications per buffer afterwards
  };
  const Case cases[] = {
      {~0u, 0, STATUS_SUCCESS, 4096, 1},       {~0u, 100000, STATUS_SUCCESS, 65536, 1},
      {~0u, 6002, STATUS_SUCCESS, 6000, 1},    {~0u, 1, STATUS_INVALID_PARAMETER, 0, 1},
      {2, 10000, STATUS_SUCCESS, 10000, 2},    {0, 10000, STATUS_SUCCESS, 10000, 1},
      {100, 100000, STATUS_SUCCESS, 65536, 64},
      // A large request with three notifications: the cap comes first, then whole packets.
      {3, 100000, STATUS_SUCCESS, 65532, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.notifications << "/" << c.requested);
    NTSTATUS status;
    ULONG size = Allocate(c.notifications, c.requested, &status);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(size, c.size);
    // A refused request left no buffer, so there is nothing to inspect or free.
    if (!NT_SUCCESS(status)) continue;
    ULONG count = 0;
    stream_->SetState(KSSTATE_ACQUIRE);
    // A second allocation while the first buffer is held must fail and report size 0.
    EXPECT_EQ(Allocate(~0u, 4096, &status), 0u);
    EXPECT_EQ(status, STATUS_DEVICE_BUSY);
    EXPECT_EQ(output_->GetPacketCount(&count), STATUS_SUCCESS);
    // The packet size is whole frames, and the packets fill the buffer.
    ULONG packet = size / c.packets;
    EXPECT_EQ(packet % 4, 0u);
    EXPECT_EQ(packet * c.packets, size);
    // Frees the buffer so that the next case does not meet the busy status itself.
    notification_->FreeBufferWithNotification(nullptr, size);
    stream_->SetState(KSSTATE_STOP);
  }
}

// Changes one property of the default format per case and expects the same refusal from stream
// creation, a format change on an open stream and the pin's format proposal. Range intersection
// differs, since it may narrow a range to something supported.
TEST_F(WaveTest, UnsupportedFormatsAreRefusedEverywhere) {
  struct Case {
    const char* name;
    ULONG rate, bits, channels;
  };
  const Case cases[] = {{"48000 Hz", 48000, 16, 2}, {"24 bits", 44100, 24, 2}, {"6 channels", 44100, 16, 6}};
  ASSERT_EQ(OpenStream(2), STATUS_SUCCESS);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Format f = DefaultFormat(2);
    WAVEFORMATEXTENSIBLE* w = WaveFormatExtensibleOf(f.get());
    w->Format.nSamplesPerSec = c.rate;
    w->Format.wBitsPerSample = static_cast<USHORT>(c.bits);
    w->Samples.wValidBitsPerSample = static_cast<USHORT>(c.bits);
    w->Format.nChannels = static_cast<USHORT>(c.channels);
    // Keeps the frame size in step with the changed field: 24-bit stereo gives 6 bytes, six 16-bit
    // channels give 12.
    w->Format.nBlockAlign = static_cast<USHORT>(c.channels * c.bits / 8);
    IMiniportWaveRTStream* other = nullptr;
    EXPECT_EQ(miniport_->NewStream(&other, nullptr, 0, FALSE, f.get(), CORVANE_DEFAULT_FORMAT_BYTES), STATUS_NO_MATCH);
    EXPECT_EQ(stream_->SetFormat(f.get()), STATUS_NO_MATCH);
    ULONG instance[2] = {0, 0};
    ULONG size = CORVANE_DEFAULT_FORMAT_BYTES;
    EXPECT_EQ(KxPortClassProperty(wave_, PCFILTER_NODE, KSPROPSETID_Pin, KSPROPERTY_PIN_PROPOSEDATAFORMAT,
                                  KSPROPERTY_TYPE_SET, instance, 8, f.get(), &size),
              STATUS_NO_MATCH);
    // Minimum and maximum are equal for bits and rate, so the range offers a single choice there.
    // The channel count is only an upper limit.
    KSDATARANGE_AUDIO range = {{sizeof(KSDATARANGE_AUDIO), 0, 0, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_PCM,
                                KSDATAFORMAT_SPECIFIER_WAVEFORMATEX},
                               c.channels == 6 ? 6u : 2u, c.bits, c.bits, c.rate, c.rate};
    UCHAR out[104];
    ULONG length = 0;
    NTSTATUS status = miniport_->DataRangeIntersection(0, &range.DataRange, nullptr, 104, out, &length);
    // Six channels at most narrows to stereo; the other two cannot match.
    EXPECT_EQ(status, c.channels == 6 ? STATUS_SUCCESS : STATUS_NO_MATCH);
  }
}

// Follows format negotiation up to stream creation: the size query, the short buffer, the wrong
// pin, then attribute lists that ask for a processing mode.
TEST_F(WaveTest, IntersectionAndPinCreate) {
  KSDATARANGE_AUDIO mono = {{sizeof(KSDATARANGE_AUDIO), 0, 0, 0, KSDATAFORMAT_TYPE_WILDCARD, KSDATAFORMAT_SUBTYPE_PCM,
                             KSDATAFORMAT_SPECIFIER_WAVEFORMATEX},
                            1, 8, 32, 8000, 96000};
  alignas(8) UCHAR out[104];
  ULONG length = 1;
  // A zero output length is a size query, answered with the 104 bytes needed. A buffer one byte
  // short gets a different status.
  EXPECT_EQ(miniport_->DataRangeIntersection(0, &mono.DataRange, nullptr, 0, out, &length), STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(length, 104u);
  EXPECT_EQ(miniport_->DataRangeIntersection(0, &mono.DataRange, nullptr, 103, out, &length), STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(miniport_->DataRangeIntersection(1, &mono.DataRange, nullptr, 104, out, &length), STATUS_NOT_SUPPORTED);
  ASSERT_EQ(miniport_->DataRangeIntersection(0, &mono.DataRange, nullptr, 104, out, &length), STATUS_SUCCESS);
  auto* format = reinterpret_cast<KSDATAFORMAT*>(out);
  // The range spans 8 to 32 bits, and the driver picks 16, so one mono frame is 2 bytes.
  EXPECT_EQ(WaveFormatOf(format)->nBlockAlign, 2);
  EXPECT_EQ(WaveFormatExtensibleOf(format)->dwChannelMask, SPEAKER_FRONT_CENTER);
  EXPECT_EQ(IsSupportedFormat(format, 104), 1u);

  IMiniportWaveRTStream* s = nullptr;
  Format f = DefaultFormat(2);
  // Capture is refused first, then a pin other than 0, each with its own status.
  EXPECT_EQ(miniport_->NewStream(&s, nullptr, 0, TRUE, f.get(), 104), STATUS_NOT_SUPPORTED);
  EXPECT_EQ(miniport_->NewStream(&s, nullptr, 1, FALSE, f.get(), 104), STATUS_INVALID_PARAMETER);
  // A format asking for another signal-processing mode; its list is read only within
  // the request's real length.
  f.get()->Flags = KSDATAFORMAT_ATTRIBUTES;
  struct {
    KSMULTIPLE_ITEM header;
    KSATTRIBUTE attribute;
    GUID mode;
  } list = {{sizeof list, 1}, {sizeof(KSATTRIBUTE) + sizeof(GUID), 0, KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE},
            AUDIO_SIGNALPROCESSINGMODE_RAW};
  std::memcpy(f.bytes + 104, &list, sizeof list);
  EXPECT_EQ(miniport_->NewStream(&s, nullptr, 0, FALSE, f.get(), 104 + sizeof list), STATUS_NOT_SUPPORTED);
  // Twenty bytes cover the 8-byte list header and only half of the 24-byte attribute. The call
  // must fail although the rest of the list still lies in memory behind it.
  EXPECT_EQ(miniport_->NewStream(&s, nullptr, 0, FALSE, f.get(), 104 + 20), STATUS_INVALID_PARAMETER);
  list.mode = AUDIO_SIGNALPROCESSINGMODE_DEFAULT;
  std::memcpy(f.bytes + 104, &list, sizeof list);
  ASSERT_EQ(miniport_->NewStream(&s, nullptr, 0, FALSE, f.get(), 104 + sizeof list), STATUS_SUCCESS);
  s->Release();

  // PROPOSEDATAFORMAT2 returns the default format with the caller's attribute list.
  struct {
    ULONG pin, reserved;
    decltype(list) attributes;
  } instance = {0, 0, list};
  alignas(8) UCHAR value[200] = {};
  // Zero makes the first call a size query. It stores 152 here, 104 for the format and 48 for the
  // list, and the second call passes that value back as the buffer length.
  ULONG size = 0;
  EXPECT_EQ(KxPortClassProperty(wave_, PCFILTER_NODE, KSPROPSETID_Pin, KSPROPERTY_PIN_PROPOSEDATAFORMAT2,
                                KSPROPERTY_TYPE_GET, &instance, sizeof instance, value, &size),
            STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(size, 104u + sizeof list);
  EXPECT_EQ(KxPortClassProperty(wave_, PCFILTER_NODE, KSPROPSETID_Pin, KSPROPERTY_PIN_PROPOSEDATAFORMAT2,
                                KSPROPERTY_TYPE_GET, &instance, sizeof instance, value, &size),
            STATUS_SUCCESS);
  EXPECT_EQ(reinterpret_cast<KSDATAFORMAT*>(value)->Flags, KSDATAFORMAT_ATTRIBUTES);
  EXPECT_EQ(std::memcmp(value + 104, &list, sizeof list), 0);
}

// Seven seconds pass but only two of them in RUN, so 2 * 44100 = 88200 frames are expected. The
// tolerance of 88 frames is about 2 ms.
TEST_F(WaveTest, PausedTimeDoesNotCount) {
  ASSERT_EQ(OpenStream(2), STATUS_SUCCESS);
  Allocate(2, 3528);
  stream_->SetState(KSSTATE_ACQUIRE);
  stream_->SetState(KSSTATE_PAUSE);
  stream_->SetState(KSSTATE_RUN);
  KxAdvanceTime(1'000'000'000);
  stream_->SetState(KSSTATE_PAUSE);
  KxAdvanceTime(5'000'000'000);
  stream_->SetState(KSSTATE_RUN);
  KxAdvanceTime(1'000'000'000);
  EXPECT_NEAR(static_cast<double>(Played()), 88200.0, 88.0);
  std::vector<std::string> lines = Lines();
  // The grant is counted in units of 100 ns, so 5000 is 500 us.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "[Corvane][INFO] ExSetTimerResolution granted 5000 (= 500 us)"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "[Corvane][INFO] stream init: 2 channel(s), 4 bytes/frame"), lines.end());
}

TEST_F(WaveTest, PositionAndCoarseResolution) {
  KxUseSimulatedClock(44100);  // one counter tick per frame: exact positions
  // 156250 units of 100 ns are 15.625 ms, far coarser than the 2 ms the driver wants.
  KxSetTimerResolutionGrant(156250);
  ASSERT_EQ(OpenStream(2), STATUS_SUCCESS);
  Allocate(~0u, 4096);
  stream_->SetState(KSSTATE_RUN);
  KxStallTime(45'351'474);  // 2000 frames
  KSAUDIO_POSITION position{};
  stream_->GetPosition(&position);
  EXPECT_EQ(Played(), 2000u);
  // 2000 frames are 8000 bytes, and 8000 modulo the 4096-byte buffer is 3904. The presentation
  // position does not wrap, while the play offset does.
  EXPECT_EQ(position.PlayOffset, 3904u);
  EXPECT_EQ(position.WriteOffset, 3904u);
  std::vector<std::string> lines = Lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "[Corvane][WARN] ExSetTimerResolution granted 156250 (= 15625 us); DPC will fire at that interval, "
                      "not the requested 2 ms"),
            lines.end());
  // The clock stays right, only in coarser steps.
  KxAdvanceTime(1'000'000'000);
  // One 15.625 ms step is about 689 frames, so a tolerance of 700 allows the position to lag by a
  // single step.
  EXPECT_NEAR(static_cast<double>(Played()), 2000.0 + 44100.0, 700.0);
}

TEST_F(WaveTest, RenderedAudioReachesTheReaderAndMonoIsWidened) {
  for (ULONG channels : {2u, 1u}) {
    SCOPED_TRACE(channels);
    ASSERT_EQ(OpenStream(channels), STATUS_SUCCESS);
    // Two packets of 441 frames with 2 bytes per sample: 3528 bytes for stereo, 1764 for mono.
    ULONG size = Allocate(2, 441 * 2 * 2 * channels);
    // Samples count up from 1, so silence, a lost sample or swapped channels would show in the
    // comparison.
    for (ULONG i = 0; i < size / 2; ++i) reinterpret_cast<std::int16_t*>(buffer_)[i] = static_cast<std::int16_t>(i + 1);
    stream_->SetState(KSSTATE_RUN);
    KxAdvanceTime(10'000'000);  // 441 frames
    std::vector<UCHAR> got = Drain();
    // The reader gets 4-byte stereo frames in both cases, so 441 mono frames also arrive as 1764
    // bytes.
    ASSERT_EQ(got.size(), 441u * 4);
    auto* samples = reinterpret_cast<const std::int16_t*>(got.data());
    for (ULONG f = 0; f < 441; ++f) {
      if (channels == 2) {
        ASSERT_EQ(samples[2 * f], static_cast<std::int16_t>(2 * f + 1));
        ASSERT_EQ(samples[2 * f + 1], static_cast<std::int16_t>(2 * f + 2));
      } else {
        ASSERT_EQ(samples[2 * f], static_cast<std::int16_t>(f + 1));
        ASSERT_EQ(samples[2 * f + 1], static_cast<std::int16_t>(f + 1));
      }
    }
    // The next round opens its own stream, which overwrites the interface pointers held here.
    CloseStream();
  }
}

TEST_F(WaveTest, StallCatchesUpOneBufferAtATime) {
  ASSERT_EQ(OpenStream(2), STATUS_SUCCESS);
  Allocate(~0u, 4096);  // 1024 frames
  stream_->SetState(KSSTATE_RUN);
  KxStallTime(100'000'000);  // 4410 frames late
  // A catch-up delivers 1023 frames, one less than the buffer holds, however far behind the stream
  // is.
  EXPECT_EQ(Drain().size(), 1023u * 4);
  // About 3400 frames are still owed after the first catch-up, so 2 ms later another full 1023
  // arrive instead of the 88 that just played.
  KxAdvanceTime(2'000'000);
  EXPECT_EQ(Drain().size(), 1023u * 4);
}

TEST_F(WaveTest, NotificationsAndPackets) {
  ASSERT_EQ(OpenStream(2), STATUS_SUCCESS);
  ULONG size = Allocate(2, 3528);  // two 10 ms packets
  KEVENT events[9];
  for (auto& e : events) KeInitializeEvent(&e, NotificationEvent, FALSE);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(notification_->RegisterNotificationEvent(&events[i]), STATUS_SUCCESS);
  // Eight events fill the table. The ninth is refused, and so it cannot be unregistered either.
  EXPECT_EQ(notification_->RegisterNotificationEvent(&events[8]), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(notification_->UnregisterNotificationEvent(&events[8]), STATUS_NOT_FOUND);
  for (int i = 1; i < 8; ++i) notification_->UnregisterNotificationEvent(&events[i]);
  // Before the stream runs, packet 0 is the one expected, so packet 1 is too early.
  EXPECT_EQ(output_->SetWritePacket(1, 0, 0), STATUS_DATA_OVERRUN);
  EXPECT_EQ(output_->SetWritePacket(0, 0, 0), STATUS_SUCCESS);
  stream_->SetState(KSSTATE_RUN);
  KxAdvanceTime(8'000'000);
  // At 8 ms the first 10 ms packet is still playing. The next step reaches 12 ms and crosses its
  // end, which sets the event and makes the count 1.
  EXPECT_FALSE(KeReadStateEvent(&events[0]));
  KxAdvanceTime(4'000'000);
  EXPECT_TRUE(KeReadStateEvent(&events[0]));
  ULONG count = 0;
  EXPECT_EQ(output_->GetPacketCount(&count), STATUS_SUCCESS);
  EXPECT_EQ(count, 1u);
  // Packet 1 is already playing, so the earliest packet that can still be written is 2.
  EXPECT_EQ(output_->SetWritePacket(1, 0, 0), STATUS_DATA_LATE_ERROR);
  // An end-of-stream length may not exceed one packet, and 3528 bytes is two. The refusal leaves
  // packet 2 open, as the next call shows with 100 bytes. Once that one is accepted, packet 3 is
  // rejected because the stream has been declared finished.
  EXPECT_EQ(output_->SetWritePacket(2, KSSTREAM_HEADER_OPTIONSF_ENDOFSTREAM, size), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(output_->SetWritePacket(2, KSSTREAM_HEADER_OPTIONSF_ENDOFSTREAM, 100), STATUS_SUCCESS);
  EXPECT_EQ(output_->SetWritePacket(3, 0, 0), STATUS_INVALID_DEVICE_STATE);
  // The events live on this function's stack while the stream lasts until TearDown, so the last
  // registration must go before the test returns.
  notification_->UnregisterNotificationEvent(&events[0]);
}

TEST_F(WaveTest, PacketNumbersWrapModulo32Bits) {
  ASSERT_EQ(OpenStream(2), STATUS_SUCCESS);
  Allocate(2, 3528);
  stream_->SetState(KSSTATE_RUN);
  // 500 days: more than 2^32 packets of 10 ms.
  KxStallTime(500ull * 86400 * 1'000'000'000);
  ULONG count = 0;
  ASSERT_EQ(output_->GetPacketCount(&count), STATUS_SUCCESS);
  // Computed in 64 bits from the frame position: 500 days at 100 packets a second is
  // 4,320,000,000, above 2^32. This proves that the 32-bit count has wrapped.
  EXPECT_GT(Played() * 4 / 1764, 0xFFFFFFFFull);
  // The packet after the wrapped count must still be taken as the next one, not as late or far
  // ahead.
  EXPECT_EQ(output_->SetWritePacket(count + 1, 0, 0), STATUS_SUCCESS);
}

// A plain ticks * 44100 in 64 bits would overflow in the second case: 3 GHz over five days is
// about 1.3e15 ticks, and the product about 5.7e19 exceeds 2^64. Whole seconds must give exact
// frames, and the extra half second checks rounding down against 128-bit arithmetic.
TEST(VirtualClock, FramesAreExactForFastCountersAndLongRuns) {
  struct Case {
    ULONG64 frequency, seconds;
  };
  for (const Case c : {Case{10'000'000, 3600}, Case{3'000'000'000, 5 * 86400}, Case{3'579'545, 30 * 86400}}) {
    EXPECT_EQ(FramesForTicks(c.frequency * c.seconds, c.frequency), 44100 * c.seconds);
    __extension__ typedef unsigned __int128 wide;
    ULONG64 ticks = c.frequency * c.seconds + c.frequency / 2 + 1;
    EXPECT_EQ(FramesForTicks(ticks, c.frequency), static_cast<ULONG64>(wide{ticks} * 44100 / c.frequency));
  }
}

TEST_F(WaveTest, GetModesAndDeviceDescription) {
  IMiniportAudioSignalProcessing* modes = nullptr;
  ASSERT_EQ(miniport_->QueryInterface(IID_IMiniportAudioSignalProcessing, reinterpret_cast<PVOID*>(&modes)), STATUS_SUCCESS);
  ULONG count = 0;
  GUID mode{};
  EXPECT_EQ(modes->GetModes(0, nullptr, &count), STATUS_SUCCESS);
  EXPECT_EQ(count, 1u);
  count = 0;
  // The failing call stores the needed count, which is why the next call succeeds without setting
  // it again.
  EXPECT_EQ(modes->GetModes(0, &mode, &count), STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(modes->GetModes(0, &mode, &count), STATUS_SUCCESS);
  EXPECT_EQ(mode, AUDIO_SIGNALPROCESSINGMODE_DEFAULT);
  EXPECT_EQ(modes->GetModes(1, &mode, &count), STATUS_NOT_SUPPORTED);
  EXPECT_EQ(modes->GetModes(2, &mode, &count), STATUS_INVALID_PARAMETER);
  modes->Release();
  DEVICE_DESCRIPTION d;
  EXPECT_EQ(miniport_->GetDeviceDescription(&d), STATUS_SUCCESS);
  // The same 65536 bytes that cap the buffer sizes above.
  EXPECT_EQ(d.MaximumLength, 65536u);
  EXPECT_EQ(d.InterfaceType, PNPBus);
}

}  // namespace

namespace {

TEST_F(WaveTest, DeviceRemovedUnderAnOpenStreamThenUnloadLeavesNothing) {
  ASSERT_EQ(OpenStream(2), STATUS_SUCCESS);
  Allocate(2, 3528);
  stream_->SetState(KSSTATE_RUN);
  KxAdvanceTime(20'000'000);
  ControlEvent start{};
  // The first event is already queued once the stream runs. The second read stays outstanding, so
  // the removal itself has to complete it.
  ASSERT_TRUE(ReadEvent(reader_, start)->done());
  ControlEvent stop{};
  KxIo stop_read = ReadEvent(reader_, stop);
  KxRemoveDevice(pdos_[0]);
  ASSERT_TRUE(stop_read->done());
  EXPECT_EQ(stop.type, CORVANE_EVENT_STREAM_STOP);
  // The stream still runs for a moment, as it may until Windows closes the pin.
  KxAdvanceTime(20'000'000);
  // The stream must be gone before the driver unloads. TearDown then finds nothing left to close.
  CloseStream();
  Unload();
  // Checked after the unload, when the driver's pool allocations and timers must all have been
  // released.
  EXPECT_EQ(KxPoolUsageForTag(kTag).allocations, 0u) << KxPoolReport(kTag);
  EXPECT_EQ(KxArmedTimerCount(), 0);
}

}  // namespace
