// Xlib's error handling for the window. Protocol errors (a request on a window that went
// away, say) are logged and do not end the program. A lost X connection does not call
// exit() either, as Xlib's default does: it marks the connection lost and runs the callback,
// so that the window's frame loop takes the program's normal shutdown path.
#pragma once

#include <functional>

struct _XDisplay;

namespace corvane::desktop {

// Installs the process-wide protocol and I/O error handlers and, on this display, the exit
// handler of Xlib 1.7 and later (Debian 12 ships 1.8), which lets the program go on after
// the connection is lost. `on_lost` runs once, on the thread that met the loss.
void install_x_error_handlers(_XDisplay* display, std::function<void()> on_lost);

// Puts the protocol error handler back: GLFW 3.3 resets Xlib's handler to the default one
// (which ends the process) after each call that grabs it. Cheap enough for every frame.
void keep_x_error_handler();

// Whether the X connection was lost (then no X or GLFW call may touch it again).
bool x_connection_lost();

}  // namespace corvane::desktop
