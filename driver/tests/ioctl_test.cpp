// The four I/O controls through the emulated I/O manager: statuses, bytes, queues, rings
// and every way a waiting request is cancelled.
#include "support/driver_fixture.h"

namespace {

// Each test drives the driver from both ends: it puts PCM or events in through the driver context
// and takes them out with device requests on an open handle. A read that finds nothing while the
// stream runs stays pending until data, an event, a stop, a cancel or the closing of its handle
// ends it, so many checks turn on whether done() is true. Load must come before Open, and Start
// before a test that needs audio reads to wait. The cancel tests reuse this fixture with a hook
// that fires at a chosen point in a request's life. The last test works on a bare ring without the
// driver.
class IoctlTest : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    Load();
    file_ = Open();
  }
  // Takes the start event out of the queue again, so a later ReadEvent sees just what the test
  // itself caused. The ASSERT macros return from this helper alone; the calling test goes on after
  // a failure here.
  void Start() {
    IoctlCtxStreamStarted(Ctx());
    ControlEvent start{};
    ASSERT_TRUE(ReadEvent(file_, start)->done());
    ASSERT_EQ(start.type, CORVANE_EVENT_STREAM_START);
  }
  KxFile* file_ = nullptr;
};

// The reply is compared byte by byte, which pins its layout and byte order: 1 in the first four
// bytes and 8 in the next four, low byte first.
TEST_F(IoctlTest, Version) {
  UCHAR small[4];
  KxIo io = Ioctl(file_, IOCTL_CORVANE_GET_VERSION, nullptr, 0, small, 4);
  EXPECT_EQ(io->status, STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(io->information, 0u);
  UCHAR out[8] = {};
  io = Ioctl(file_, IOCTL_CORVANE_GET_VERSION, nullptr, 0, out, 8);
  EXPECT_EQ(io->status, STATUS_SUCCESS);
  EXPECT_EQ(io->information, 8u);
  EXPECT_EQ(io->boost, IO_NO_INCREMENT);
  const UCHAR expected[8] = {1, 0, 0, 0, 8, 0, 0, 0};
  EXPECT_EQ(std::memcmp(out, expected, 8), 0);
}

// Both requests have buffers of the right size, so the access mode of the handle is the one thing
// left to refuse them. A push needs write access and the version needs read access.
TEST_F(IoctlTest, AccessIsChecked) {
  KxFile* read_only = Open(GENERIC_READ);
  PushVolumeRequest request{-100, 0};
  EXPECT_EQ(Ioctl(read_only, IOCTL_CORVANE_PUSH_VOLUME, &request, 8, nullptr, 0)->status, STATUS_ACCESS_DENIED);
  KxFile* write_only = Open(GENERIC_WRITE);
  VersionInfo version{};
  EXPECT_EQ(Ioctl(write_only, IOCTL_CORVANE_GET_VERSION, nullptr, 0, &version, 8)->status, STATUS_ACCESS_DENIED);
}

// The level is preset to 1, outside the stored range of -9600 to 0, so a query that writes nothing
// cannot pass for a real level. EXPECT is used because ASSERT does not compile in a function that
// returns a value.
LONG TopologyLevel(PDEVICE_OBJECT fdo, LONG channel) {
  IPort* topology = KxPortClassSubdevice(fdo, u"Topology");
  LONG level = 1;
  ULONG size = sizeof level;
  EXPECT_EQ(KxPortClassProperty(topology, 0, KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, KSPROPERTY_TYPE_GET,
                                &channel, sizeof channel, &level, &size),
            STATUS_SUCCESS);
  return level;
}

// Asks the mute node with channel -1, the master setting. The preset 7 is neither 0 nor 1, so an
// unwritten result shows up.
ULONG TopologyMuted(PDEVICE_OBJECT fdo) {
  IPort* topology = KxPortClassSubdevice(fdo, u"Topology");
  ULONG muted = 7;
  ULONG size = sizeof muted;
  LONG channel = -1;
  EXPECT_EQ(KxPortClassProperty(topology, 1, KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE, KSPROPERTY_TYPE_GET, &channel,
                                sizeof channel, &muted, &size),
            STATUS_SUCCESS);
  return muted;
}

TEST_F(IoctlTest, PushVolumeClampsAndPostsNoEvent) {
  PushVolumeRequest short_request{0, 0};
  EXPECT_EQ(Ioctl(file_, IOCTL_CORVANE_PUSH_VOLUME, &short_request, 4, nullptr, 0)->status, STATUS_BUFFER_TOO_SMALL);
  std::vector<KxPortEvent> port_events;
  KxSetPortEventObserver([&](const KxPortEvent& e) { port_events.push_back(e); });
  struct Case {
    LONG level;
    ULONG mute;
    LONG stored;
    ULONG muted;
  };
  // Levels are clamped to -9600..0 and any non-zero mute is stored as 1: -20000 becomes -9600, 500
  // becomes 0, and mute 2 reads back as 1.
  const Case cases[] = {{-20000, 0, -9600, 0}, {500, 0, 0, 0}, {-4800, 2, -4800, 1}, {-1234, 0, -1234, 0}};
  PDEVICE_OBJECT fdo = pdos_[0]->AttachedDevice;
  for (const auto& c : cases) {
    EXPECT_EQ(Push(file_, c.level, c.mute), STATUS_SUCCESS);
    EXPECT_EQ(TopologyLevel(fdo, 0), c.stored);
    EXPECT_EQ(TopologyLevel(fdo, 1), c.stored);
    EXPECT_EQ(TopologyMuted(fdo), c.muted);
  }
  // Windows hears of each push by control-change events for the volume and mute nodes.
  ASSERT_EQ(port_events.size(), 2 * std::size(cases));
  // Four pushes must give eight events. The second push leaves mute at 0 as the first did, so the
  // mute event is expected even when its value does not change.
  EXPECT_EQ(port_events[0].set, KSEVENTSETID_AudioControlChange);
  EXPECT_EQ(port_events[0].node_id, 0u);
  EXPECT_EQ(port_events[1].node_id, 1u);
  EXPECT_TRUE(port_events[0].node_event);
  // The program is not told of its own push.
  ControlEvent event{};
  KxIo read = ReadEvent(file_, event);
  EXPECT_FALSE(read->done());
}

TEST_F(IoctlTest, AudioReplySizesFollowTheBuffer) {
  Start();
  struct Case {
    ULONG buffer;
    ULONG data;
  };
  // A reply is a 40-byte header plus whole 4-byte frames, with at most 8192 bytes of data. A
  // 47-byte buffer has 7 bytes left after the header and gets one frame, 4 bytes; 9000 would leave
  // room for 8960 but stops at 8192. The 16384 bytes pushed keep the ring from being the limit.
  const Case cases[] = {{44, 4}, {100, 60}, {8232, 8192}, {9000, 8192}, {47, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.buffer);
    PushPcm(16384);
    std::vector<UCHAR> buffer(c.buffer);
    KxIo read = ReadAudio(file_, buffer);
    ASSERT_TRUE(read->done());
    EXPECT_EQ(read->status, STATUS_SUCCESS);
    EXPECT_EQ(read->information, 40u + c.data);
    EXPECT_EQ(read->boost, IO_SOUND_INCREMENT);
    AudioPacketHeader header = HeaderOf(buffer);
    EXPECT_EQ(header.data_bytes, c.data);
    EXPECT_EQ(header.frame_count, c.data / 4);
    EXPECT_EQ(header.sample_rate, 44100u);
    EXPECT_EQ(header.bits_per_sample, 16);
    EXPECT_EQ(header.channels, 2);
    // Drops what the reply left behind. Otherwise the leftovers of the small cases would pile up,
    // and later pushes would start from a ring that is nearly full.
    PcmRingReset(&Ctx()->Pcm);
  }
  // One byte less than the header and a single frame need, 40 + 4 = 44.
  std::vector<UCHAR> small(43);
  EXPECT_EQ(ReadAudio(file_, small)->status, STATUS_BUFFER_TOO_SMALL);
}

// The running count includes the frames of the reply that carries it: 400 bytes are 100 frames, so
// the first reply says 100 and the second 200.
TEST_F(IoctlTest, FirstReplyFlagAndFrameCount) {
  Start();
  std::vector<UCHAR> buffer(8232);
  PushPcm(400);
  ASSERT_TRUE(ReadAudio(file_, buffer)->done());
  AudioPacketHeader first = HeaderOf(buffer);
  EXPECT_EQ(first.flags, 1u);
  EXPECT_EQ(first.frames_since_start, 100u);
  EXPECT_EQ(buffer[40], 0);
  EXPECT_EQ(buffer[41], 1);
  PushPcm(400);
  ASSERT_TRUE(ReadAudio(file_, buffer)->done());
  EXPECT_EQ(HeaderOf(buffer).flags, 0u);
  EXPECT_EQ(HeaderOf(buffer).frames_since_start, 200u);
  // Exact equality holds only while the counter stands still between the reply and this query, so
  // nothing may advance the clock in between.
  LARGE_INTEGER now = KeQueryPerformanceCounter(nullptr);
  EXPECT_EQ(HeaderOf(buffer).qpc, now.QuadPart);
  Start();  // a new stream: flag again, count from 0
  PushPcm(40);
  ASSERT_TRUE(ReadAudio(file_, buffer)->done());
  EXPECT_EQ(HeaderOf(buffer).flags, 1u);
  EXPECT_EQ(HeaderOf(buffer).frames_since_start, 10u);
}

// Waiting reads are served oldest first. The 6000 bytes fit in the first reply, which leaves the
// ring empty and the second read pending.
TEST_F(IoctlTest, TwoWaitingReadsAndOneChunk) {
  Start();
  std::vector<UCHAR> a(8232), b(8232);
  KxIo first = ReadAudio(file_, a);
  KxIo second = ReadAudio(file_, b);
  EXPECT_FALSE(first->done());
  PushPcm(6000);
  ASSERT_TRUE(first->done());
  EXPECT_EQ(first->information, 6040u);
  EXPECT_FALSE(second->done());
}

// The ring holds 32768 bytes, so the first 7232 of the 40000 are lost and four reads of 8192
// bytes, 2048 frames each, empty it. The byte pattern repeats every 256 bytes, but 7232 is no
// multiple of 256: the first kept byte is 192 where byte 0 is 0, so keeping the oldest data
// instead would be noticed.
TEST_F(IoctlTest, OversizedWriteKeepsTheNewestRing) {
  Start();
  std::vector<UCHAR> data(40000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<UCHAR>(i * 7);
  IoctlCtxPushPcm(Ctx(), data.data(), 40000);
  std::vector<UCHAR> received;
  std::vector<UCHAR> buffer(8232);
  for (int i = 0; i < 4; ++i) {
    KxIo read = ReadAudio(file_, buffer);
    ASSERT_TRUE(read->done());
    EXPECT_EQ(HeaderOf(buffer).frame_count, 2048u);
    received.insert(received.end(), buffer.begin() + 40, buffer.begin() + static_cast<long>(read->information));
  }
  EXPECT_EQ(received, std::vector<UCHAR>(data.end() - 32768, data.end()));
  EXPECT_FALSE(ReadAudio(file_, buffer)->done());
}

// The event queue keeps 15 entries and gives up the oldest when full, so values 0 to 4 are gone
// and 5 to 19 come out in order.
TEST_F(IoctlTest, TwentyEventsKeepTheLastFifteen) {
  for (ULONG i = 0; i < 20; ++i) {
    ControlEvent e{CORVANE_EVENT_MUTE_CHANGED, 0, i, 0, 0, 0};
    IoctlCtxPostEvent(Ctx(), &e);
  }
  for (ULONG i = 5; i < 20; ++i) {
    ControlEvent e{};
    KxIo read = ReadEvent(file_, e);
    ASSERT_TRUE(read->done());
    EXPECT_EQ(read->information, 24u);
    EXPECT_EQ(e.value, i);
  }
  ControlEvent e{};
  EXPECT_FALSE(ReadEvent(file_, e)->done());
  // The size is checked before the request may wait: the queue is empty here, yet a buffer one
  // byte short of the 24-byte event fails instead of pending.
  UCHAR small[23];
  EXPECT_EQ(Ioctl(file_, IOCTL_CORVANE_GET_CONTROL_EVENT, nullptr, 0, small, 23)->status, STATUS_BUFFER_TOO_SMALL);
}

// A stop is not an error for a waiting reader. Its request succeeds with zero bytes, unlike a
// cancelled one, and no header is sent.
TEST_F(IoctlTest, StopCompletesWaitingReadsEmpty) {
  Start();
  std::vector<UCHAR> a(8232), b(8232);
  KxIo first = ReadAudio(file_, a);
  KxIo second = ReadAudio(file_, b);
  IoctlCtxStreamStopped(Ctx());
  for (const KxIo& read : {first, second}) {
    ASSERT_TRUE(read->done());
    EXPECT_EQ(read->status, STATUS_SUCCESS);
    EXPECT_EQ(read->information, 0u);
  }
  ControlEvent e{};
  ASSERT_TRUE(ReadEvent(file_, e)->done());
  EXPECT_EQ(e.type, CORVANE_EVENT_STREAM_STOP);
}

TEST_F(IoctlTest, ReadWhileStoppedAnswersAtOnceUnlessAudioIsLeft) {
  std::vector<UCHAR> buffer(8232);
  KxIo before_start = ReadAudio(file_, buffer);
  ASSERT_TRUE(before_start->done());
  EXPECT_EQ(before_start->status, STATUS_SUCCESS);
  EXPECT_EQ(before_start->information, 0u);
  Start();
  PushPcm(800);
  IoctlCtxStreamStopped(Ctx());
  // Bytes still in the ring after a stop are returned first.
  KxIo rest = ReadAudio(file_, buffer);
  ASSERT_TRUE(rest->done());
  EXPECT_EQ(rest->information, 840u);
  KxIo empty = ReadAudio(file_, buffer);
  ASSERT_TRUE(empty->done());
  EXPECT_EQ(empty->information, 0u);
}

TEST_F(IoctlTest, MappingFailureFailsOneRequestAndKeepsTheData) {
  Start();
  std::vector<UCHAR> buffer(8232);
  // The injected failure is used up by the first read, which fails at once. The read after it maps
  // its buffer and waits as usual.
  KxInjectFailure("MmMapLockedPagesSpecifyCache", STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(ReadAudio(file_, buffer)->status, STATUS_INSUFFICIENT_RESOURCES);
  KxIo waiting = ReadAudio(file_, buffer);
  ASSERT_FALSE(waiting->done());
  // The user buffer's mapping was made at dispatch; fail the next mapping elsewhere.
  std::vector<UCHAR> other(8232);
  KxIo second = ReadAudio(file_, other);
  PushPcm(400);
  EXPECT_TRUE(waiting->done());
  EXPECT_EQ(waiting->information, 440u);
  EXPECT_FALSE(second->done());
}

// ---- Cancellation, every branch on purpose ----

struct CancelCase {
  // Becomes part of the test's name, so it must be unique among the cases and hold no spaces or
  // punctuation.
  const char* name;
  KxCancelPoint point;
  // Picks KxCancelIrpDeferred over IoCancelIrp in the hook. The two points at which a cancel
  // routine is already set use it.
  bool deferred;
  int occurrence;  // which time the point is reached for the request
};

class CancelTest : public IoctlTest, public ::testing::WithParamInterface<CancelCase> {};

TEST_P(CancelTest, ReadAndEventRequestsEndCancelledOnce) {
  const CancelCase c = GetParam();
  Start();
  for (bool audio : {true, false}) {
    SCOPED_TRACE(audio ? "audio" : "event");
    std::vector<UCHAR> buffer(8232);
    ControlEvent event{};
    int seen = 0;
    KxSetCancelHook([&](PIRP irp, KxCancelPoint point) {
      // The count goes up only when the point matches, because the second operand is skipped
      // otherwise. It starts at 0 again for the event pass, since seen lives inside the loop.
      if (point != c.point || ++seen != c.occurrence) return;
      if (c.deferred) {
        KxCancelIrpDeferred(irp);
      } else {
        IoCancelIrp(irp);
      }
    });
    KxIo io = audio ? ReadAudio(file_, buffer) : ReadEvent(file_, event);
    // At the other two points the cancel strikes inside the read call itself, so the request has
    // already ended and needs no data to get there.
    if (c.point == KxCancelPoint::BeforeClearCancelRoutine) {
      // Reached when data or an event arrives for the waiting request.
      EXPECT_FALSE(io->done());
      if (audio) {
        PushPcm(400);
      } else {
        ControlEvent e{CORVANE_EVENT_MUTE_CHANGED, 0, 1, 0, 0, 0};
        IoctlCtxPostEvent(Ctx(), &e);
      }
    }
    // The hook holds a reference to seen and must go before that variable does. It would also
    // still be called for the follow-up read below.
    KxSetCancelHook({});
    ASSERT_TRUE(io->done());
    EXPECT_EQ(io->status, STATUS_CANCELLED);
    EXPECT_EQ(io->information, 0u);
    if (c.point == KxCancelPoint::BeforeClearCancelRoutine) {
      // What arrived stays for the next reader.
      KxIo next = audio ? ReadAudio(file_, buffer) : ReadEvent(file_, event);
      ASSERT_TRUE(next->done());
      EXPECT_EQ(next->status, STATUS_SUCCESS);
    }
  }
}

// Each case runs once for audio and once for events, six cancellations in total.
INSTANTIATE_TEST_SUITE_P(
    Branches, CancelTest,
    ::testing::Values(CancelCase{"CancelledBeforeQueued", KxCancelPoint::BeforeDispatch, false, 1},
                      CancelCase{"CancelRoutineRunsWhileQueueing", KxCancelPoint::AfterSetCancelRoutine, true, 1},
                      CancelCase{"CancelRacesDequeue", KxCancelPoint::BeforeClearCancelRoutine, true, 1}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The cancelled read must also leave the queue: the 400 bytes pushed afterwards go to the second
// read, as 440 with the header.
TEST_F(IoctlTest, CancellingOneWaitingReadLeavesTheOthers) {
  Start();
  std::vector<UCHAR> a(8232), b(8232);
  KxIo first = ReadAudio(file_, a);
  KxIo second = ReadAudio(file_, b);
  KxCancelIo(file_, first.get());
  EXPECT_EQ(first->status, STATUS_CANCELLED);
  EXPECT_FALSE(second->done());
  PushPcm(400);
  EXPECT_EQ(second->information, 440u);
}

TEST_F(IoctlTest, RequeueAfterEmptyRingHandlesCancel) {
  // A reader dequeued while another emptied the ring goes back to the queue; a cancel
  // that arrives just then is honoured there.
  Start();
  std::vector<UCHAR> a(8232);
  KxIo first = ReadAudio(file_, a);
  IoctlCtx* ctx = Ctx();
  int seen = 0;
  // Making the read position equal to the write position empties the ring after the push has
  // already picked a reader. That reader finds no bytes and must wait again. Later visits to this
  // point are left alone.
  KxSetCancelHook([&](PIRP irp, KxCancelPoint point) {
    if (point != KxCancelPoint::BeforeClearCancelRoutine || ++seen != 1) return;
    // Another reader on another processor takes the bytes first (this thread holds
    // the read-queue lock here, so it must not take the ring's lock itself).
    WriteLong64Release(&ctx->Pcm.ReadPos, ReadLong64Acquire(&ctx->Pcm.WritePos));
    (void)irp;
  });
  PushPcm(400);
  EXPECT_FALSE(first->done());
  KxSetCancelHook({});
  // This cancel can succeed only if the request was queued again with a working cancel routine; a
  // request lost on the way back would never end.
  KxCancelIo(file_, first.get());
  EXPECT_EQ(first->status, STATUS_CANCELLED);
}

TEST_F(IoctlTest, CleanupCancelsOnlyThatHandlesRequests) {
  Start();
  KxFile* other = Open();
  std::vector<UCHAR> a(8232), b(8232);
  ControlEvent event{};
  KxIo mine = ReadAudio(file_, a);
  KxIo my_event = ReadEvent(file_, event);
  KxIo theirs = ReadAudio(other, b);
  // The handle leaves the fixture's list before it is closed here, so the list never holds a
  // closed handle.
  files_.erase(std::find(files_.begin(), files_.end(), file_));
  KxCloseHandle(file_);
  file_ = nullptr;
  EXPECT_EQ(mine->status, STATUS_CANCELLED);
  EXPECT_EQ(my_event->status, STATUS_CANCELLED);
  EXPECT_FALSE(theirs->done());
  PushPcm(400);
  EXPECT_TRUE(theirs->done());
}

}  // namespace

namespace {

// The positions start 16 below 2^63, so the first 40-byte write carries the write position across
// the signed limit. The second brings the total to 80, 16 more than the ring holds. What remains
// is bytes 16 to 39 of the first write and all 40 of the second, so the reads return 40 and then
// 24 bytes, both starting at data[16].
TEST(PcmRing, PositionsStayExactAcrossTheirWrap) {
  KxResetMachine();
  PcmRing ring;
  ASSERT_EQ(PcmRingInit(&ring, 64), STATUS_SUCCESS);
  PcmRing odd;
  EXPECT_EQ(PcmRingInit(&odd, 48), STATUS_INVALID_PARAMETER);
  // Running counts just below the point where a signed 64-bit position would wrap.
  ring.ReadPos = ring.WritePos = static_cast<LONG64>(0x7FFFFFFFFFFFFFF0ull);
  UCHAR data[40], out[40];
  for (int i = 0; i < 40; ++i) data[i] = static_cast<UCHAR>(i + 1);
  EXPECT_EQ(PcmRingWrite(&ring, data, 40), 0u);
  EXPECT_EQ(PcmRingFill(&ring), 40u);
  EXPECT_EQ(PcmRingWrite(&ring, data, 40), 16u);  // 16 oldest bytes overwritten
  EXPECT_EQ(PcmRingFill(&ring), 64u);
  EXPECT_EQ(PcmRingRead(&ring, out, 40), 40u);
  EXPECT_EQ(out[0], data[16]);
  EXPECT_EQ(PcmRingRead(&ring, out, 40), 24u);
  EXPECT_EQ(std::memcmp(out, data + 16, 24), 0);
  EXPECT_EQ(PcmRingFill(&ring), 0u);
  PcmRingFree(&ring);
  // Zero allocations also shows that the refused 48-byte ring left no memory behind.
  EXPECT_EQ(KxPoolUsageForTag(kTag).allocations, 0u);
}

}  // namespace
