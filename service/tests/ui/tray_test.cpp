// The tray icon on a session bus of the test's own, as a panel meets it: a stand-in
// StatusNotifierWatcher registers it (reading its properties before it answers), and the
// test plays the host that reads the item and its menu and clicks. The controller is the
// real one, with a speaker selected on a fake renderer on loopback.
#include "ui/tray.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include <fmt/format.h>
#include <sdbus-c++/sdbus-c++.h>

#include "app/app.hpp"
#include "desktop/dbus_menu.hpp"
#include "ui/status_mark.hpp"
#include "upnp/ssdp.hpp"
#include "support/eventually.hpp"
#include "support/fake_sonos.hpp"
#include "support/log_capture.hpp"
#include "support/fake_sni_watcher.hpp"
#include "support/session_bus.hpp"
#include "support/private_env.hpp"
#include "support/loopback_app.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using test::eventually;

// Checks the tray by talking to it over D-Bus, so what is compared is what a panel would receive.
// A test starts the watcher, builds the tray, and opens a Host on the item name from the
// registration. It then changes the App's state, calls refresh to have the tray publish it, and
// polls the Host, because the tray answers on a thread of its own. Clicks go the other way, from
// the Host through the tray to the App or to the fixture's counters. The watcher has to run before
// the tray is built, or there is no registration to wait for.
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";

// One menu entry as a host reads it from GetLayout, defaults filled in.
struct HostEntry {
  std::int32_t id = 0;
  std::string type = "standard";
  std::string label;
  bool enabled = true;
  std::string toggle_type;
  // Stays -1 for an entry that sends no toggle state; 0 is unchecked and 1 checked.
  std::int32_t toggle_state = -1;
};

// The host's side: a connection of its own to the item.
class Host {
 public:
  // Finds the session bus through the process environment, so the fixture must have switched to
  // its own bus before a Host is made.
  explicit Host(const std::string& item)
      : connection_(sdbus::createSessionBusConnection()),
        item_(sdbus::createProxy(*connection_, item, "/StatusNotifierItem")),
        menu_(sdbus::createProxy(*connection_, item, "/MenuBar")) {}

