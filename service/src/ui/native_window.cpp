/*
 * Carries window events to ImGui and decides when a frame reaches the screen. During wait, the
 * GLFW callbacks queue key presses and wheel steps and hold back some key releases. begin_frame
 * hands the queued input to the new frame; end_frame hashes the draw data, presents it if it
 * changed, then applies the cursor and the held releases. wake, meant for other threads, shares a
 * mutex and g_live with open and the destructor. Apart from the frames, rescue_offscreen brings
 * back a window that has left the monitors.
 */
#include "ui/native_window.hpp"

#include <atomic>
#include <mutex>

#include <GLFW/glfw3.h>
#include <X11/Xlib.h>
#include <X11/cursorfont.h>
#include <imgui.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>

#include "base/log.hpp"
#include "base/paths.hpp"
#include "desktop/x_errors.hpp"

// GLFW's X11 native access (glfw3native.h would pull in the RandR headers for these two).
extern "C" {
Display* glfwGetX11Display(void);
Window glfwGetX11Window(GLFWwindow* window);
}

namespace corvane::gui {
namespace {

const log::Target kLog{"corvane::gui"};

// wake holds this while it posts and the destructor while it clears g_live, so no event is posted
// once GLFW is being torn down.
std::mutex g_wake_mutex;
// True from the end of a successful open until the destructor starts; guarded by g_wake_mutex.
bool g_live = false;
// The latest report from the callback below, which open puts into its error texts. It is not
// cleared between calls.
std::string g_last_glfw_error;

void on_glfw_error(int code, const char* text) {
  g_last_glfw_error = fmt::format("{} (GLFW error 0x{:x})", text != nullptr ? text : "unknown", code);
  kLog.warn("GLFW: {}", g_last_glfw_error);
}

// Null until open has set the user pointer, hence the checks in the callbacks.
NativeWindow* self(GLFWwindow* window) { return static_cast<NativeWindow*>(glfwGetWindowUserPointer(window)); }

bool contains(const std::vector<int>& keys, int key) { return std::find(keys.begin(), keys.end(), key) != keys.end(); }

// Shared edges do not count: a window whose left is 1920 does not intersect a monitor whose right
// is 1920.
bool intersects(const IntRect& a, const IntRect& b) {
  return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
}

// Right and bottom lie outside, so where two monitors meet at x = 1920 that column belongs to the
// right-hand one alone.
bool holds(const IntRect& r, int x, int y) { return x >= r.left && x < r.right && y >= r.top && y < r.bottom; }

struct RescueCheck {
  bool touches = false;
  bool centre = false;
};

// The flags add up over the monitors. With an empty list both stay false, which rescue_rect takes
// as off-screen.
RescueCheck check(const IntRect& window, const std::vector<IntRect>& monitors) {
  RescueCheck result;
  const int cx = (window.left + window.right) / 2;
  const int cy = (window.top + window.bottom) / 2;
  for (const IntRect& monitor : monitors) {
    result.touches |= intersects(window, monitor);
    result.centre |= holds(monitor, cx, cy);
  }
  return result;
}

}  // namespace

// With one 1920 × 1080 monitor at the origin, all of it work area, a window at {1600, 100, 2320,
// 900} touches it, but its centre x is 1960, so it moves. It keeps its 720 × 800 and lands at x =
// (1920 - 720) / 2 = 600 and y = (1080 - 800) / 2 = 140, giving {600, 140, 1320, 940}.
std::optional<IntRect> rescue_rect(const IntRect& window, const std::vector<IntRect>& monitors,
                                   const IntRect& primary_work_area) {
  const RescueCheck found = check(window, monitors);
  if (found.touches && found.centre) return std::nullopt;
  const int w = window.width() <= 99 ? 720 : window.width();
  const int h = window.height() <= 99 ? 800 : window.height();
  const int x = primary_work_area.left + (primary_work_area.width() - w) / 2;
  const int y = primary_work_area.top + (primary_work_area.height() - h) / 2;
  return IntRect{x, y, x + w, y + h};
}

Result<std::unique_ptr<NativeWindow>> NativeWindow::open(const WindowOptions& options) {
  // Set before glfwInit, which GLFW allows, so that a failed start leaves its reason in
  // g_last_glfw_error.
  glfwSetErrorCallback(on_glfw_error);
  if (glfwInit() != GLFW_TRUE) {
    return fail("starting the window toolkit: {}", g_last_glfw_error.empty() ? "no display" : g_last_glfw_error);
  }
  std::unique_ptr<NativeWindow> native(new NativeWindow());
  // Must follow glfwInit, which opens the X display passed here.
  desktop::install_x_error_handlers(static_cast<Display*>(glfwGetX11Display()), [] {
    // Runs inside Xlib on the main thread: only flags here.
  });
  // The window stays hidden until the end of open, so it does not appear before its callbacks and
  // ImGui are ready.
  glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
  glfwWindowHint(GLFW_RESIZABLE, GLFW_TRUE);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
  glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
  glfwWindowHint(GLFW_SAMPLES, 0);
  glfwWindowHint(GLFW_DEPTH_BITS, 0);
  glfwWindowHint(GLFW_STENCIL_BITS, 0);
  glfwWindowHintString(GLFW_X11_CLASS_NAME, "corvane");
  glfwWindowHintString(GLFW_X11_INSTANCE_NAME, "corvane");
  native->window_ = glfwCreateWindow(options.width, options.height, options.title.c_str(), nullptr, nullptr);
  if (native->window_ == nullptr) {
    // Copied before glfwTerminate, which could report an error of its own over this one.
    const std::string why = g_last_glfw_error.empty() ? "no window" : g_last_glfw_error;
    glfwTerminate();
    return fail("opening the window: {}", why);
  }
  // Xlib has one error handler per process and GLFW sets its own around some calls, so this is
  // repeated here and after each wait.
  desktop::keep_x_error_handler();
  // Needed before the callbacks are installed: they find their object through this pointer.
  glfwSetWindowUserPointer(native->window_, native.get());
  glfwSetWindowSizeLimits(native->window_, options.min_width, options.min_height, GLFW_DONT_CARE, GLFW_DONT_CARE);
  glfwMakeContextCurrent(native->window_);
  // Acts on the current context, so it has to come after glfwMakeContextCurrent.
  glfwSwapInterval(1);

  IMGUI_CHECKVERSION();
  ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  // The frame loop sets the cursor itself (ImGui 1.86 has no help or "not allowed" shape
  // under GLFW 3.3).
  io.ConfigFlags |= ImGuiConfigFlags_NoMouseCursorChange | ImGuiConfigFlags_NavEnableKeyboard;
  // The toolkit's widget memory, saved every 30 s and at exit, beside the log.
  static std::string ini_path;
  if (auto dir = app_data_dir()) {
    // ImGui stores only the pointer to the name, so the string is static and outlives the ImGui
    // context.
    ini_path = (*dir / "window.ini").string();
    io.IniFilename = ini_path.c_str();
  } else {
    io.IniFilename = nullptr;
  }
  io.IniSavingRate = 30.0f;
  // False keeps the back end from installing its own callbacks; install_callbacks sets them, with
  // on_key and on_scroll in place of ImGui's.
  native->imgui_glfw_ = ImGui_ImplGlfw_InitForOpenGL(native->window_, false);
  native->install_callbacks();
  native->imgui_gl_ = ImGui_ImplOpenGL3_Init("#version 330 core");
  // Returning here destroys `native`, and its destructor shuts down just the back end whose flag
  // is set.
  if (!native->imgui_glfw_ || !native->imgui_gl_) return fail("starting the window toolkit: no OpenGL 3.3");

  // apply_cursor picks from this list by position, 0 for the arrow up to 4 for the hand, so the
  // two must change together. A shape that could not be created stays as a null entry to keep the
  // positions.
  for (int shape : {GLFW_ARROW_CURSOR, GLFW_IBEAM_CURSOR, GLFW_HRESIZE_CURSOR, GLFW_VRESIZE_CURSOR, GLFW_HAND_CURSOR}) {
    native->cursors_.push_back(glfwCreateStandardCursor(shape));
  }
  {
    std::lock_guard lock(g_wake_mutex);
    g_live = true;
  }
  glfwShowWindow(native->window_);
  return native;
}

NativeWindow::~NativeWindow() {
  {
    std::lock_guard lock(g_wake_mutex);
    g_live = false;
  }
  // After a lost connection nothing may talk to the X server again.
  if (desktop::x_connection_lost()) return;
  // The order matters: the back ends need the ImGui context, and the OpenGL one also needs the
  // window's GL context, so both go before either is destroyed. glfwTerminate comes last.
  if (imgui_gl_) ImGui_ImplOpenGL3_Shutdown();
  if (imgui_glfw_) ImGui_ImplGlfw_Shutdown();
  if (ImGui::GetCurrentContext() != nullptr) ImGui::DestroyContext();
  for (GLFWcursor* cursor : cursors_) {
    if (cursor != nullptr) glfwDestroyCursor(cursor);
  }
  if (window_ != nullptr) glfwDestroyWindow(window_);
  glfwTerminate();
}

void NativeWindow::install_callbacks() {
  glfwSetKeyCallback(window_, on_key);
  glfwSetScrollCallback(window_, on_scroll);
  glfwSetCharCallback(window_, ImGui_ImplGlfw_CharCallback);
  glfwSetMouseButtonCallback(window_, ImGui_ImplGlfw_MouseButtonCallback);
  glfwSetWindowFocusCallback(window_, ImGui_ImplGlfw_WindowFocusCallback);
  glfwSetCursorEnterCallback(window_, ImGui_ImplGlfw_CursorEnterCallback);
  // GLFW has one monitor callback for the whole library, not one per window.
  glfwSetMonitorCallback(ImGui_ImplGlfw_MonitorCallback);
  // An exposed window has lost its picture although the draw data may be the same, so the hash
  // alone would not bring it back.
  glfwSetWindowRefreshCallback(window_, [](GLFWwindow* window) {
    if (NativeWindow* native = self(window)) {
      native->needs_present_ = true;
      request_repaint();
    }
  });
}

// ImGui 1.86 polls key state once per frame, so a press and its release within one wait
// would never be seen: a release of a key pressed since the last frame began is held back
// until that frame has run.
void NativeWindow::on_key(GLFWwindow* window, int key, int scancode, int action, int mods) {
  NativeWindow* native = self(window);
  if (native == nullptr) return;
  if (action == GLFW_PRESS || action == GLFW_REPEAT) {
    // Repeats are queued for the shortcuts too, but only a true press can cause a release to be
    // held back.
    native->pending_keys_.push_back({key, mods});
    if (action == GLFW_PRESS) native->pressed_since_frame_.push_back(key);
  } else if (action == GLFW_RELEASE && contains(native->pressed_since_frame_, key)) {
    native->deferred_releases_.push_back({key, scancode, mods});
    return;
  }
  ImGui_ImplGlfw_KeyCallback(window, key, scancode, action, mods);
}

void NativeWindow::on_scroll(GLFWwindow* window, double dx, double dy) {
  NativeWindow* native = self(window);
  if (native == nullptr) return;
  // Raw wheel input does not go to ImGui. The filter may turn one event into several steps, which
  // feed_wheel hands out over the coming frames.
  const auto steps = native->wheel_.split({WheelUnit::Line, static_cast<float>(dx), static_cast<float>(dy)},
                                          std::chrono::steady_clock::now());
  native->wheel_steps_.insert(native->wheel_steps_.end(), steps.begin(), steps.end());
}

void NativeWindow::wait(std::optional<std::chrono::nanoseconds> timeout) {
  // A deadline already reached still handles the pending events, without sleeping.
  if (timeout && timeout->count() <= 0) {
    glfwPollEvents();
  } else if (timeout) {
    glfwWaitEventsTimeout(std::chrono::duration<double>(*timeout).count());
  } else {
    glfwWaitEvents();
  }
  if (!desktop::x_connection_lost()) desktop::keep_x_error_handler();
}

void NativeWindow::wake() {
  if (desktop::x_connection_lost()) return;
  std::lock_guard lock(g_wake_mutex);
  // The lock is held across the post, so the destructor cannot go on to glfwTerminate in the
  // middle of it.
  if (g_live) glfwPostEmptyEvent();
}

void NativeWindow::feed_wheel() {
  if (wheel_steps_.empty()) return;
  // One step per frame; the repaint asked for below brings the frame that takes the next one.
  const WheelEvent step = wheel_steps_.front();
  wheel_steps_.pop_front();
  ImGuiIO& io = ImGui::GetIO();
  // ImGui scrolls 5 font heights per line.
  const float per_line = step.unit == WheelUnit::Line ? 1.0f : 1.0f / (5.0f * ImGui::GetFontSize());
  io.MouseWheel += step.dy * per_line;
  io.MouseWheelH += step.dx * per_line;
  request_repaint();
}

// Call once per frame after wait and before any widget, with end_frame to close it.
void NativeWindow::begin_frame() {
  keep_focusing();
  // Presses queued during the wait become this frame's, and those of the frame before are dropped.
  frame_keys_ = std::exchange(pending_keys_, {});
  // Cleared once the presses are with ImGui: a release that arrives after this frame goes straight
  // through.
  pressed_since_frame_.clear();
  ImGui_ImplOpenGL3_NewFrame();
  ImGui_ImplGlfw_NewFrame();
  // Has to come before ImGui::NewFrame, which reads the wheel values for the frame.
  feed_wheel();
  ImGui::NewFrame();
}

namespace {

// FNV-1a over what the frame would draw.
std::uint64_t fingerprint(const ImDrawData& data, int width, int height) {
  std::uint64_t hash = 1469598103934665603ull;
  const auto mix = [&hash](const void* bytes, std::size_t size) {
    const auto* p = static_cast<const unsigned char*>(bytes);
    for (std::size_t i = 0; i < size; ++i) hash = (hash ^ p[i]) * 1099511628211ull;
  };
  mix(&width, sizeof(width));
  mix(&height, sizeof(height));
  for (int i = 0; i < data.CmdListsCount; ++i) {
    const ImDrawList& list = *data.CmdLists[i];
    mix(list.VtxBuffer.Data, static_cast<std::size_t>(list.VtxBuffer.Size) * sizeof(ImDrawVert));
    mix(list.IdxBuffer.Data, static_cast<std::size_t>(list.IdxBuffer.Size) * sizeof(ImDrawIdx));
    for (const ImDrawCmd& cmd : list.CmdBuffer) {
      // Field by field rather than the whole struct, whose padding could differ between equal
      // frames.
      mix(&cmd.ClipRect, sizeof(cmd.ClipRect));
      mix(&cmd.TextureId, sizeof(cmd.TextureId));
      mix(&cmd.ElemCount, sizeof(cmd.ElemCount));
      mix(&cmd.IdxOffset, sizeof(cmd.IdxOffset));
      mix(&cmd.VtxOffset, sizeof(cmd.VtxOffset));
    }
  }
  return hash;
}

}  // namespace

void NativeWindow::end_frame() {
  ImGui::Render();
  int width = 0;
  int height = 0;
  // In pixels, as glViewport needs, which can differ from the window size in screen coordinates.
  glfwGetFramebufferSize(window_, &width, &height);
  // The repaint floor runs a frame ten times a second to pick up what other threads changed;
  // a picture the same as the one on screen is not drawn again (software OpenGL would spend
  // more on drawing it than the frame itself costs). An expose forces the next one out.
  const std::uint64_t drawn = fingerprint(*ImGui::GetDrawData(), width, height);
  // needs_present_ starts as true, so the first frame is presented whatever its hash.
  const bool present = needs_present_ || drawn != last_presented_;
  if (present) {
    last_presented_ = drawn;
    needs_present_ = false;
    render(width, height);
  }
  finish_frame();
}

void NativeWindow::render(int width, int height) {
  glViewport(0, 0, width, height);
  // The toolkit's clear colour, rgba(12,12,12,180), premultiplied; the panel covers it.
  glClearColor(12.0f / 255 * 180 / 255, 12.0f / 255 * 180 / 255, 12.0f / 255 * 180 / 255, 180.0f / 255);
  glClear(GL_COLOR_BUFFER_BIT);
  ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
  glfwSwapBuffers(window_);
}

// Runs after every frame, presented or not, since the cursor and the held keys do not depend on
// the picture.
void NativeWindow::finish_frame() {
  apply_cursor(take_frame_cursor());
  if (!deferred_releases_.empty()) {
    // ImGui has now seen these keys down for one frame. The releases go to its callback directly,
    // and the repaint below makes the next frame see the keys up.
    for (const Release& release : std::exchange(deferred_releases_, {})) {
      ImGui_ImplGlfw_KeyCallback(window_, release.key, release.scancode, GLFW_RELEASE, release.mods);
    }
    request_repaint();
  }
}

void NativeWindow::apply_cursor(Cursor cursor) {
  // cursor_ starts empty, so the first frame sets a cursor in any case; later ones act only on a
  // change.
  if (cursor_ == cursor) return;
  cursor_ = cursor;
  Display* display = glfwGetX11Display();
  const Window window = glfwGetX11Window(window_);
  // GLFW 3.3 has no help or "not allowed" shape: the X cursor font's, themed like the rest.
  if (cursor == Cursor::Help || cursor == Cursor::NotAllowed) {
    // Created on first use and kept for the life of the process.
    static ::Cursor help = XCreateFontCursor(display, XC_question_arrow);
    static ::Cursor not_allowed = XCreateFontCursor(display, XC_X_cursor);
    XDefineCursor(display, window, cursor == Cursor::Help ? help : not_allowed);
    XFlush(display);
    return;
  }
  std::size_t index = 0;
  switch (cursor) {
    case Cursor::TextInput: index = 1; break;
    case Cursor::ResizeEW: index = 2; break;
    case Cursor::ResizeNS: index = 3; break;
    case Cursor::Hand: index = 4; break;
    default: index = 0; break;
  }
  // A null entry makes GLFW fall back to the default arrow.
  glfwSetCursor(window_, cursors_[index]);
}

void NativeWindow::show() { glfwShowWindow(window_); }

void NativeWindow::hide() { glfwHideWindow(window_); }

void NativeWindow::raise_and_focus() {
  // An iconified window is restored first, as showing it alone would not bring it back.
  if (glfwGetWindowAttrib(window_, GLFW_ICONIFIED) == GLFW_TRUE) glfwRestoreWindow(window_);
  glfwShowWindow(window_);
  glfwFocusWindow(window_);
  // Without a window manager the focus can only be set once the server has mapped the
  // window, which GLFW waits for only briefly: the frames keep trying for a while.
  focus_until_ = std::chrono::steady_clock::now() + std::chrono::seconds(2);
}

// Called at each begin_frame. It gives up on success or after the two seconds, and until then asks
// for a frame every 50 ms, so that it runs again even with no events.
void NativeWindow::keep_focusing() {
  if (!focus_until_) return;
  if (glfwGetWindowAttrib(window_, GLFW_FOCUSED) == GLFW_TRUE || std::chrono::steady_clock::now() > *focus_until_) {
    focus_until_.reset();
    return;
  }
  glfwFocusWindow(window_);
  request_repaint_after(std::chrono::milliseconds(50));
}

bool NativeWindow::visible() const { return glfwGetWindowAttrib(window_, GLFW_VISIBLE) == GLFW_TRUE; }

void NativeWindow::rescue_offscreen() {
  int x = 0, y = 0, w = 0, h = 0, left = 0, top = 0, right = 0, bottom = 0;
  glfwGetWindowPos(window_, &x, &y);
  glfwGetWindowSize(window_, &w, &h);
  glfwGetWindowFrameSize(window_, &left, &top, &right, &bottom);
  // GLFW reports the content area; the frame widths widen it to the outer window, so title bar and
  // borders count.
  const IntRect rect{x - left, y - top, x + w + right, y + h + bottom};
  kLog.info("rescue: window rect l={} t={} r={} b={} ({}\u00D7{})", rect.left, rect.top, rect.right, rect.bottom,
            rect.width(), rect.height());
  int count = 0;
  GLFWmonitor** monitors = glfwGetMonitors(&count);
  GLFWmonitor* primary = glfwGetPrimaryMonitor();
  if (monitors == nullptr || primary == nullptr) return;
  std::vector<IntRect> areas;
  for (int i = 0; i < count; ++i) {
    int mx = 0, my = 0;
    glfwGetMonitorPos(monitors[i], &mx, &my);
    const GLFWvidmode* mode = glfwGetVideoMode(monitors[i]);
    // A monitor without a video mode is left out of the check.
    if (mode != nullptr) areas.push_back({mx, my, mx + mode->width, my + mode->height});
  }
  int wx = 0, wy = 0, ww = 0, wh = 0;
  glfwGetMonitorWorkarea(primary, &wx, &wy, &ww, &wh);
  const RescueCheck found = check(rect, areas);
  const auto moved = rescue_rect(rect, areas, {wx, wy, wx + ww, wy + wh});
  if (!moved) return;
  kLog.warn("window appears off-screen (intersect={} center={}); re-centring on primary",
            found.touches ? "hit" : "miss", found.centre ? "hit" : "miss");
  // glfwSetWindowPos places the content area, so the frame's left and top, taken off above, are
  // added back.
  glfwSetWindowPos(window_, moved->left + left, moved->top + top);
  glfwShowWindow(window_);
  kLog.info("window re-centred to ({}, {}) size {}\u00D7{}", moved->left, moved->top, moved->width(), moved->height());
}

void NativeWindow::set_icon(const std::vector<std::uint8_t>& rgba, int size) {
  // The const_cast only fits GLFW's struct, and GLFW copies the pixels before returning. `rgba`
  // must hold size × size × 4 bytes of straight RGBA, as mark_image makes.
  GLFWimage image{size, size, const_cast<unsigned char*>(rgba.data())};
  glfwSetWindowIcon(window_, 1, &image);
}

bool NativeWindow::close_requested() const { return glfwWindowShouldClose(window_) == GLFW_TRUE; }

// GLFW leaves the close flag set until it is cleared, so without this close_requested would stay
// true.
void NativeWindow::cancel_close() { glfwSetWindowShouldClose(window_, GLFW_FALSE); }

void* NativeWindow::x_display() const { return glfwGetX11Display(); }

}  // namespace corvane::gui
