// The topology miniport: volume, mute and jack properties, the events they post, pushed
// volume and its control-change events, and teardown.
#include "support/driver_fixture.h"

namespace {

// Gives each test a loaded driver with one started device, its topology port and one open file.
// Property requests go in through the port as the audio system would send them, and their effect
// is read back through the port or as control events through the file.
class TopologyTest : public DriverTest {
 protected:
  void SetUp() override {
    // The base setup resets the machine, so it must run before the driver is loaded; the load in
    // turn creates the device that the next line looks up.
    DriverTest::SetUp();
    Load();
    topology_ = KxPortClassSubdevice(pdos_[0]->AttachedDevice, u"Topology");
    file_ = Open();
  }
  // The channel travels as the instance data of the request. Passing false for the last argument
  // sends none at all, whatever channel is named.
  NTSTATUS Property(ULONG node, ULONG id, ULONG verb, LONG channel, void* value, ULONG* size, bool instance = true) {
    return KxPortClassProperty(topology_, node, KSPROPSETID_Audio, id, verb, instance ? &channel : nullptr,
                               instance ? sizeof channel : 0, value, size);
  }
  NTSTATUS SetVolume(LONG channel, LONG level) {
    ULONG size = sizeof level;
    return Property(0, KSPROPERTY_AUDIO_VOLUMELEVEL, KSPROPERTY_TYPE_SET, channel, &level, &size);
  }
  LONG GetVolume(LONG channel) {
    // The start value 1 lies above the highest level, 0, so a get that writes nothing cannot pass
    // for a real level.
    LONG level = 1;
    ULONG size = sizeof level;
    EXPECT_EQ(Property(0, KSPROPERTY_AUDIO_VOLUMELEVEL, KSPROPERTY_TYPE_GET, channel, &level, &size), STATUS_SUCCESS);
    return level;
  }
  // The next event the program would receive, or none.
  std::optional<ControlEvent> NextEvent() {
    ControlEvent e{};
    KxIo read = ReadEvent(file_, e);
    // With no event queued the read stays pending. It has to be cancelled before returning,
    // because its output buffer is the local variable above.
    if (!read->done()) {
      KxCancelIo(file_, read.get());
      return std::nullopt;
    }
    return e;
  }
  IPort* topology_ = nullptr;
  KxFile* file_ = nullptr;
};

// The steps run in order on the same device, so each expected pair includes what earlier steps
// left. After step two the channels are -2000 and -3000; setting the left one to -4000 makes the
// right one the louder, and the event carries -3000.
TEST_F(TopologyTest, VolumeSetsPostTheLargerChannel) {
  struct Step {
    LONG channel, level;
    NTSTATUS status;
    LONG left, right;
    std::optional<LONG> event;
  };
  // Channel -1 sets both channels. Levels are clamped to -9600 through 0, so 120 becomes 0 and
  // -12000 becomes -9600, while an unknown channel changes nothing and posts no event.
  const Step steps[] = {
      {-1, -3000, STATUS_SUCCESS, -3000, -3000, -3000}, {0, -2000, STATUS_SUCCESS, -2000, -3000, -2000},
      {0, -4000, STATUS_SUCCESS, -4000, -3000, -3000},  {-1, 120, STATUS_SUCCESS, 0, 0, 0},
      {-1, -12000, STATUS_SUCCESS, -9600, -9600, -9600}, {1, -1234, STATUS_SUCCESS, -9600, -1234, -1234},
      {2, -100, STATUS_INVALID_PARAMETER, -9600, -1234, std::nullopt},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(::testing::Message() << s.channel << " " << s.level);
    EXPECT_EQ(SetVolume(s.channel, s.level), s.status);
    EXPECT_EQ(GetVolume(0), s.left);
    EXPECT_EQ(GetVolume(1), s.right);
    // Reading channel -1 gives the left channel, even where the right one is louder.
    EXPECT_EQ(GetVolume(-1), s.left);
    auto e = NextEvent();
    ASSERT_EQ(e.has_value(), s.event.has_value());
    if (e) {
      EXPECT_EQ(e->type, CORVANE_EVENT_VOLUME_CHANGED);
      EXPECT_EQ(static_cast<LONG>(e->value), *s.event);
    }
  }
  LONG level = 0;
  // A short buffer is treated differently by verb: a get answers with the 4 bytes needed, while a
  // set is refused as invalid.
  ULONG size = 2;
  EXPECT_EQ(Property(0, KSPROPERTY_AUDIO_VOLUMELEVEL, KSPROPERTY_TYPE_GET, 0, &level, &size), STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(size, 4u);
  size = 2;
  EXPECT_EQ(Property(0, KSPROPERTY_AUDIO_VOLUMELEVEL, KSPROPERTY_TYPE_SET, 0, &level, &size), STATUS_INVALID_PARAMETER);
  size = 4;
  EXPECT_EQ(Property(0, KSPROPERTY_AUDIO_VOLUMELEVEL, KSPROPERTY_TYPE_GET, 0, &level, &size, false), STATUS_INVALID_PARAMETER);
}

// The reply grows with the buffer: 4 bytes hold the access flags, 40 the description, and 88 add a
// 16-byte members header and two 16-byte ranges, one per channel.
TEST_F(TopologyTest, BasicSupportDescribesTheRanges) {
  struct Case {
    ULONG node, id, buffer;
    NTSTATUS status;
    ULONG size;
  };
  const Case cases[] = {{0, KSPROPERTY_AUDIO_VOLUMELEVEL, 2, STATUS_BUFFER_TOO_SMALL, 0},
                        {0, KSPROPERTY_AUDIO_VOLUMELEVEL, 4, STATUS_SUCCESS, 4},
                        {0, KSPROPERTY_AUDIO_VOLUMELEVEL, 40, STATUS_SUCCESS, 40},
                        {0, KSPROPERTY_AUDIO_VOLUMELEVEL, 88, STATUS_SUCCESS, 88},
                        {1, KSPROPERTY_AUDIO_MUTE, 88, STATUS_SUCCESS, 88}};
  for (const auto& c : cases) {
    // The bytes are read through structure pointers below, which needs suitable alignment.
    alignas(8) UCHAR value[88] = {};
    ULONG size = c.buffer;
    EXPECT_EQ(Property(c.node, c.id, KSPROPERTY_TYPE_BASICSUPPORT, 0, value, &size), c.status);
    EXPECT_EQ(size, c.size);
    if (c.size == 4) {
      // 0x203 combines basic support (0x200), set (2) and get (1).
      EXPECT_EQ(*reinterpret_cast<ULONG*>(value), 0x203u);
    }
    if (c.size < 40) continue;
    auto* d = reinterpret_cast<KSPROPERTY_DESCRIPTION*>(value);
    EXPECT_EQ(d->AccessFlags, 0x203u);
    // The full size is reported even when the buffer takes just the 40-byte description, so a
    // caller learns how much to ask for next.
    EXPECT_EQ(d->DescriptionSize, 88u);
    EXPECT_EQ(d->MembersListCount, 1u);
    EXPECT_EQ(d->PropTypeSet.Id, c.node == 0 ? VT_I4 : VT_BOOL);
    if (c.size < 88) continue;
    auto* members = reinterpret_cast<KSPROPERTY_MEMBERSHEADER*>(d + 1);
    EXPECT_EQ(members->MembersFlags, KSPROPERTY_MEMBER_STEPPEDRANGES);
    EXPECT_EQ(members->MembersCount, 2u);
    EXPECT_EQ(members->Flags, KSPROPERTY_MEMBER_FLAG_BASICSUPPORT_MULTICHANNEL);
    auto* range = reinterpret_cast<KSPROPERTY_STEPPING_LONG*>(members + 1);
    // The second range is checked because it proves that both channels are described and that the
    // stride between ranges is right.
    EXPECT_EQ(range[1].SteppingDelta, c.node == 0 ? 50u : 1u);
    EXPECT_EQ(range[1].SignedMinimum, c.node == 0 ? -9600 : 0);
    EXPECT_EQ(range[1].SignedMaximum, c.node == 0 ? 0 : 1);
  }
}

TEST_F(TopologyTest, MuteIsOneFlagForBothChannels) {
  // The set names channel 0 and uses 5 to show that a nonzero value is stored as 1, both in the
  // event and in the later get.
  ULONG value = 5, size = 4;
  EXPECT_EQ(Property(1, KSPROPERTY_AUDIO_MUTE, KSPROPERTY_TYPE_SET, 0, &value, &size), STATUS_SUCCESS);
  auto e = NextEvent();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->type, CORVANE_EVENT_MUTE_CHANGED);
  EXPECT_EQ(e->value, 1u);
  value = 9;
  size = 4;
  // This get sends no channel, which mute accepts although volume refuses it.
  EXPECT_EQ(Property(1, KSPROPERTY_AUDIO_MUTE, KSPROPERTY_TYPE_GET, 1, &value, &size, false), STATUS_SUCCESS);
  EXPECT_EQ(value, 1u);
  EXPECT_EQ(Property(1, KSPROPERTY_AUDIO_MUTE, KSPROPERTY_TYPE_SET, 3, &value, &size), STATUS_INVALID_PARAMETER);
  // The refused set posted nothing, and the first set had posted a single event.
  EXPECT_FALSE(NextEvent());
}

// Pin 1 has a jack, pin 0 is valid but has none, and pin 2 does not exist, hence the two different
// errors.
TEST_F(TopologyTest, JackDescription) {
  auto jack = [&](ULONG pin, ULONG id, ULONG verb, void* value, ULONG* size) {
    return KxPortClassProperty(topology_, PCFILTER_NODE, KSPROPSETID_Jack, id, verb, &pin, sizeof pin, value, size);
  };
  alignas(8) UCHAR value[64] = {};
  ULONG size = sizeof value;
  EXPECT_EQ(jack(0, KSPROPERTY_JACK_DESCRIPTION, KSPROPERTY_TYPE_GET, value, &size), STATUS_NOT_FOUND);
  EXPECT_EQ(jack(2, KSPROPERTY_JACK_DESCRIPTION, KSPROPERTY_TYPE_GET, value, &size), STATUS_INVALID_PARAMETER);
  // A size of zero asks for the length: 8 bytes of list header plus 28 of description make 36. A
  // nonzero size that is too small, such as 20, gets another status.
  size = 0;
  EXPECT_EQ(jack(1, KSPROPERTY_JACK_DESCRIPTION, KSPROPERTY_TYPE_GET, value, &size), STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(size, 36u);
  size = 20;
  EXPECT_EQ(jack(1, KSPROPERTY_JACK_DESCRIPTION, KSPROPERTY_TYPE_GET, value, &size), STATUS_BUFFER_TOO_SMALL);
  size = sizeof value;
  ASSERT_EQ(jack(1, KSPROPERTY_JACK_DESCRIPTION, KSPROPERTY_TYPE_GET, value, &size), STATUS_SUCCESS);
  EXPECT_EQ(size, 36u);
  auto* item = reinterpret_cast<KSMULTIPLE_ITEM*>(value);
  EXPECT_EQ(item->Size, 36u);
  EXPECT_EQ(item->Count, 1u);
  auto* d = reinterpret_cast<KSJACK_DESCRIPTION*>(item + 1);
  // The mapping 3 is front left (1) plus front right (2).
  EXPECT_EQ(d->ChannelMapping, 3u);
  EXPECT_EQ(d->Color, 0x00B3C98Cu);
  EXPECT_EQ(d->GeoLocation, 2u);
  EXPECT_EQ(d->PortConnection, 1u);
  EXPECT_EQ(d->IsConnected, 1);
  size = sizeof value;
  ASSERT_EQ(jack(1, KSPROPERTY_JACK_DESCRIPTION2, KSPROPERTY_TYPE_GET, value, &size), STATUS_SUCCESS);
  // The second description is 8 bytes long, again behind the 8-byte list header.
  EXPECT_EQ(size, 16u);
  // The sizes 39 and 40 test both sides of the limit, the size of the description structure.
  size = 39;
  EXPECT_EQ(jack(1, KSPROPERTY_JACK_DESCRIPTION, KSPROPERTY_TYPE_BASICSUPPORT, value, &size), STATUS_BUFFER_TOO_SMALL);
  size = 40;
  EXPECT_EQ(jack(1, KSPROPERTY_JACK_DESCRIPTION, KSPROPERTY_TYPE_BASICSUPPORT, value, &size), STATUS_SUCCESS);
  // Without the set bit, 0x201 marks the jack property as read-only.
  EXPECT_EQ(reinterpret_cast<KSPROPERTY_DESCRIPTION*>(value)->AccessFlags, 0x201u);
}

// A pushed volume reaches both channels and raises one port event per node, volume first and then
// mute, even though the mute state did not change. No control event is queued, so the program does
// not hear its own push back as a change.
TEST_F(TopologyTest, PushAnnouncesControlChangeOnly) {
  std::vector<KxPortEvent> events;
  KxSetPortEventObserver([&](const KxPortEvent& e) { events.push_back(e); });
  EXPECT_EQ(Push(file_, -4800, 0), STATUS_SUCCESS);
  EXPECT_EQ(GetVolume(0), -4800);
  EXPECT_EQ(GetVolume(1), -4800);
  ASSERT_EQ(events.size(), 2u);
  for (ULONG node : {0u, 1u}) {
    EXPECT_EQ(events[node].set, KSEVENTSETID_AudioControlChange);
    EXPECT_EQ(events[node].id, KSEVENT_CONTROL_CHANGE);
    EXPECT_FALSE(events[node].pin_event);
    // All bits set stands for no pin, matching the false pin flag above.
    EXPECT_EQ(events[node].pin_id, 0xFFFFFFFFu);
    EXPECT_TRUE(events[node].node_event);
    EXPECT_EQ(events[node].node_id, node);
  }
  EXPECT_FALSE(NextEvent());
  // The observer refers to the local vector, so it must be removed before the test returns and
  // teardown removes the device.
  KxSetPortEventObserver({});
}

TEST_F(TopologyTest, PushAfterTheMiniportIsGoneFailsCleanly) {
  // The topology miniport goes with its device; a push then reaches nothing freed.
  IoctlCtx* ctx = Ctx();
  // The context and the open file outlast the device; removal clears the context's topology
  // pointer, and the push is then refused as not ready.
  KxRemoveDevice(pdos_[0]);
  EXPECT_EQ(ctx->Topology, nullptr);
  EXPECT_EQ(Push(file_, -100, 0), STATUS_DEVICE_NOT_READY);
}

TEST_F(TopologyTest, UnknownPropertiesAndVerbs) {
  LONG value = 0;
  ULONG size = 4;
  // Node 0 is the volume node, so the mute property is not found there although the property
  // itself exists.
  EXPECT_EQ(Property(0, KSPROPERTY_AUDIO_MUTE, KSPROPERTY_TYPE_GET, 0, &value, &size), STATUS_NOT_FOUND);
  IMiniport* miniport = KxPortMiniport(topology_);
  // The start value 7 shows that the call really sets the length to zero.
  ULONG length = 7;
  EXPECT_EQ(miniport->DataRangeIntersection(0, nullptr, nullptr, 0, nullptr, &length), STATUS_NOT_IMPLEMENTED);
  EXPECT_EQ(length, 0u);
  PPCFILTER_DESCRIPTOR d = nullptr;
  ASSERT_EQ(miniport->GetDescription(&d), STATUS_SUCCESS);
  // Nodes 0 and 1 are the volume and mute nodes used above, and node 2 is the converter. Three
  // nodes in a row between two pins take four connections.
  EXPECT_EQ(d->NodeCount, 3u);
  EXPECT_EQ(d->ConnectionCount, 4u);
  EXPECT_EQ(*d->Nodes[2].Type, KSNODETYPE_DAC);
  EXPECT_EQ(*d->Pins[1].KsPinDescriptor.Category, KSNODETYPE_SPEAKER);
}

}  // namespace