  // Reads the whole menu afresh on each call, which is what lets the tests poll it. Only the
  // root's direct children are returned; entries nested deeper would be left out.
  std::vector<HostEntry> layout() {
    std::uint32_t revision = 0;
    desktop::MenuLayout root;
    // Parent 0 is the root, depth -1 asks for the full tree, and the empty list of names asks for
    // all properties. The reply carries a revision before the tree, so it has to be read even
    // though it is not used.
    menu_->callMethod("GetLayout")
        .onInterface(kMenuInterface)
        .withArguments(std::int32_t{0}, std::int32_t{-1}, std::vector<std::string>{})
        .storeResultsTo(revision, root);
    std::vector<HostEntry> out;
    for (const sdbus::Variant& child : root.get<2>()) {
      // Children travel wrapped in variants; each unwraps to the same structure as the root: id,
      // properties, children.
      const auto node = child.get<desktop::MenuLayout>();
      HostEntry entry;
      entry.id = node.get<0>();
      for (const auto& [name, value] : node.get<1>()) {
        // A property that is not sent keeps the default of HostEntry, and names not listed here
        // are ignored.
        if (name == "type") entry.type = value.get<std::string>();
        if (name == "label") entry.label = value.get<std::string>();
        if (name == "enabled") entry.enabled = value.get<bool>();
        if (name == "toggle-type") entry.toggle_type = value.get<std::string>();
        if (name == "toggle-state") entry.toggle_state = value.get<std::int32_t>();
      }
      out.push_back(entry);
    }
    return out;
  }
  // An id that is not in the menu gives a default entry: id 0, no label, enabled.
  HostEntry entry(std::int32_t id) {
    for (const HostEntry& e : layout()) {
      if (e.id == id) return e;
    }
    return {};
  }
  template <class T>
  T item_property(const std::string& name) {
    // T has to match the property's D-Bus type, otherwise the conversion throws.
    return item_->getProperty(name).onInterface(kItemInterface).get<T>();
  }
  // The opaque pixels' colours of the icon's upper-right and lower-left quarters: the arcs
  // and the laptop.
  std::pair<std::set<std::uint32_t>, std::set<std::uint32_t>> icon_colours() {
    using Pixmaps = std::vector<sdbus::Struct<std::int32_t, std::int32_t, std::vector<std::uint8_t>>>;
    const auto pixmaps = item_property<Pixmaps>("IconPixmap");
    std::set<std::uint32_t> arcs;
    std::set<std::uint32_t> laptop;
    // With no pixmap or several, both sets come back empty and a comparison with a colour fails.
    if (pixmaps.size() != 1) return {};
    const int width = pixmaps.front().get<0>();
    const int height = pixmaps.front().get<1>();
    const std::vector<std::uint8_t>& argb = pixmaps.front().get<2>();
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        // Four bytes a pixel in the order alpha, red, green, blue, rows without padding. In an
        // icon 22 wide, the pixel at x 3, y 2 starts at byte (2 * 22 + 3) * 4 = 188.
        const std::uint8_t* p = &argb[static_cast<std::size_t>((y * width + x) * 4)];
        // Pixels that are partly or fully transparent are skipped, so that the sets hold only
        // colours drawn at full opacity.
        if (p[0] != 255) continue;
        const std::uint32_t rgb = (p[1] << 16) | (p[2] << 8) | p[3];
        // Halves are rounded down: at a width of 5, columns 0 and 1 are left and 2 to 4 right. The
        // other two quarters are not looked at.
        if (x >= width / 2 && y < height / 2) arcs.insert(rgb);
        if (x < width / 2 && y >= height / 2) laptop.insert(rgb);
      }
    }
    return {arcs, laptop};
  }
  void click(std::int32_t id) {
    // The arguments are the entry, the kind of event, its data (unused, so a plain 0) and a
    // timestamp. The call waits for the method's reply, so tests poll for the effect of the click
    // instead of assuming it.
    menu_->callMethod("Event")
        .onInterface(kMenuInterface)
        .withArguments(id, std::string("clicked"), sdbus::Variant(std::int32_t{0}), std::uint32_t{0});
  }
  // The two numbers are the pointer's screen position, which the protocol requires.
  void activate() { item_->callMethod("Activate").onInterface(kItemInterface).withArguments(10, 10); }
  void context_menu() { item_->callMethod("ContextMenu").onInterface(kItemInterface).withArguments(10, 10); }

 private:
  // Declared before the proxies because they are built on it; destruction runs in reverse, so they
  // go first.
  std::unique_ptr<sdbus::IConnection> connection_;
  std::unique_ptr<sdbus::IProxy> item_;
  std::unique_ptr<sdbus::IProxy> menu_;
};

// Packs a colour the way icon_colours does, so that the two compare directly: 0x12, 0x34, 0x56
// becomes 0x123456.
std::uint32_t rgb(MarkColour c) { return (c.r << 16) | (c.g << 8) | c.b; }

