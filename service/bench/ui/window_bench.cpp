// The main window's costs under Xvfb's software OpenGL, 720 × 800: the CPU time of one frame
// (update and draw, the renderer's threads included), with the status alone and with the
// guide, the update banner and the Advanced card open, the CPU an idle window spends at the
// repaint floor against a bare GLFW window that clears and swaps at the same rate, and the
// peak resident memory. Goals: idle at most 1.3 × the bare window, p99 frame under 30 ms.
// Printed figures only.
#include <sys/resource.h>
#include <time.h>

#include <GLFW/glfw3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "ui/fonts.hpp"
#include "ui/gui_app.hpp"
#include "ui/native_window.hpp"
#include "support/x_server.hpp"
#include "ui/support/test_controller.hpp"

namespace {

using namespace std::chrono_literals;
using namespace corvane;

double process_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[index];
}

// The window's own frame loop, idle, for `span`: the CPU it used.
double idle_window_cpu_ms(std::chrono::seconds span) {
  auto window = gui::NativeWindow::open(gui::WindowOptions{});
  if (!window) std::abort();
  gui::install_fonts(*ImGui::GetIO().Fonts);
  gui::NativeWindowActions actions(**window);
  gui::GuiApp app(std::make_unique<gui::test::TestController>(), actions, nullptr, nullptr);
  gui::WindowMailbox mailbox;
  mailbox.set_wake(&gui::NativeWindow::wake);
  // Settled after a second (fonts, the first frames); then measured for `span`.
  double used = 0;
  std::thread timer([&] {
    std::this_thread::sleep_for(1s);
    const double start = process_cpu_ms();
    std::this_thread::sleep_for(span);
    used = process_cpu_ms() - start;
    mailbox.post(gui::WindowCommand::Close);
  });
  gui::run_frame_loop(**window, actions, app, mailbox);
  timer.join();
  std::printf("idle window: %llu frames in %lld s\n", static_cast<unsigned long long>(app.frame_count()),
              static_cast<long long>(span.count() + 1));
  mailbox.set_wake(nullptr);
  return used;
}

// A bare GLFW window that clears and swaps every 100 ms.
double bare_window_cpu_ms(std::chrono::seconds span) {
  if (glfwInit() != GLFW_TRUE) std::abort();
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
  glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
  GLFWwindow* window = glfwCreateWindow(720, 800, "bare", nullptr, nullptr);
  glfwMakeContextCurrent(window);
  glfwSwapInterval(1);
  const auto frame = [&] {
    glClearColor(0.1f, 0.1f, 0.1f, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    glfwSwapBuffers(window);
  };
  for (int i = 0; i < 10; ++i) frame();
  const double start = process_cpu_ms();
  const auto end = std::chrono::steady_clock::now() + span;
  auto next = std::chrono::steady_clock::now() + 100ms;
  while (std::chrono::steady_clock::now() < end) {
    glfwWaitEventsTimeout(std::chrono::duration<double>(next - std::chrono::steady_clock::now()).count());
    if (std::chrono::steady_clock::now() >= next) {
      frame();
      next += 100ms;
    }
  }
  const double used = process_cpu_ms() - start;
  glfwDestroyWindow(window);
  glfwTerminate();
  return used;
}

// Frames drawn back to back with a streaming session, a status message and the status line;
// with `every_card`, also the getting-started guide, the update banner and the Advanced card
// open with its nine rows.
void frame_times(bool every_card) {
  auto window = gui::NativeWindow::open(gui::WindowOptions{});
  if (!window) std::abort();
  gui::install_fonts(*ImGui::GetIO().Fonts);
  gui::NativeWindowActions actions(**window);
  auto owned = std::make_unique<gui::test::TestController>();
  gui::test::TestController* controller = owned.get();
  controller->session = gui::SessionView{"Kitchen", "192.0.2.7"};
  controller->audio = true;
  controller->packets = 123456;
  controller->seconds = 1234;
  controller->message = "Couldn't connect to speaker: connection refused";
  controller->onboarding = !every_card;
  if (every_card) {
    controller->release =
        update::LatestRelease{.tag = "v0.2.0", .url = "https://github.com/corvane/corvane/releases/tag/v0.2.0"};
  }
  gui::GuiApp app(std::move(owned), actions, nullptr, nullptr);
  app.set_advanced_open(every_card);
  std::vector<double> cpu;
  std::vector<double> wall;
  std::printf("font atlas: %d x %d\n", ImGui::GetIO().Fonts->TexWidth, ImGui::GetIO().Fonts->TexHeight);
  for (int i = 0; i < 600; ++i) {
    // A new rate in the status card every frame, so that every frame is drawn and presented.
    controller->packets += 1234;
    (*window)->wait(0ms);
    const double c0 = process_cpu_ms();
    const auto w0 = std::chrono::steady_clock::now();
    (*window)->begin_frame();
    app.update();
    (*window)->end_frame();
    if (i >= 100) {
      cpu.push_back(process_cpu_ms() - c0);
      wall.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - w0).count());
    }
  }
  const char* what = every_card ? "guide, update banner and Advanced open" : "status only";
  std::printf("frame CPU (update and draw), %s: median %.2f ms, p99 %.2f ms (goal: p99 under 30 ms)\n", what,
              percentile(cpu, 0.5), percentile(cpu, 0.99));
  std::printf("frame wall time, %s: median %.2f ms, p99 %.2f ms\n", what, percentile(wall, 0.5),
              percentile(wall, 0.99));
}

}  // namespace

int main() {
  test::XServer x;
  ::setenv("DISPLAY", x.display().c_str(), 1);
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  frame_times(false);
  frame_times(true);
  const auto span = 10s;
  const double window = idle_window_cpu_ms(span);
  const double bare = bare_window_cpu_ms(span);
  std::printf("idle CPU over %lld s at the repaint floor: window %.1f ms, bare GLFW window %.1f ms, ratio %.2f "
              "(goal: at most 1.3)\n",
              static_cast<long long>(span.count()), window, bare, bare > 0 ? window / bare : 0.0);
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("peak RSS: %.1f MiB\n", usage.ru_maxrss / 1024.0);
  return 0;
}
