// The window object: one frame of the main window in its fixed order (icon, repaint floor,
// shortcuts, theme, tray, close request, shutdown, the prompts' hand-over, the dialogs, the
// content), and the layout skeleton the cards go into.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/portal_settings.hpp"
#include "ui/advanced_card.hpp"
#include "ui/controller.hpp"
#include "ui/dialogs.hpp"
#include "ui/help_popup.hpp"
#include "ui/look.hpp"
#include "ui/native_window.hpp"
#include "ui/status.hpp"
#include "ui/window_mailbox.hpp"

namespace corvane::gui {

struct PasswordPrompt {
  std::string speaker_id;
  std::string name;
  PromptText text;
};
struct PinPrompt {
  std::string speaker_id;
  std::string name;
  PromptText text;
};

// The notification-area icon as the window holds it: refreshed every frame, gone at shutdown.
class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  virtual void refresh() = 0;
  // Whether a panel shows the icon now (the tray asks for a frame when this changes). Only
  // then can closing the window hide it to the tray.
  virtual bool present() const = 0;
};

// What the frame loop does to the native window; the tests' in-process frames have none.
class WindowActions {
 public:
  virtual ~WindowActions() = default;
  virtual void set_icon(StatusMark mark) = 0;
  virtual bool close_requested() = 0;
  virtual void cancel_close() = 0;
  virtual void hide() = 0;
  virtual void raise_and_focus() = 0;
  virtual void close() = 0;
  virtual const std::vector<KeyPress>& key_presses() = 0;
  // The 64 × 64 header mark as a texture, made on first use; null where nothing renders.
  virtual ImTextureID mark_texture(StatusMark mark) = 0;
};

// The frame loop's hands on a native window.
class NativeWindowActions final : public WindowActions {
 public:
  explicit NativeWindowActions(NativeWindow& window);
  ~NativeWindowActions() override;
  NativeWindowActions(const NativeWindowActions&) = delete;
  NativeWindowActions& operator=(const NativeWindowActions&) = delete;

  void set_icon(StatusMark mark) override;
  bool close_requested() override;
  void cancel_close() override;
  void hide() override;
  void raise_and_focus() override;
  void close() override { close_ = true; }
  const std::vector<KeyPress>& key_presses() override;
  ImTextureID mark_texture(StatusMark mark) override;
  bool closing() const { return close_; }

 private:
  NativeWindow& window_;
  std::vector<std::uint8_t> icons_[3];
  std::uint32_t textures_[3] = {0, 0, 0};
  bool close_ = false;
};

// The four shortcuts: each consumes every matching press of the frame (Ctrl+Shift+R is
// looked at before Ctrl+R, which also matches presses made with Shift or Alt).
void handle_shortcuts(const std::vector<KeyPress>& presses, WindowController& controller);

// The PIN prompt's hand-over rule: none closes it, a pairing for the same id keeps it (and
// what was typed), another id replaces it.
void follow_pending_pairing(std::optional<PinPrompt>& prompt, const std::optional<PendingPin>& pending);

class GuiApp {
 public:
  GuiApp(std::unique_ptr<WindowController> controller, WindowActions& window, std::unique_ptr<TrayIcon> tray,
         const desktop::PortalSettings* portal);
  ~GuiApp();

  void update();

  // Opened by the speakers card.
  void open_password_prompt(std::string speaker_id, std::string name, std::string_view stored);
  // A tray is built and a panel shows it: closing the window asks (or hides it) instead of
  // quitting.
  bool tray_present() const { return tray_ != nullptr && tray_->present(); }
  WindowController& controller() { return *controller_; }
  std::uint64_t frame_count() const { return frame_count_; }
  bool close_dialog_open() const { return close_dialog_open_; }
  const std::optional<PinPrompt>& pin_prompt() const { return pin_prompt_; }
  const std::optional<PasswordPrompt>& password_prompt() const { return password_prompt_; }
  void set_theme(ThemePreference theme) { theme_ = theme; }
  ThemePreference theme() const { return theme_; }
  bool guide_hidden() const { return guide_hidden_; }
  bool advanced_open() const { return advanced_.open; }
  void set_advanced_open(bool open) { advanced_.open = open; }

 private:
  void show_content(const Palette& palette);
  void show_header_mark(const Palette& palette, const StatusView& view);
  float show_cards(const Palette& palette, const StatusView& view);
  void run_prompts(const Palette& palette, bool blocked);
  void close_password_prompt();
  void close_pin_prompt();

  std::unique_ptr<WindowController> controller_;
  WindowActions& window_;
  std::unique_ptr<TrayIcon> tray_;
  const desktop::PortalSettings* portal_;
  std::optional<PasswordPrompt> password_prompt_;
  std::optional<PinPrompt> pin_prompt_;
  std::chrono::steady_clock::time_point last_repaint_request_;
  std::uint64_t frame_count_ = 0;
  std::optional<desktop::Rgb> applied_accent_;
  std::optional<bool> applied_high_contrast_;
  bool close_dialog_open_ = false;
  bool always_minimise_ = false;
  AdvancedCard advanced_;
  bool guide_hidden_ = false;
  StatusMark window_mark_ = StatusMark::Idle;
  ThemePreference theme_ = ThemePreference::System;
  std::optional<bool> applied_dark_;
  bool closing_ = false;
};

// The frame loop: sleeps until a repaint is due (never longer than the repaint floor), input
// comes or another thread wakes it; drains the mailbox; runs one frame. Returns when a frame
// closed the window, a close request came on the first frame, or the X connection was lost.
void run_frame_loop(NativeWindow& window, NativeWindowActions& actions, GuiApp& gui, WindowMailbox& mailbox);

}  // namespace corvane::gui