// Owns the bus, the App and the tray of one test. The tray's callbacks point back into the
// fixture, so the tray must be gone before the counters are.
class TrayBus : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(bus_.running());
    // Comes before anything connects, so that the tray and the Host meet on this bus.
    bus_.use();
    AppConfig config = corvane::test::loopback_app_config();
    app_ = App::create(config, renderers_);
    // The port has to agree with the page address that MenuClicksRunTheirActions expects.
    app_->set_http_port(48123);
  }
  void TearDown() override {
    // Assigning a failure destroys the handle, so no callback reaches the fixture while the
    // session stops are awaited. The App may be null here, because TearDown also runs after a
    // failed SetUp.
    tray_ = fail("dropped");
    if (app_) app_->wait_for_session_stops(10s);
  }

  void start_watcher() {
    // A second call replaces the earlier watcher with a new one, whose registrations count from 1
    // again.
    watcher_.emplace(bus_);
    ASSERT_TRUE(watcher_->ready());
  }

  tray::Controller controller() { return tray::controller_for(app_); }
  // The callbacks can run on the tray's own thread, which is why they touch atomics, and the list
  // of pages only under its mutex.
  tray::WindowLink window() {
    tray::WindowLink w;
    w.show_window = [this] { ++shows_; };
    w.request_repaint = [this] { ++repaints_; };
    w.quit = [this] { ++quits_; };
    // Arrivals and departures are counted apart, so that a test can tell a comeback from a first
    // registration.
    w.tray_present = [this](bool present) { present ? ++presence_on_ : ++presence_off_; };
    w.open_web_page = [this](const desktop::WebPage& page) -> Result<void> {
      // Records the address in place of opening a browser.
      std::lock_guard lock(mutex_);
      opened_.push_back(desktop::web_page_address(page));
      return {};
    };
    return w;
  }
  // Builds the tray and waits for the watcher's registration; the item's name.
  std::string build_tray() {
    // Uses build and not start because build returns the reason of a failure, while start logs it
    // and returns null.
    tray_ = tray::build(controller(), window());
    EXPECT_TRUE(tray_) << tray_.error().chain();
    if (!tray_) return "";
    const auto line = watcher_->registration(1, 5s);
    // EXPECT and not ASSERT, since an ASSERT cannot be used in a function that returns a value. A
    // failure ends in an empty name.
    EXPECT_TRUE(line);
    return line ? test::registration_field(*line, "registered ") : "";
  }
  // A speaker on a fake renderer, selected through the controller.
  void select_speaker() {
    player_.emplace("127.0.0.21", "SINGLE_1", "Den", std::make_shared<const std::string>(""));
    // The description is fetched from the running fake, then put in the renderer list, and only
    // then selected by its id: select is given no more than the id.
    auto renderer = ssdp::fetch_description(player_->location());
    ASSERT_TRUE(renderer) << renderer.error().chain();
    speaker_name_ = renderer->display_name();
    renderers_->replace({*renderer});
    auto selected = app_->select(player_->udn(), false);
    ASSERT_TRUE(selected) << selected.error();
  }
  // Needs a tray that was built: the first star opens the Result, the second the handle.
  void refresh() { tray::refresh(**tray_); }

  test::PrivateEnv env_;
  test::LogCapture log_;
  test::SessionBus bus_;
  // Optional, so that a test can do without a watcher or start one late and again.
  std::optional<test::FakeWatcher> watcher_;
  std::shared_ptr<RendererList> renderers_ = std::make_shared<RendererList>();
  std::optional<testing::FakeSonosPlayer> player_;
  std::string speaker_name_;
  std::shared_ptr<App> app_;
  std::atomic<int> shows_{0};
  std::atomic<int> repaints_{0};
  std::atomic<int> quits_{0};
  std::atomic<int> presence_on_{0};
  std::atomic<int> presence_off_{0};
  std::mutex mutex_;
  std::vector<std::string> opened_;
  // Holds a failure until a test builds a tray. Being declared last, it would also be destroyed
  // first.
  Result<std::unique_ptr<tray::TrayHandle>> tray_ = fail("not built");
};

