/*
 * Pins a control code and the 40-byte header that Drain skips.
 */
#include <gtest/gtest.h>

#include "corvane/driver_transport.h"

TEST(Wire, CodesAndSizes) {
  EXPECT_EQ(IOCTL_CORVANE_GET_AUDIO_PACKET, 0x226006u);
  EXPECT_EQ(sizeof(AudioPacketHeader), 40u);
}
