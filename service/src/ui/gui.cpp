/*
 * Sets up the main window, runs its frame loop on the calling thread and takes it all down again.
 * run() hands over to run_window(), which opens the window, bakes the fonts, starts the portal
 * reader and the optional tray, then stays in run_frame_loop() until that returns. A shared
 * WindowMailbox links the raise server, the portal callback and the tray builder to the loop. The
 * teardown differs when the X connection has been lost.
 */
#include "ui/gui.hpp"

#include "app/app.hpp"
#include "base/log.hpp"
#include "desktop/portal_settings.hpp"
#include "desktop/x_errors.hpp"
#include "platform/single_instance.hpp"
#include "ui/fonts.hpp"
#include "ui/gui_app.hpp"
#include "ui/native_window.hpp"
#include "ui/window_mailbox.hpp"

namespace corvane::gui {
namespace {

const log::Target kLog{"corvane::gui"};

Result<void> run_window(const std::shared_ptr<App>& app, bool show_tray, const TrayBuilder& build_tray) {
  auto mailbox = std::make_shared<WindowMailbox>();
  // A second copy's raise request, answered on the server's thread through the mailbox.
  auto raise = RaiseServer::start([mailbox] {
    kLog.info("raise requested by a second copy");
    mailbox->post(WindowCommand::Raise);
  });
  if (!raise) kLog.warn("raise requests will not be answered: {}", raise.error());

  auto opened = NativeWindow::open(WindowOptions{});
  if (!opened) {
    kLog.error("window toolkit: {:#}", opened.error());
    return std::unexpected(std::move(opened.error()).context("window toolkit"));
  }
  std::unique_ptr<NativeWindow> window = std::move(*opened);
  kLog.info("window creation callback running");
  mailbox->set_wake(&NativeWindow::wake);
  install_fonts(*ImGui::GetIO().Fonts);
  auto portal = desktop::PortalSettings::start([mailbox] { mailbox->request_repaint(); });

  std::unique_ptr<TrayIcon> tray;
  if (show_tray) {
    if (build_tray) {
      tray = build_tray(app, mailbox);
    } else {
      kLog.warn("tray icon disabled (build failed): {}", "no notification-area icon in this build");
    }
  }
  window->rescue_offscreen();
  kLog.info("force_show_normal: was_visible={} \u2192 shown normal", window->visible());
  window->show();

  {
    // Destroyed in reverse order at the closing brace: gui refers to actions, and actions deletes
    // its textures, which needs the window still open.
    NativeWindowActions actions(*window);
    GuiApp gui(app_controller(app), actions, std::move(tray), portal.get());
    run_frame_loop(*window, actions, gui, *mailbox);
  }
  // The raise server outlives the window and may still post, so the wake function is taken out
  // before the window goes.
  mailbox->set_wake(nullptr);
  if (desktop::x_connection_lost()) {
    // The normal shutdown path, not Xlib's exit().
    app->shutdown.store(true, std::memory_order_seq_cst);
    portal.reset();
    (void)window.release();  // nothing may talk to the lost X server again
    return {};
  }
  portal.reset();
  window.reset();
  return {};
}

}  // namespace

Result<void> run(std::shared_ptr<App> app, bool show_tray, const TrayBuilder& build_tray) {
  kLog.info("gui::run starting (tray={})", show_tray);
  auto result = run_window(app, show_tray, build_tray);
  app.reset();
  if (result) kLog.info("gui::run: run loop returned cleanly");
  return result;
}

}  // namespace corvane::gui