TEST_F(TrayBus, RegistersAndExportsItsMenu) {
  start_watcher();
  const std::string name = build_tray();
  ASSERT_FALSE(name.empty());
  EXPECT_TRUE(name.starts_with(fmt::format("org.kde.StatusNotifierItem-{}-", ::getpid()))) << name;
  // Needs no waiting: build_tray has already seen this registration.
  const auto line = watcher_->registration(1, 0ms);
  EXPECT_NE(line->find("title=Corvane menu=/MenuBar"), std::string::npos) << *line;
  EXPECT_EQ(presence_on_.load(), 1);
  EXPECT_TRUE(tray::present(**tray_));

  Host host(name);
  EXPECT_EQ(host.item_property<std::string>("Category"), "ApplicationStatus");
  EXPECT_EQ(host.item_property<std::string>("Id"), "corvane");
  EXPECT_EQ(host.item_property<std::string>("Title"), "Corvane");
  EXPECT_EQ(host.item_property<std::string>("Status"), "Active");
  EXPECT_EQ(host.item_property<sdbus::ObjectPath>("Menu"), "/MenuBar");
  // False tells the panel that a plain click is an Activate and does not open the menu.
  EXPECT_FALSE(host.item_property<bool>("ItemIsMenu"));
  using ToolTip = sdbus::Struct<std::string, std::vector<sdbus::Struct<std::int32_t, std::int32_t, std::vector<std::uint8_t>>>,
                                std::string, std::string>;
  // The third field is the tooltip's title, after the icon name and the pixmaps.
  EXPECT_EQ(host.item_property<ToolTip>("ToolTip").get<2>(), "Corvane");

  // No session: the status line, the trims, pads, resync and the streaming switch are off,
  // and the web entry asks for the web UI first.
  struct Want {
    std::int32_t id;
    std::string type;
    std::string label;
    bool enabled;
  };
  // The ids run from 1 in the order shown, and the other tests click and read by them: moving an
  // entry means changing the ids there too.
  const std::vector<Want> wanted{
      {1, "standard", "No speaker selected", false},
      {2, "separator", "", true},
      {3, "standard", "Switch speaker…", true},
      {4, "standard", "Trim 25 ms (sync faster)", false},
      {5, "standard", "Trim 100 ms (sync faster)", false},
      {6, "standard", "Pad 25 ms (more buffer)", false},
      {7, "standard", "Pad 100 ms (more buffer)", false},
      {8, "standard", "Resync speaker", false},
      {9, "separator", "", true},
      {10, "standard", "Streaming enabled", false},
      {11, "separator", "", true},
      {12, "standard", "Show window", true},
      {13, "standard", "Open web UI (turn it on in the main window first)", false},
      {14, "separator", "", true},
      {15, "standard", "Open log folder", true},
      {16, "standard", "Corvane v0.1.9", false},
      {17, "separator", "", true},
      {18, "standard", "Quit", true},
  };
  const auto layout = host.layout();
  // Stops the test on a different length, since the loop indexes both lists.
  ASSERT_EQ(layout.size(), wanted.size());
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    EXPECT_EQ(layout[i].id, wanted[i].id);
    EXPECT_EQ(layout[i].type, wanted[i].type) << wanted[i].id;
    EXPECT_EQ(layout[i].label, wanted[i].label) << wanted[i].id;
    EXPECT_EQ(layout[i].enabled, wanted[i].enabled) << wanted[i].id;
  }
  // Index 9 is id 10, "Streaming enabled". Its mark is set although the entry is disabled, because
  // the streaming flag is on before there is a session.
  EXPECT_EQ(layout[9].toggle_type, "checkmark");
  EXPECT_EQ(layout[9].toggle_state, 1);
  const auto [arcs, laptop] = host.icon_colours();
  EXPECT_EQ(arcs, std::set<std::uint32_t>{rgb(kMarkIndigo)});
  EXPECT_EQ(laptop, std::set<std::uint32_t>{rgb(kMarkIndigo)});
}

