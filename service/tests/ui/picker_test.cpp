// The speaker listing of --list-speakers: renderers first, then the other rows (AirPlay
// receivers), numbered on.
#include "ui/picker.hpp"

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(Picker, ListingNumbersRenderersThenReceivers) {
  EXPECT_EQ(picker::format_speakers({}, {}), "(no speakers discovered yet)\n");
  Renderer renderer;
  renderer.friendly_name = "Lab Renderer";
  renderer.ip = boost::asio::ip::make_address("10.77.0.31");
  SpeakerEntry receiver{"airplay:AA", "Lab AirPlay 1 (AirPlay)", "10.77.0.21", std::nullopt, false};
  EXPECT_EQ(picker::format_speakers({renderer}, {receiver}),
            "\nDiscovered speakers:\n  [1]  Lab Renderer  (10.77.0.31)\n  [2]  Lab AirPlay 1 (AirPlay)  (10.77.0.21)\n\n");
  EXPECT_EQ(picker::format_speakers({}, {receiver}),
            "\nDiscovered speakers:\n  [1]  Lab AirPlay 1 (AirPlay)  (10.77.0.21)\n\n");
  EXPECT_EQ(picker::format_speakers({renderer}), "\nDiscovered speakers:\n  [1]  Lab Renderer  (10.77.0.31)\n\n");
}

}  // namespace
}  // namespace corvane
