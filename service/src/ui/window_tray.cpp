#include "ui/window_tray.hpp"

#include <utility>

#include "desktop/opener.hpp"

namespace corvane::gui {
namespace {

class HeldTray final : public TrayIcon {
 public:
  explicit HeldTray(std::unique_ptr<tray::TrayHandle> handle) : handle_(std::move(handle)) {}
  void refresh() override { tray::refresh(*handle_); }
  bool present() const override { return tray::present(*handle_); }

 private:
  std::unique_ptr<tray::TrayHandle> handle_;
};

}  // namespace

tray::WindowLink window_link(std::shared_ptr<WindowMailbox> mailbox) {
  tray::WindowLink link;
  link.show_window = [mailbox] { mailbox->post(WindowCommand::Raise); };
  link.request_repaint = [mailbox] { mailbox->request_repaint(); };
  // A hidden window comes up first, as the program's closing does; the frame that sees the
  // shutdown flag then drops the tray and closes the window.
  link.quit = [mailbox] { mailbox->post(WindowCommand::Raise); };
  // A frame soon, which reads the change: closing the window then asks or quits.
  link.tray_present = [mailbox](bool) { mailbox->request_repaint(); };
  link.open_web_page = [](const desktop::WebPage& page) { return desktop::open_web_page(page); };
  link.open_folder = [](const std::filesystem::path& folder) { return desktop::open_target(folder.string()); };
  return link;
}

std::unique_ptr<TrayIcon> hold_tray(std::unique_ptr<tray::TrayHandle> handle) {
  if (!handle) return nullptr;
  return std::make_unique<HeldTray>(std::move(handle));
}

}  // namespace corvane::gui