TEST_F(TrayBus, FollowsTheSessionStreamingAudioAndWebUi) {
  start_watcher();
  Host host(build_tray());
  select_speaker();
  refresh();
  // Once the new status line is visible the rest of the menu is read without polling.
  ASSERT_TRUE(eventually([&] { return host.entry(1).label == "▶ " + speaker_name_; })) << host.entry(1).label;
  // These are the entries that need a session: the trims, the pads, resync and the streaming
  // switch.
  for (std::int32_t id : {4, 5, 6, 7, 8, 10}) EXPECT_TRUE(host.entry(id).enabled) << id;
  EXPECT_FALSE(host.entry(1).enabled);
  // Streaming with audio flowing (the controller starts with the stream running): live.
  EXPECT_EQ(host.icon_colours().first, std::set<std::uint32_t>{rgb(kMarkGreen)});

  app_->audio_active.store(false);
  refresh();
  EXPECT_TRUE(eventually([&] { return host.icon_colours().first == std::set<std::uint32_t>{rgb(kMarkDarkGreen)}; }));
  // The flag off with the session still there (while a switch-off is under way): idle.
  app_->streaming_enabled.store(false);
  refresh();
  // The check mark is polled and the icon then read directly, which relies on the refresh having
  // updated the icon by the time the mark is off.
  EXPECT_TRUE(eventually([&] { return host.entry(10).toggle_state == 0; }));
  EXPECT_EQ(host.icon_colours().first, std::set<std::uint32_t>{rgb(kMarkIndigo)});
  // The laptop's colour is checked too: when idle, both parts of the icon are indigo.
  EXPECT_EQ(host.icon_colours().second, std::set<std::uint32_t>{rgb(kMarkIndigo)});

  app_->web_ui_enabled->store(true);
  refresh();
  EXPECT_TRUE(eventually([&] { return host.entry(13).label == "Open web UI in browser"; }));
  EXPECT_TRUE(host.entry(13).enabled);
}

TEST_F(TrayBus, MenuClicksRunTheirActions) {
  start_watcher();
  Host host(build_tray());
  // Without a session the trims are disabled: a click that still arrives does nothing.
  host.click(5);
  select_speaker();
  refresh();
  ASSERT_TRUE(eventually([&] { return host.entry(5).enabled; }));

  host.click(5);
  host.click(5);
  // The text is the part that both log lines share. 100 ms is 4410 frames at 44,100 frames a
  // second.
  ASSERT_TRUE(eventually([&] { return log_.count("latency adjust: +100 ms (+4410 frames)") == 2; })) << log_.text();
  // Found once, because the pending total differs by click: 4410 frames after the first, 8820 (200
  // ms) after the second.
  EXPECT_EQ(log_.count("latency adjust: +100 ms (+4410 frames) → pending 8820 frames (200 ms)"), 1) << log_.text();
  EXPECT_EQ(app_->pending_adjust_frames.load(), 8820);
  host.click(6);
  // A pad subtracts: 25 ms is 1102.5 frames, cut to 1102, which leaves 7718 pending.
  ASSERT_TRUE(eventually([&] { return app_->pending_adjust_frames.load() == 8820 - 1102; }));

  // "Streaming enabled" switches streaming off, which ends the session: the next refresh
  // clears the check mark and disables what needs a session.
  ASSERT_EQ(host.entry(10).toggle_state, 1);
  host.click(10);
  // The session ends some time after the click, so its end is awaited before the menu is refreshed
  // and read.
  ASSERT_TRUE(eventually([&] { return !app_->has_session(); }));
  EXPECT_FALSE(app_->streaming_enabled.load());
  refresh();
  ASSERT_TRUE(eventually([&] { return host.entry(10).toggle_state == 0; }));
  EXPECT_EQ(host.entry(1).label, "No speaker selected");
  // The switch itself, id 10, is among them: without a session it cannot be turned back on from
  // this menu.
  for (std::int32_t id : {4, 5, 6, 7, 8, 10}) EXPECT_FALSE(host.entry(id).enabled) << id;
  EXPECT_TRUE(eventually([&] { return log_.count("INFO  corvane::app] streaming disabled") == 1; })) << log_.text();

  // The web entry is disabled while the web UI is off; once on it opens the page.
  host.click(13);
  app_->web_ui_enabled->store(true);
  refresh();
  ASSERT_TRUE(eventually([&] { return host.entry(13).enabled; }));
  host.click(13);
  ASSERT_TRUE(eventually([&] {
    // The list is filled from a callback, so even a look at its size takes the lock.
    std::lock_guard lock(mutex_);
    return !opened_.empty();
  }));
  {
    std::lock_guard lock(mutex_);
    EXPECT_EQ(opened_, std::vector<std::string>{"http://127.0.0.1:48123/"});
  }

  // "Show window", "Switch speaker…" and a click on the icon each raise the window, which makes
  // the three shows.
  host.click(12);
  host.click(3);
  host.activate();
  host.context_menu();  // the host opens the menu itself: nothing is raised
  ASSERT_TRUE(eventually([&] { return shows_.load() == 3; }));

  // Quit is the last of nine actions that ask for a repaint: 5 twice, 6, 10, 13, 12, 3, the icon's
  // click and 18. The two clicks on disabled entries and the context menu add none.
  host.click(18);
  ASSERT_TRUE(eventually([&] { return quits_.load() == 1; }));
  EXPECT_TRUE(app_->shutdown.load());
  EXPECT_EQ(log_.count("INFO  corvane::tray] tray: quit requested"), 1) << log_.text();
  // Every activation asks for a repaint, and the icon's click too.
  EXPECT_TRUE(eventually([&] { return repaints_.load() == 9; })) << repaints_.load();
  // Read once more at the end, so that a window raised by Quit or by the context menu would be
  // noticed.
  EXPECT_EQ(shows_.load(), 3);
}

