// The WaveRT render miniport and its stream: one wire format (44100 Hz, 16-bit PCM, one or
// two channels), a cyclic buffer the application renders into, and a virtual clock: a
// 2 ms timer advances the play position from the performance counter and hands each
// newly played stretch, widened to stereo, to the device's IoctlCtx.
#pragma once

#include "corvane.h"

constexpr ULONG CORVANE_FRAMES_PER_SECOND = 44100;
constexpr ULONG CORVANE_DEFAULT_FORMAT_BYTES = KSDATAFORMAT_WAVEFORMATEXTENSIBLE_SIZE;  // 104

// The channel count of a supported format, or 0.
ULONG IsSupportedFormat(const KSDATAFORMAT* Format, ULONG Length);
// The 104-byte default format (KSDATAFORMAT + WAVEFORMATEXTENSIBLE) over a zeroed destination.
void BuildDefaultFormat(KSDATAFORMAT* Destination, ULONG Channels);
// Finds the signal-processing mode in a KSMULTIPLE_ITEM attribute list.
NTSTATUS FindSignalProcessingMode(const void* List, ULONG Length, GUID* Mode);
// frames = elapsed * 44100 / frequency, exact and without overflow for any frequency.
ULONG64 FramesForTicks(ULONG64 Elapsed, ULONG64 Frequency);
