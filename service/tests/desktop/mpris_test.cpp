// The MPRIS reader on a private session bus, against Debian's mpv with its MPRIS plugin
// and scripted players: which player counts, what is read of it, the wrong types and long
// texts players send in the wild, and a bus that goes away.
#include "desktop/mpris.hpp"

#include <stdlib.h>

#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "support/mpris_players.hpp"

namespace corvane::desktop {
namespace {

using namespace std::chrono_literals;

// Reads until `wanted` says yes (players need a moment to own their names), 10 s at most.
template <class Wanted>
std::optional<NowPlaying> read_until(MprisReader& reader, Wanted wanted) {
  std::optional<NowPlaying> playing;
  for (int i = 0; i < 100; ++i) {
    playing = reader.read();
    if (wanted(playing)) break;
    std::this_thread::sleep_for(100ms);
  }
  return playing;
}

std::optional<NowPlaying> read_title(MprisReader& reader, const std::string& title) {
  return read_until(reader, [&](const auto& p) { return p && p->title == title; });
}

std::string song(const std::string& title, const std::string& status_note = "") {
  return fmt::format(R"({{"xesam:title":["s","{}{}"],"xesam:artist":["as",["Fake Artist"]],"xesam:album":["s","Fake Album"]}})",
                     title, status_note);
}

TEST(MprisReader, ReadsARealPlayerPlayingAndPaused) {
  test::SessionBus bus;
  MprisReader reader(bus.address());
  EXPECT_EQ(reader.read(), std::nullopt);  // no player yet

  test::MpvPlayer mpv(bus, "Song One", "Artist A", "Album X");
  const NowPlaying expected{"Song One", "Artist A", "Album X"};
  EXPECT_EQ(read_title(reader, "Song One"), expected);

  ASSERT_TRUE(mpv.pause());
  // A paused player is still the current one.
  EXPECT_EQ(reader.read(), expected);

  // Another player that plays wins over the paused one, though mpv's name comes first.
  test::FakeMprisPlayer other(bus, "zzz", "Playing", song("Fake Song"));
  EXPECT_EQ(read_title(reader, "Fake Song"), (NowPlaying{"Fake Song", "Fake Artist", "Fake Album"}));

  // Once mpv plays again, it is the first player by name that plays.
  ASSERT_TRUE(mpv.play());
  EXPECT_EQ(read_title(reader, "Song One"), expected);

  // playerctld, when it runs, is the one followed, whatever it says of itself.
  test::FakeMprisPlayer playerctld(bus, "playerctld", "Stopped", song("Followed"));
  EXPECT_EQ(read_title(reader, "Followed")->title, "Followed");
}

TEST(MprisReader, FirstByNameAmongEquals) {
  test::SessionBus bus;
  MprisReader reader(bus.address());
  test::FakeMprisPlayer stopped(bus, "aaa", "Stopped", song("Stopped"));
  test::FakeMprisPlayer paused_b(bus, "bbb", "Paused", song("Paused B"));
  test::FakeMprisPlayer paused_c(bus, "ccc", "Paused", song("Paused C"));
  EXPECT_EQ(read_title(reader, "Paused B")->title, "Paused B");
  test::FakeMprisPlayer playing_e(bus, "eee", "Playing", song("Playing E"));
  test::FakeMprisPlayer playing_d(bus, "ddd", "Playing", song("Playing D"));
  EXPECT_EQ(read_title(reader, "Playing D")->title, "Playing D");
}

TEST(MprisReader, WrongTypesCountAsEmptyAndLongTextsAreCut) {
  struct Case {
    const char* what;
    std::string metadata;
    std::optional<NowPlaying> expected;
  };
  const std::string e_acute = "\xc3\xa9";
  std::string long_title;
  for (int i = 0; i < 1000; ++i) long_title += e_acute;  // 2000 bytes
  const std::string note = "\xf0\x9f\x8e\xb5";             // four bytes
  const std::string album = std::string(1022, 'x') + note;  // 1026 bytes; the note does not fit
  const Case cases[] = {
      {"every field of another type",
       R"({"xesam:title":["i",5],"xesam:artist":["s","One Artist"],"xesam:album":["as",["Album"]]})", std::nullopt},
      {"one field of another type",
       R"({"xesam:title":["s","Title"],"xesam:artist":["s","One Artist"],"xesam:album":["s","Album"]})",
       NowPlaying{"Title", "", "Album"}},
      {"artists joined", R"({"xesam:title":["s","T"],"xesam:artist":["as",["A","B","C"]]})",
       NowPlaying{"T", "A, B, C", ""}},
      {"all empty", R"({"xesam:title":["s",""],"xesam:artist":["as",[]],"xesam:album":["s",""]})", std::nullopt},
      {"no metadata", "{}", std::nullopt},
      {"metadata that is no dictionary", "not-a-dict", std::nullopt},
      {"long texts",
       fmt::format(R"({{"xesam:title":["s","{}"],"xesam:artist":["as",["{}","{}"]],"xesam:album":["s","{}"]}})",
                   long_title, std::string(600, 'a'), std::string(600, 'b'), album),
       NowPlaying{long_title.substr(0, 1024), std::string(600, 'a') + ", " + std::string(422, 'b'),
                  std::string(1022, 'x')}},
  };
  test::SessionBus bus;
  MprisReader reader(bus.address());
  for (const auto& c : cases) {
    test::FakeMprisPlayer player(bus, "fake", "Playing", c.metadata);
    // The player owns its name once it said ready; one read is enough.
    EXPECT_EQ(reader.read(), c.expected) << c.what;
  }
}

TEST(MprisReader, EachCallIsBoundedAndAHangingPlayerIsPassedOver) {
  test::SessionBus bus;
  MprisReader reader(bus.address());
  test::FakeMprisPlayer hanging(bus, "aaa", "Playing", song("Hanging"), 5);
  test::FakeMprisPlayer playing(bus, "bbb", "Playing", song("Answering"));
  const auto start = std::chrono::steady_clock::now();
  const auto playing_now = reader.read();
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(playing_now);
  EXPECT_EQ(playing_now->title, "Answering");
  // One bounded status call on the hanging player, not the library's default of 25 s.
  EXPECT_LT(took, 4s);
}

TEST(MprisReader, NoBusIsNothingAndABusThatComesBackIsFoundAgain) {
  // The program's way: the session bus the environment names, here one that is not there.
  const char* saved = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const std::optional<std::string> previous = saved ? std::optional<std::string>(saved) : std::nullopt;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/corvane-bus", 1);
  MprisReader nowhere;
  EXPECT_EQ(nowhere.read(), std::nullopt);
  EXPECT_EQ(nowhere.read(), std::nullopt);
  if (previous) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", previous->c_str(), 1);
  } else {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }

  test::SessionBus bus;
  MprisReader reader(bus.address());
  {
    test::FakeMprisPlayer player(bus, "fake", "Playing", song("Before"));
    EXPECT_EQ(reader.read()->title, "Before");
  }
  bus.stop();
  EXPECT_EQ(reader.read(), std::nullopt);
  bus.restart();
  test::FakeMprisPlayer player(bus, "fake", "Playing", song("After"));
  const auto after = reader.read();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->title, "After");
}

}  // namespace
}  // namespace corvane::desktop