TEST_F(TrayBus, FailedActionsAreLogged) {
  start_watcher();
  Host host(build_tray());
  select_speaker();
  refresh();
  ASSERT_TRUE(eventually([&] { return host.entry(8).enabled; }));
  // Set after the speaker is selected, so that it is the resync that meets the failure and not the
  // selection.
  player_->fail("Play");
  host.click(8);
  // Only the fixed start of the message is compared; the reason after it is left open.
  ASSERT_TRUE(eventually([&] { return log_.count("WARN  corvane::tray] tray resync failed: ") == 1; })) << log_.text();
}

TEST_F(TrayBus, LabelsKeepUnderscoresAndSurviveBadBytes) {
  start_watcher();
  // A copy of the real controller with two answers replaced, so that a session with an awkward
  // name needs no speaker. build_tray would use the unchanged controller, hence the direct build
  // below.
  tray::Controller c = controller();
  c.has_session = [] { return true; };
  // The bytes 0xff and 0xfe never occur in valid UTF-8, which D-Bus demands of its strings.
  c.session_name = [] { return std::optional<std::string>("Den_1 \xff\xfe end"); };
  tray_ = tray::build(c, window());
  ASSERT_TRUE(tray_) << tray_.error().chain();
  Host host(test::registration_field(*watcher_->registration(1, 5s), "registered "));
  // The underscore is doubled because a menu label takes a single one as the mark of an access
  // key. Each bad byte becomes a replacement character of its own.
  EXPECT_EQ(host.entry(1).label, "▶ Den__1 \uFFFD\uFFFD end");
  // The bus thread carries on answering.
  EXPECT_EQ(host.layout().size(), 18u);
}

