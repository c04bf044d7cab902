// The control protocol between the driver `Corvane` and the program `corvane`: the four
// I/O-control codes and the fixed-layout records they carry.
//
// This header is the one definition of the wire. It is plain C++ with fixed-width types
// and no dependency beyond <stddef.h> and <stdint.h>, so the driver, the driver host and
// the program include it alike, and it compiles unchanged under the Windows x64 ABI.
// All records are little-endian and packed; the static_asserts pin every size and offset.
#ifndef CORVANE_CONTROL_PROTOCOL_H
#define CORVANE_CONTROL_PROTOCOL_H

#include <stddef.h>
#include <stdint.h>

// CTL_CODE(device type, function, method, access) = type << 16 | access << 14 |
// function << 2 | method. Device type FILE_DEVICE_UNKNOWN (0x22) for all four.
#define CORVANE_CTL_CODE(function, method, access) \
  ((0x22u << 16) | ((uint32_t)(access) << 14) | ((uint32_t)(function) << 2) | (uint32_t)(method))

#define CORVANE_METHOD_BUFFERED 0u
#define CORVANE_METHOD_OUT_DIRECT 2u
#define CORVANE_FILE_READ_ACCESS 1u
#define CORVANE_FILE_WRITE_ACCESS 2u

// Output: an AudioPacketHeader followed by PCM; at least 44 bytes.
#define IOCTL_CORVANE_GET_AUDIO_PACKET \
  CORVANE_CTL_CODE(0x801, CORVANE_METHOD_OUT_DIRECT, CORVANE_FILE_READ_ACCESS)
// Output: one ControlEvent; at least 24 bytes.
#define IOCTL_CORVANE_GET_CONTROL_EVENT \
  CORVANE_CTL_CODE(0x802, CORVANE_METHOD_BUFFERED, CORVANE_FILE_READ_ACCESS)
// Input: one PushVolumeRequest; at least 8 bytes. No output.
#define IOCTL_CORVANE_PUSH_VOLUME \
  CORVANE_CTL_CODE(0x803, CORVANE_METHOD_BUFFERED, CORVANE_FILE_WRITE_ACCESS)
// Output: one VersionInfo; at least 8 bytes.
#define IOCTL_CORVANE_GET_VERSION \
  CORVANE_CTL_CODE(0x804, CORVANE_METHOD_BUFFERED, CORVANE_FILE_READ_ACCESS)

static_assert(IOCTL_CORVANE_GET_AUDIO_PACKET == 0x226006u, "audio packet code");
static_assert(IOCTL_CORVANE_GET_CONTROL_EVENT == 0x226008u, "control event code");
static_assert(IOCTL_CORVANE_PUSH_VOLUME == 0x22A00Cu, "push volume code");
static_assert(IOCTL_CORVANE_GET_VERSION == 0x226010u, "version code");

#define CORVANE_PROTOCOL_VERSION 1u
#define CORVANE_DRIVER_BUILD 8u

// Stream format of every audio reply: 44100 Hz, 16 bits, 2 channels, interleaved
// little-endian samples, left then right.
#define CORVANE_SAMPLE_RATE 44100u
#define CORVANE_AUDIO_HEADER_BYTES 40u
// A reply carries at most 8192 PCM bytes, so 8232 bytes of output always suffice.
#define CORVANE_MAX_AUDIO_DATA_BYTES 8192u
#define CORVANE_MIN_AUDIO_OUTPUT_BYTES 44u

// Volume levels are millibels (hundredths of a decibel), -9600 (silence) to 0 (full).
#define CORVANE_VOLUME_MIN_MB (-9600)
#define CORVANE_VOLUME_MAX_MB 0

#pragma pack(push, 1)

typedef struct AudioPacketHeader {
  uint32_t sample_rate;         // always 44100
  uint16_t bits_per_sample;     // always 16
  uint16_t channels;            // always 2
  uint32_t frame_count;         // data_bytes / 4
  uint32_t data_bytes;          // PCM bytes after the header: a multiple of 4, 4..8192
  uint32_t flags;               // bit 0: first reply since the stream started
  uint32_t reserved;            // not written by the driver; readers ignore it
  int64_t qpc;                  // performance counter when the reply was made
  uint64_t frames_since_start;  // stereo frames the stream put into the ring since it started
} AudioPacketHeader;

#define CORVANE_PACKET_FLAG_FIRST 1u

// ControlEvent.type
#define CORVANE_EVENT_VOLUME_CHANGED 1u  // value: i32 millibels, the larger channel level
#define CORVANE_EVENT_MUTE_CHANGED 2u    // value: 1 muted, 0 not
#define CORVANE_EVENT_STREAM_START 3u
#define CORVANE_EVENT_STREAM_STOP 4u
#define CORVANE_EVENT_FORMAT_CHANGE 5u   // value: rate; bits at 12, channels at 14 (never posted)

typedef struct ControlEvent {
  uint32_t type;
  uint32_t reserved0;
  uint32_t value;             // u32 or i32 by type
  uint16_t bits_per_sample;   // FormatChange only, else 0
  uint16_t channels;          // FormatChange only, else 0
  uint64_t reserved1;
} ControlEvent;

typedef struct VersionInfo {
  uint32_t protocol;  // 1
  uint32_t build;     // 8
} VersionInfo;

typedef struct PushVolumeRequest {
  int32_t level;   // millibels; the driver clamps it to -9600..0
  uint32_t mute;   // 0 not muted, anything else muted
} PushVolumeRequest;

#pragma pack(pop)

static_assert(sizeof(AudioPacketHeader) == 40, "AudioPacketHeader size");
static_assert(offsetof(AudioPacketHeader, sample_rate) == 0, "sample_rate");
static_assert(offsetof(AudioPacketHeader, bits_per_sample) == 4, "bits_per_sample");
static_assert(offsetof(AudioPacketHeader, channels) == 6, "channels");
static_assert(offsetof(AudioPacketHeader, frame_count) == 8, "frame_count");
static_assert(offsetof(AudioPacketHeader, data_bytes) == 12, "data_bytes");
static_assert(offsetof(AudioPacketHeader, flags) == 16, "flags");
static_assert(offsetof(AudioPacketHeader, reserved) == 20, "reserved");
static_assert(offsetof(AudioPacketHeader, qpc) == 24, "qpc");
static_assert(offsetof(AudioPacketHeader, frames_since_start) == 32, "frames_since_start");

static_assert(sizeof(ControlEvent) == 24, "ControlEvent size");
static_assert(offsetof(ControlEvent, type) == 0, "type");
static_assert(offsetof(ControlEvent, reserved0) == 4, "reserved0");
static_assert(offsetof(ControlEvent, value) == 8, "value");
static_assert(offsetof(ControlEvent, bits_per_sample) == 12, "bits_per_sample");
static_assert(offsetof(ControlEvent, channels) == 14, "channels");
static_assert(offsetof(ControlEvent, reserved1) == 16, "reserved1");

static_assert(sizeof(VersionInfo) == 8, "VersionInfo size");
static_assert(offsetof(VersionInfo, protocol) == 0, "protocol");
static_assert(offsetof(VersionInfo, build) == 4, "build");

static_assert(sizeof(PushVolumeRequest) == 8, "PushVolumeRequest size");
static_assert(offsetof(PushVolumeRequest, level) == 0, "level");
static_assert(offsetof(PushVolumeRequest, mute) == 4, "mute");

static_assert(CORVANE_AUDIO_HEADER_BYTES == sizeof(AudioPacketHeader), "header bytes");

#endif  // CORVANE_CONTROL_PROTOCOL_H
