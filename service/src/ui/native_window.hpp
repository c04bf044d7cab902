// The native window under the toolkit: a GLFW window with an OpenGL 3.3 context and ImGui's
// GLFW and OpenGL 3 back ends, and what the frame loop needs around them: waiting for events
// until a deadline, a wake from other threads, show, hide, raise and focus, the off-screen
// rescue on the monitors' work areas, the window icon, cursors (with the two ImGui 1.86 has
// no shape for), key presses that never get lost between frames, and the wheel filter.
// Main thread only, except `wake`.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "ui/wheel_filter.hpp"
#include "ui/widgets.hpp"

struct GLFWwindow;
struct GLFWcursor;

namespace corvane::gui {

struct WindowOptions {
  std::string title = "Corvane";
  int width = 720;
  int height = 800;
  int min_width = 580;
  int min_height = 620;
};

struct IntRect {
  int left = 0, top = 0, right = 0, bottom = 0;
  int width() const { return right - left; }
  int height() const { return bottom - top; }
  friend bool operator==(const IntRect&, const IntRect&) = default;
};

// Where an off-screen window goes: none while it touches a monitor and its centre lies on
// one; else centred on the primary monitor's work area, a width or height of 99 or less
// becoming 720 or 800.
std::optional<IntRect> rescue_rect(const IntRect& window, const std::vector<IntRect>& monitors,
                                   const IntRect& primary_work_area);

// A key press as the shortcuts see it (auto-repeats included).
struct KeyPress {
  int key;  // GLFW key code
  int mods;  // GLFW modifier bits
};

class NativeWindow {
 public:
  // Initialises GLFW (the toolkit error when there is no display), opens the window hidden,
  // sets it up and shows it.
  static Result<std::unique_ptr<NativeWindow>> open(const WindowOptions& options);
  ~NativeWindow();
  NativeWindow(const NativeWindow&) = delete;
  NativeWindow& operator=(const NativeWindow&) = delete;

  // Sleeps until an event, a wake or `timeout` (none: until an event or a wake).
  void wait(std::optional<std::chrono::nanoseconds> timeout);
  // Any thread, while the window lives.
  static void wake();

  void begin_frame();
  // Renders the frame with the clear colour and presents it, unless it is the picture
  // already on screen.
  void end_frame();

  void show();
  void hide();
  void raise_and_focus();
  bool visible() const;
  void rescue_offscreen();
  void set_icon(const std::vector<std::uint8_t>& rgba, int size);
  // The close button or the window manager asked to close.
  bool close_requested() const;
  void cancel_close();

  // This frame's key presses (read by the shortcuts).
  const std::vector<KeyPress>& key_presses() const { return frame_keys_; }
  // Whether a wheel step is still waiting to be fed.
  bool scrolling() const { return !wheel_steps_.empty(); }
  // The native X display (for the error handlers).
  void* x_display() const;
  GLFWwindow* handle() const { return window_; }

 private:
  NativeWindow() = default;
  void install_callbacks();
  void apply_cursor(Cursor cursor);
  void render(int width, int height);
  void finish_frame();
  void keep_focusing();
  void feed_wheel();

  static void on_key(GLFWwindow* window, int key, int scancode, int action, int mods);
  static void on_scroll(GLFWwindow* window, double dx, double dy);

  GLFWwindow* window_ = nullptr;
  bool imgui_glfw_ = false;
  bool imgui_gl_ = false;
  std::vector<KeyPress> pending_keys_;
  std::vector<KeyPress> frame_keys_;
  // Keys pressed since the last frame began; their releases wait for the frame after.
  std::vector<int> pressed_since_frame_;
  struct Release {
    int key, scancode, mods;
  };
  std::vector<Release> deferred_releases_;
  WheelFilter wheel_{70.0f};
  std::deque<WheelEvent> wheel_steps_;
  std::optional<Cursor> cursor_;
  std::uint64_t last_presented_ = 0;
  bool needs_present_ = true;
  std::optional<std::chrono::steady_clock::time_point> focus_until_;
  std::vector<GLFWcursor*> cursors_;
};

}  // namespace corvane::gui