// A person leaves the program idle: no message on the bus for 10 s, while the window
// refreshes the tray every 100 ms; the first change is then signalled once.
TEST_F(TrayBus, IdleSendsNothing) {
  start_watcher();
  const std::string name = build_tray();
  // Messages on the bus carry the connection's unique name as their sender, not the item's name,
  // so the monitor has to filter by it.
  const std::string unique = test::registration_field(*watcher_->registration(1, 0ms), "sender=");
  ASSERT_FALSE(unique.empty());
  test::Child monitor("/usr/bin/dbus-monitor",
                      {"--address", bus_.address(), fmt::format("sender='{}'", unique)}, bus_.env());
  // The monitor is listening once its own name is reported.
  ASSERT_TRUE(monitor.wait_for_stdout("NameAcquired", 5s)) << monitor.out() << monitor.err();
  // Ten seconds at a refresh every 100 ms is about a hundred refreshes that must stay silent.
  const auto idle_until = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < idle_until) {
    refresh();
    std::this_thread::sleep_for(100ms);
  }
  (void)monitor.wait_for_stdout("\x01 never printed", 200ms);
  // The space at the end keeps a name such as :1.5 from matching :1.52.
  const std::string sent = "sender=" + unique + " ";
  EXPECT_EQ(monitor.out().find(sent), std::string::npos) << monitor.out();

  // If this refresh sent anything, the count at the end would be more than one.
  app_->audio_active.store(false);  // no session: nothing shown changes
  refresh();
  app_->web_ui_enabled->store(true);
  refresh();
  ASSERT_TRUE(monitor.wait_for_stdout("member=ItemsPropertiesUpdated", 5s)) << monitor.out();
  (void)monitor.wait_for_stdout("\x01 never printed", 500ms);
  std::size_t messages = 0;
  // Each search starts behind the last match, so a message is counted once and the loop ends when
  // none is left.
  for (std::size_t at = 0; (at = monitor.out().find(sent, at)) != std::string::npos; at += sent.size()) ++messages;
  EXPECT_EQ(messages, 1u) << monitor.out();
}

TEST_F(TrayBus, WithoutAWatcherOrABusThereIsNoTray) {
  // No watcher was started, so the bus is there but nothing on it takes registrations. The caller
  // gets null and the reason is in the log.
  EXPECT_EQ(tray::start(controller(), window()), nullptr);
  EXPECT_EQ(log_.count("WARN  corvane::tray] tray icon disabled (build failed): creating the tray icon: no "
                       "org.kde.StatusNotifierWatcher on the session bus"),
            1)
      << log_.text();
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + env_.home().root().string() + "/no-bus").c_str(), 1);
  // The address now names a socket that does not exist in the test's home, so the build fails a
  // step earlier, at the connection, and logs another reason.
  EXPECT_EQ(tray::start(controller(), window()), nullptr);
  EXPECT_EQ(log_.count("tray icon disabled (build failed): creating the tray icon: no session bus: "), 1)
      << log_.text();
}

TEST_F(TrayBus, RegistersAgainWhenThePanelComesBack) {
  start_watcher();
  const std::string name = build_tray();
  watcher_->stop();
  // Waits for the tray to notice the loss first, so that the new watcher is met as a comeback.
  ASSERT_TRUE(eventually([&] { return presence_off_.load() == 1; }));
  EXPECT_FALSE(tray::present(**tray_));
  start_watcher();
  // The first registration at the new watcher, made by the tray without being built again.
  const auto line = watcher_->registration(1, 5s);
  ASSERT_TRUE(line);
  // The item keeps its name across the panel's restart.
  EXPECT_EQ(test::registration_field(*line, "registered "), name);
  // Two arrivals: one from the build, one from the comeback.
  EXPECT_TRUE(eventually([&] { return presence_on_.load() == 2; }));
  EXPECT_TRUE(tray::present(**tray_));
  EXPECT_EQ(log_.count("tray: org.kde.StatusNotifierWatcher is back; registering again"), 1) << log_.text();
}

TEST_F(TrayBus, ASessionBusThatGoesTakesTheIconAway) {
  start_watcher();
  build_tray();
  bus_.stop();
  // Losing the bus is reported to the window in the same way as losing the watcher.
  ASSERT_TRUE(eventually([&] { return presence_off_.load() == 1; }));
  EXPECT_FALSE(tray::present(**tray_));
  EXPECT_EQ(log_.count("WARN  corvane::tray] tray: lost the session bus: "), 1) << log_.text();
  // Frames go on refreshing a tray that has no bus, and dropping it does not wait.
  app_->web_ui_enabled->store(true);
  // Web UI was just switched on, so this refresh has a real change to publish and no connection to
  // send it on.
  refresh();
  tray_ = fail("dropped");
}

}  // namespace
}  // namespace corvane
