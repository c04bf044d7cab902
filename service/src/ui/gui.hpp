// The ui/ folder: the user interfaces: the main window (this file) and the console speaker
// picker (picker).
//
// The main window (title "Corvane"). It runs the window's event loop on the calling thread,
// the process's main thread, until the window closes or the program shuts down.
#pragma once

#include <memory>

#include "base/error.hpp"

namespace corvane {

class App;

namespace gui {
Result<void> run(std::shared_ptr<App> app, bool show_tray);
}

}  // namespace corvane
