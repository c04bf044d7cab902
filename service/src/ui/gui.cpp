#include "ui/gui.hpp"

#include <chrono>
#include <thread>

#include "app/app.hpp"
#include "base/log.hpp"
#include "platform/single_instance.hpp"

namespace corvane::gui {
namespace {
const log::Target kLog{"corvane::gui"};
}

// Until the window arrives this keeps the window-mode process alive and answers a second
// copy's raise request, so single-instance behaviour already holds.
Result<void> run(std::shared_ptr<App> app, bool show_tray) {
  kLog.info("gui::run starting (tray={})", show_tray);
  auto raise = RaiseServer::start([] { kLog.info("raise requested by a second copy"); });
  if (!raise) kLog.warn("raise requests will not be answered: {}", raise.error());
  while (!app->shutdown.load()) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  return {};
}

}  // namespace corvane::gui
