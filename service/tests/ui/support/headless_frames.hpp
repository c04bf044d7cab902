// ImGui frames without a window or OpenGL, for the window's code in this process: the real
// fonts, keys given as the GLFW back end maps them, typed text, and what the frames drew.
#pragma once

#include <GLFW/glfw3.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "ui/fonts.hpp"
#include "ui/gui_app.hpp"

namespace corvane::gui::test {

class HeadlessFrames {
 public:
  HeadlessFrames() {
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(720, 800);
    io.DeltaTime = 1.0f / 60;
    io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
    io.KeyMap[ImGuiKey_Tab] = GLFW_KEY_TAB;
    io.KeyMap[ImGuiKey_LeftArrow] = GLFW_KEY_LEFT;
    io.KeyMap[ImGuiKey_RightArrow] = GLFW_KEY_RIGHT;
    io.KeyMap[ImGuiKey_UpArrow] = GLFW_KEY_UP;
    io.KeyMap[ImGuiKey_DownArrow] = GLFW_KEY_DOWN;
    io.KeyMap[ImGuiKey_Backspace] = GLFW_KEY_BACKSPACE;
    io.KeyMap[ImGuiKey_Delete] = GLFW_KEY_DELETE;
    io.KeyMap[ImGuiKey_Enter] = GLFW_KEY_ENTER;
    io.KeyMap[ImGuiKey_Escape] = GLFW_KEY_ESCAPE;
    io.KeyMap[ImGuiKey_Space] = GLFW_KEY_SPACE;
    io.KeyMap[ImGuiKey_KeyPadEnter] = GLFW_KEY_KP_ENTER;
    io.KeyMap[ImGuiKey_Home] = GLFW_KEY_HOME;
    io.KeyMap[ImGuiKey_End] = GLFW_KEY_END;
    install_fonts(*io.Fonts);
    unsigned char* pixels = nullptr;
    int width = 0;
    int height = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
  }
  ~HeadlessFrames() { ImGui::DestroyContext(); }
  HeadlessFrames(const HeadlessFrames&) = delete;
  HeadlessFrames& operator=(const HeadlessFrames&) = delete;

  // One frame; keys pressed for it are released after it.
  void frame(const std::function<void()>& body) {
    ImGui::NewFrame();
    body();
    ImGui::Render();
    for (int key : pressed_) ImGui::GetIO().KeysDown[key] = false;
    pressed_.clear();
  }
  void frames(int n, const std::function<void()>& body) {
    for (int i = 0; i < n; ++i) frame(body);
  }
  // Held down during the next frame.
  void press(int glfw_key) {
    ImGui::GetIO().KeysDown[glfw_key] = true;
    pressed_.push_back(glfw_key);
  }
  void type(const std::string& text) { ImGui::GetIO().AddInputCharactersUTF8(text.c_str()); }

  // The pointer, for the frames that follow: where it is and whether its left button is
  // held (Ctrl held with it, for a Ctrl+click).
  void pointer(ImVec2 at, bool down, bool ctrl = false) {
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = at;
    io.MouseDown[0] = down;
    io.KeyCtrl = ctrl;
  }
  // A click as a person makes one: the pointer moves there, the button goes down for a
  // frame and comes up in the next.
  void click(ImVec2 at, const std::function<void()>& body, bool ctrl = false) {
    pointer(at, false);
    frame(body);
    pointer(at, true, ctrl);
    frame(body);
    pointer(at, false);
    frame(body);
    ImGui::GetIO().KeyCtrl = false;
  }

  // The id of an item as the window `window` names it through the ids pushed before it:
  // {"advanced", "airplay_latency", "Reset"} is the Reset button inside PushID("advanced")
  // and PushID("airplay_latency").
  static ImGuiID item_id(const char* window, std::initializer_list<const char*> path) {
    ImGuiWindow* w = ImGui::FindWindowByName(window);
    ImGuiID id = w != nullptr ? w->ID : 0;
    for (const char* part : path) id = ImHashStr(part, 0, id);
    return id;
  }
  // Where `body` lays out the item `id` of `window`: the toolkit's keyboard focus is put on
  // it for one frame, which records its rectangle; none when the frame has no such item.
  std::optional<ImRect> locate(const char* window, ImGuiID id, const std::function<void()>& body) {
    ImGuiWindow* w = ImGui::FindWindowByName(window);
    if (w == nullptr) return std::nullopt;
    ImGui::GetIO().MousePos = ImVec2(-1000, -1000);
    ImGui::FocusWindow(w);
    ImGui::SetFocusID(id, w);
    w->NavRectRel[0] = ImRect();
    GImGui->NavIdIsAlive = false;
    frame(body);
    const bool alive = GImGui->NavIdIsAlive && GImGui->NavId == id;
    w = GImGui->NavWindow != nullptr ? GImGui->NavWindow : w;
    const ImRect rel = w->NavRectRel[0];
    GImGui->NavId = 0;
    if (!alive) return std::nullopt;
    return ImRect(ImVec2(rel.Min.x + w->Pos.x, rel.Min.y + w->Pos.y), ImVec2(rel.Max.x + w->Pos.x, rel.Max.y + w->Pos.y));
  }

  // Whether the last frame drew anything in this colour.
  static bool drew_colour(ImU32 colour) {
    const ImDrawData* data = ImGui::GetDrawData();
    for (int i = 0; data != nullptr && i < data->CmdListsCount; ++i) {
      for (const ImDrawVert& vertex : data->CmdLists[i]->VtxBuffer) {
        if (vertex.col == colour) return true;
      }
    }
    return false;
  }

 private:
  std::vector<int> pressed_;
};

// A tray that does nothing but count its refreshes; a panel shows it unless `shown` is false.
class StandInTray final : public TrayIcon {
 public:
  void refresh() override { ++refreshes; }
  bool present() const override { return shown; }
  int refreshes = 0;
  bool shown = true;
};

// The window's hands for frames that have no window.
class NoWindow final : public WindowActions {
 public:
  std::vector<StatusMark> icons;
  bool close_request = false;
  int cancelled_closes = 0;
  int hides = 0;
  int raises = 0;
  bool closed = false;
  std::vector<KeyPress> keys;

  void set_icon(StatusMark mark) override { icons.push_back(mark); }
  bool close_requested() override { return close_request; }
  void cancel_close() override {
    ++cancelled_closes;
    close_request = false;
  }
  void hide() override { ++hides; }
  void raise_and_focus() override { ++raises; }
  void close() override { closed = true; }
  const std::vector<KeyPress>& key_presses() override { return keys; }
  ImTextureID mark_texture(StatusMark /*mark*/) override { return nullptr; }
};

}  // namespace corvane::gui::test
