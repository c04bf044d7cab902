// The main window of this process drawn for real (OpenGL on a private X server, the fake
// portal on a private session bus), for states the program cannot reach on its own and
// for controllers the tests build: frames run when the test says, screenshots are kept for
// a person to look at, and the pointer and keys come through xdotool as a person's would.
// `item_rect` finds where a frame drew an item, by the path of ids that made it.
#pragma once

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <GLFW/glfw3.h>
#include <imgui_internal.h>

#include <gtest/gtest.h>

#include "app/app.hpp"
#include "desktop/portal_settings.hpp"
#include "support/loopback_app.hpp"
#include "support/fake_renderer.hpp"
#include "support/session_bus.hpp"
#include "support/x_server.hpp"
#include "ui/fonts.hpp"
#include "ui/gui_app.hpp"
#include "ui/native_window.hpp"
#include "ui/speakers_card.hpp"
#include "ui/support/desktop_session.hpp"
#include "ui/support/headless_frames.hpp"
#include "ui/support/test_controller.hpp"

namespace corvane::gui::test {

using Rgb = std::array<int, 3>;

// One id of an item's path: a text, or a speaker's row by its speaker id (`row_of`).
struct IdPart {
  IdPart(const char* text) : text(text) {}
  std::string_view text;
  bool speaker = false;

