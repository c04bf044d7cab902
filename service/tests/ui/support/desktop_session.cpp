/*
 * Runs a Python settings portal as a child process on the test's session bus, changes its values
 * over D-Bus, and sends close messages to X11 windows. Construction returns only once the child
 * has printed "ready", so the setters can be used straight away. Both setters pass through one
 * helper, which connects to the bus address kept from construction. The close request shares
 * nothing with the portal and opens its own X connection.
 */
#include "ui/support/desktop_session.hpp"

#include <X11/Xlib.h>
#include <signal.h>

#include <stdexcept>

#include <fmt/format.h>
#include <sdbus-c++/sdbus-c++.h>

namespace corvane::test {
using namespace std::chrono_literals;

FakePortal::FakePortal(const SessionBus& bus, const PortalValues& values) : bus_address_(bus.address()) {
  std::vector<std::string> args{CORVANE_UI_TEST_DIR "/support/fake_portal.py", "--version",
                                std::to_string(values.version)};
  // An unset optional adds no flag at all, so the script can tell a missing value from a zero one.
  if (values.color_scheme) args.insert(args.end(), {"--color-scheme", std::to_string(*values.color_scheme)});
  if (values.contrast) args.insert(args.end(), {"--contrast", std::to_string(*values.contrast)});
  if (values.accent) {
    args.insert(args.end(), {"--accent", fmt::format("{},{},{}", (*values.accent)[0], (*values.accent)[1],
                                                     (*values.accent)[2])});
  }
  child_ = std::make_unique<Child>("/usr/bin/python3", args, bus.env());
  // If this throws, the destructor below does not run, because the object was never fully
  // constructed; only the members are destroyed.
  if (!child_->wait_for_stdout("ready", 10s)) throw std::runtime_error("fake portal did not start: " + child_->err());
}

FakePortal::~FakePortal() {
  child_->signal(SIGTERM);
  (void)child_->wait(5s);
}

namespace {
// Each call opens a fresh connection and blocks until the portal replies; an error reply surfaces
// as an sdbus::Error. The variant fixes the D-Bus type: a scheme travels as "u", an accent as
// "(ddd)".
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
  // With an empty event mask the X server delivers the event to the client that created the
  // window, whatever events it selected.
  XSendEvent(display, window, False, NoEventMask, &event);
  XFlush(display);
  XCloseDisplay(display);
}

}  // namespace corvane::test
