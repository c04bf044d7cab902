#include "ui/support/desktop_session.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <sdbus-c++/sdbus-c++.h>

namespace corvane::test {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Reads from `fd` until a newline or `timeout`.
std::string read_line(int fd, std::chrono::milliseconds timeout) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char c = 0;
    if (::read(fd, &c, 1) != 1) break;
    if (c == '\n') return line;
    line += c;
  }
  return line;
}

void end(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 50; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(20ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

}  // namespace

XServer::XServer() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  const std::string fd_text = std::to_string(3);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 3);
    const int null_fd = ::open("/dev/null", O_RDWR);
    ::dup2(null_fd, 0);
    ::dup2(null_fd, 1);
    ::dup2(null_fd, 2);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten", "tcp", "-noreset",
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  pid_ = pid;
  const std::string number = read_line(fds[0], 10s);
  ::close(fds[0]);
  if (number.empty()) {
    end(pid_);
    throw std::runtime_error("Xvfb did not start");
  }
  display_ = ":" + number;
}

XServer::~XServer() { kill(); }

void XServer::kill() {
  end(pid_);
  pid_ = -1;
}

FakePortal::FakePortal(const std::string& bus_address, const PortalValues& values) : bus_address_(bus_address) {
  std::vector<std::string> args{CORVANE_UI_TEST_DIR "/support/fake_portal.py", "--version",
                                std::to_string(values.version)};
  if (values.color_scheme) args.insert(args.end(), {"--color-scheme", std::to_string(*values.color_scheme)});
  if (values.contrast) args.insert(args.end(), {"--contrast", std::to_string(*values.contrast)});
  if (values.accent) {
    args.insert(args.end(), {"--accent", fmt::format("{},{},{}", (*values.accent)[0], (*values.accent)[1],
                                                     (*values.accent)[2])});
  }
  std::map<std::string, std::string> env{{"DBUS_SESSION_BUS_ADDRESS", bus_address}};
  if (const char* path = std::getenv("PATH")) env["PATH"] = path;
  child_ = std::make_unique<Child>("/usr/bin/python3", args, env);
  if (!child_->wait_for_stdout("ready", 10s)) throw std::runtime_error("fake portal did not start: " + child_->err());
}

FakePortal::~FakePortal() {
  child_->signal(SIGTERM);
  (void)child_->wait(5s);
}

namespace {
void change(const std::string& bus_address, const std::string& key, const sdbus::Variant& value) {
  auto proxy = sdbus::createProxy(sdbus::createSessionBusConnectionWithAddress(bus_address),
                                  "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop");
  proxy->callMethod("Change").onInterface("org.corvane.FakePortal").withArguments(key, value);
}
}  // namespace

void FakePortal::set_color_scheme(std::uint32_t scheme) { change(bus_address_, "color-scheme", sdbus::Variant(scheme)); }

void FakePortal::set_accent(double red, double green, double blue) {
  change(bus_address_, "accent-color", sdbus::Variant(sdbus::Struct<double, double, double>(red, green, blue)));
}

std::array<int, 3> Image::at(int x, int y) const {
  const std::size_t i = (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)) * 3;
  return {rgb[i], rgb[i + 1], rgb[i + 2]};
}

std::string x_tool(const std::string& display, const std::vector<std::string>& command) {
  std::map<std::string, std::string> env{{"DISPLAY", display}};
  if (const char* path = std::getenv("PATH")) env["PATH"] = path;
  const std::string program = command.front().front() == '/' ? command.front() : "/usr/bin/" + command.front();
  const auto done = run(program, std::vector<std::string>(command.begin() + 1, command.end()), env, 20s);
  return done.out;
}

Image screenshot(const std::string& display, const fs::path& png) {
  fs::create_directories(png.parent_path());
  const fs::path raw = png.string() + ".rgb";
  x_tool(display, {"import", "-window", "root", png.string()});
  x_tool(display, {"convert", png.string(), "-depth", "8", "rgb:" + raw.string()});
  Image image;
  image.width = 1280;
  image.height = 1024;
  std::ifstream in(raw, std::ios::binary);
  image.rgb.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  fs::remove(raw);
  if (image.rgb.size() != static_cast<std::size_t>(image.width * image.height * 3)) {
    throw std::runtime_error("screenshot has an unexpected size");
  }
  return image;
}

std::optional<unsigned long> find_window(const std::string& display, const std::string& name,
                                         std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  do {
    const std::string out = x_tool(display, {"xdotool", "search", "--name", "^" + name + "$"});
    if (!out.empty()) return std::stoul(out);
    std::this_thread::sleep_for(100ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return std::nullopt;
}

void send_close_request(const std::string& display_name, unsigned long window) {
  Display* display = XOpenDisplay(display_name.c_str());
  if (display == nullptr) throw std::runtime_error("cannot open " + display_name);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, window, False, NoEventMask, &event);
  XFlush(display);
  XCloseDisplay(display);
}

fs::path artifact_dir() {
  if (const char* dir = std::getenv("CORVANE_TEST_ARTIFACTS"); dir != nullptr && *dir != '\0') return dir;
  return "/tmp/corvane-ui-shots";
}

}  // namespace corvane::test