  ImGuiID under(ImGuiID seed) const {
    if (!speaker) return ImHashStr(text.data(), text.size(), seed);
    const int identity = row_identity(text);
    return ImHashData(&identity, sizeof identity, seed);
  }
};
inline IdPart row_of(std::string_view speaker_id) {
  IdPart part("");
  part.text = speaker_id;
  part.speaker = true;
  return part;
}

class DrawnWindow : public ::testing::Test {
 protected:
  // Light (2) or dark (1), with the accent rgb(230,77,26); the tests' own controller unless
  // one is given.
  void open(std::uint32_t color_scheme, std::unique_ptr<TrayIcon> tray = nullptr,
            std::unique_ptr<WindowController> controller = nullptr) {
    portal_ = std::make_unique<corvane::test::FakePortal>(
        bus_, corvane::test::PortalValues{.color_scheme = color_scheme,
                                          .accent = std::array<double, 3>{0.9, 0.3, 0.1}});
    ::setenv("DISPLAY", x_.display().c_str(), 1);
    bus_.use();
    auto opened = NativeWindow::open(WindowOptions{});
    ASSERT_TRUE(opened) << opened.error().chain();
    window_ = std::move(*opened);
    install_fonts(*ImGui::GetIO().Fonts);
    settings_ = desktop::PortalSettings::start(nullptr);
    actions_ = std::make_unique<NativeWindowActions>(*window_);
    if (!controller) {
      auto owned = std::make_unique<TestController>();
      controller_ = owned.get();
      controller = std::move(owned);
    }
    gui_ = std::make_unique<GuiApp>(std::move(controller), *actions_, std::move(tray), settings_.get());
  }
  void TearDown() override {
    gui_.reset();
    actions_.reset();
    settings_.reset();
    window_.reset();
    ::unsetenv("DISPLAY");
  }
  void frames(int n) {
    for (int i = 0; i < n; ++i) {
      window_->wait(std::chrono::milliseconds(0));
      window_->begin_frame();
      gui_->update();
      window_->end_frame();
    }
  }
  // Frames until `done`, for up to `within`.
  bool frames_until(const std::function<bool()>& done, std::chrono::milliseconds within = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < end) {
      frames(1);
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  // Frames for a while (the X server's events need a moment to arrive).
  void settle(std::chrono::milliseconds span = std::chrono::milliseconds(200)) {
    const auto end = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < end) {
      frames(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // The text that the window named `part` (as `window_named`) drew in the last frame, read
  // back from its draw list: a glyph's corner in the font atlas names its character. Rows
  // end in "\n"; a gap wider than a glyph's advance is one space.
  static std::string drawn_text(std::string_view part) {
    const ImGuiWindow* window = window_named(part);
    if (window == nullptr) return {};
    std::map<std::pair<float, float>, const ImFontGlyph*> atlas;
    for (const ImFont* font : ImGui::GetIO().Fonts->Fonts) {
      for (const ImFontGlyph& glyph : font->Glyphs) {
        if (glyph.Visible && glyph.X1 > glyph.X0) atlas.emplace(std::pair(glyph.U0, glyph.V0), &glyph);
      }
    }
    // A glyph's quad: its top left corner first, its bottom right two vertices on.
    std::string text;
    std::optional<float> row_top;
    float next_x = 0;
    const ImVector<ImDrawVert>& v = window->DrawList->VtxBuffer;
    for (int i = 0; i + 2 < v.Size; ++i) {
      const auto found = atlas.find(std::pair(v[i].uv.x, v[i].uv.y));
      if (found == atlas.end()) continue;
      const ImFontGlyph& glyph = *found->second;
      if (v[i + 2].uv.x != glyph.U1 || v[i + 2].uv.y != glyph.V1) continue;
      const float scale = (v[i + 2].pos.x - v[i].pos.x) / (glyph.X1 - glyph.X0);
      const float origin = v[i].pos.x - glyph.X0 * scale;
      const float top = v[i].pos.y - glyph.Y0 * scale;
      if (row_top && std::abs(top - *row_top) > 1) {
        text += '\n';
      } else if (row_top && origin > next_x + 1) {
        text += ' ';
      }
      row_top = top;
      next_x = origin + glyph.AdvanceX * scale;
      char utf8[5];
      text += ImTextCharToUtf8(utf8, glyph.Codepoint);
      i += 3;
    }
    return text;
  }
  corvane::test::Image shot(const std::string& name) {
    frames(4);
    return x_.screenshot(corvane::test::shot_dir() / (name + ".png"));
  }
  static int count(const corvane::test::Image& image, Rgb colour) {
    return corvane::test::find_colour(image, colour).count;
  }

  // The window whose own name (a child's name after its parents') begins with `part`:
  // "##cards" for the cards' scroll area, "##speaker_rows" for the list in it.
  static ImGuiWindow* window_named(std::string_view part) {
    for (ImGuiWindow* window : GImGui->Windows) {
      std::string_view name = window->Name;
      if (const auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
      if (name.starts_with(part)) return window;
    }
    return nullptr;
  }
  // Gives the item of `path` the keyboard focus, as the arrow keys would (with its outline).
  void focus(std::string_view window_part, std::initializer_list<IdPart> path) {
    ImGuiWindow* window = window_named(window_part);
    ASSERT_NE(window, nullptr);
    ImGuiID id = window->ID;
    for (const IdPart& part : path) id = part.under(id);
    ImGui::SetFocusID(id, window);
    GImGui->NavDisableHighlight = false;
    frames(1);
  }
  // Where the last frames drew the item of `path` (ids pushed in `window`, the last one the
  // item's own): the toolkit records the rectangle of the keyboard-focus item as it draws it.
  std::optional<ImRect> item_rect(std::string_view window_part, std::initializer_list<IdPart> path) {
    ImGuiWindow* window = window_named(window_part);
    if (window == nullptr) return std::nullopt;
    ImGuiID id = window->ID;
    for (const IdPart& part : path) id = part.under(id);
    ImGui::SetFocusID(id, window);
    frames(1);
    const bool alive = GImGui->NavIdIsAlive && GImGui->NavId == id;
    const ImRect rect = ImGui::WindowRectRelToAbs(window, window->NavRectRel[0]);
    GImGui->NavId = 0;
    if (!alive) return std::nullopt;
    return rect;
  }
  // The Speakers card's row of this speaker, while it is in sight in the list.
  std::optional<ImRect> speaker_row(const std::string& speaker_id) {
    const auto rect = item_rect("##speaker_rows", {row_of(speaker_id), "##row"});
    if (!rect || !window_named("##speaker_rows")->InnerRect.Contains(*rect)) return std::nullopt;
    return rect;
  }
  // A person's pointer: moved there, and clicked.
  void click_at(float x, float y) {
    x_.x_tool({"xdotool", "mousemove", std::to_string(static_cast<int>(x)), std::to_string(static_cast<int>(y)),
               "click", "1"});
    settle();
  }
  void move_to(float x, float y) {
    x_.x_tool({"xdotool", "mousemove", std::to_string(static_cast<int>(x)), std::to_string(static_cast<int>(y))});
    settle();
  }
  bool click(std::string_view window_part, std::initializer_list<IdPart> path) {
    const auto rect = item_rect(window_part, path);
    if (!rect) return false;
    click_at(rect->GetCenter().x, rect->GetCenter().y);
    return true;
  }
  // Keys as xdotool names them ("ctrl+r", "Return"), to the window.
  void key(const std::string& keys) {
    const auto window = x_.find_window("Corvane", std::chrono::seconds(5));
    ASSERT_TRUE(window);
    x_.x_tool({"xdotool", "key", "--window", std::to_string(*window), keys});
    settle();
  }
  // Types text into the focused field.
  void type(const std::string& text) {
    const auto window = x_.find_window("Corvane", std::chrono::seconds(5));
    ASSERT_TRUE(window);
    x_.x_tool({"xdotool", "type", "--window", std::to_string(*window), text});
    settle();
  }
  // The tooltip is up (given a few frames: the pointer's motion may still be on its way).
  bool tooltip_shown() {
    for (int i = 0; i < 50; ++i) {
      ImGuiWindow* tooltip = ImGui::FindWindowByName("##Tooltip_00");
      if (tooltip != nullptr && tooltip->Active) return true;
      frames(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  corvane::test::XServer x_;
  corvane::test::SessionBus bus_;
  std::unique_ptr<corvane::test::FakePortal> portal_;
  std::unique_ptr<NativeWindow> window_;
  std::unique_ptr<desktop::PortalSettings> settings_;
  std::unique_ptr<NativeWindowActions> actions_;
  TestController* controller_ = nullptr;
  std::unique_ptr<GuiApp> gui_;
};

// The portal's accent as a screenshot shows it.
inline const Rgb kAccent{230, 77, 26};

using corvane::test::loopback_app_config;

// A controller streaming to "Kitchen", a fake renderer on `ip` that takes every action and
// refuses GENA subscriptions (`seen` gets each request first), selected as the web API
// would; the session is stopped at the end.
class RendererSession {
 public:
  explicit RendererSession(const std::string& ip, std::function<void(const std::string&)> seen = {})
      : peer([seen](const std::string& request) {
          if (seen) seen(request);
          if (request.starts_with("SUBSCRIBE")) return corvane::testing::kRefusal;
          return corvane::testing::FakeReply{corvane::testing::http_ok("<ok/>")};
        }, ip) {
    auto renderers = std::make_shared<RendererList>();
    renderers->replace({corvane::testing::renderer_at(peer, "Kitchen", "uuid:kitchen")});
    app = App::create(loopback_app_config(), renderers);
    selected = app->select("uuid:kitchen", false).has_value();
  }
  ~RendererSession() {
    if (auto session = app->take_session()) app->stop_session(std::move(*session));
  }
  RendererSession(const RendererSession&) = delete;
  RendererSession& operator=(const RendererSession&) = delete;

  corvane::testing::FakeRenderer peer;
  std::shared_ptr<App> app;
  bool selected = false;
};

}  // namespace corvane::gui::test
