/*
 * Draws the main window frame by frame and carries user input to the controller. run_frame_loop()
 * sleeps, applies mailbox commands and calls GuiApp::update(), which settles icon, theme, close
 * request, shutdown and prompts before it draws the cards. GuiApp reaches the window through
 * WindowActions; NativeWindowActions forwards those calls and holds the close flag that ends the
 * loop. A request to quit goes to the controller first and becomes that flag in update(), in the
 * same frame or the next. The drawing uses the current ImGui and OpenGL contexts, so it must stay
 * on the window's thread.
 */
#include "ui/gui_app.hpp"

#include <GL/gl.h>
#include <cfloat>
#include <GLFW/glfw3.h>
#include <imgui_internal.h>

#include <fmt/format.h>

#include "base/log.hpp"
#include "desktop/x_errors.hpp"
#include "ui/banners.hpp"
#include "ui/fonts.hpp"
#include "ui/guide_card.hpp"
#include "ui/status_mark.hpp"
#include "ui/widgets.hpp"

namespace corvane::gui {
namespace {

const log::Target kLog{"corvane::gui"};

// Both the spacing of the repaints update() asks for and the sleep used when the repaint clock has
// no deadline.
constexpr auto kRepaintFloor = std::chrono::milliseconds(100);

bool ctrl(int mods) { return (mods & GLFW_MOD_CONTROL) != 0; }
bool shift(int mods) { return (mods & GLFW_MOD_SHIFT) != 0; }

// The dummy is shortened by the vertical spacing ImGui adds after it: with a spacing of 8,
// space(12) draws a dummy of 4. A height below the spacing gives 0, not a negative size.
void space(float height) { ImGui::Dummy(ImVec2(0, std::max(0.0f, height - ImGui::GetStyle().ItemSpacing.y))); }

// An empty card frame where a card of its own will go.
void card_place(const Palette& p, const char* id, float height) {
  ImGui::PushID(id);
  frame(card_style(p), [height] { ImGui::Dummy(ImVec2(1, height)); });
  ImGui::PopID();
}

}  // namespace

NativeWindowActions::NativeWindowActions(NativeWindow& window) : window_(window) {
  // Rendered once for all three marks, so set_icon() only looks one up. The enum values serve as
  // indices 0 to 2, and the 128 must match the size passed in set_icon().
  for (int i = 0; i < 3; ++i) icons_[i] = mark_picture(static_cast<StatusMark>(i), 128);
}

// Needs the window's GL context, so this object must go before the window. Once the X connection
// is lost the GL calls are skipped, as they could use that connection.
NativeWindowActions::~NativeWindowActions() {
  if (desktop::x_connection_lost()) return;
  for (std::uint32_t texture : textures_) {
    if (texture != 0) glDeleteTextures(1, &texture);
  }
}

void NativeWindowActions::set_icon(StatusMark mark) { window_.set_icon(icons_[static_cast<int>(mark)], 128); }
bool NativeWindowActions::close_requested() { return window_.close_requested(); }
void NativeWindowActions::cancel_close() { window_.cancel_close(); }
void NativeWindowActions::hide() { window_.hide(); }
void NativeWindowActions::raise_and_focus() { window_.raise_and_focus(); }
const std::vector<KeyPress>& NativeWindowActions::key_presses() { return window_.key_presses(); }

ImTextureID NativeWindowActions::mark_texture(StatusMark mark) {
  const int index = static_cast<int>(mark);
  // Zero means not made yet, since glGenTextures does not hand out the name 0. Later frames reuse
  // the stored name.
  if (textures_[index] == 0) {
    const std::vector<std::uint8_t> pixels = mark_picture(mark, 64);
    glGenTextures(1, &textures_[index]);
    glBindTexture(GL_TEXTURE_2D, textures_[index]);
    // The default minification filter expects mipmaps. With level 0 alone uploaded, the texture
    // would be incomplete without this setting.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    // GL reads 64 × 64 × 4 = 16384 bytes here, so the picture must be tightly packed RGBA of that
    // size.
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 64, 64, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
  }
  return reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(textures_[index]));
}

// Takes the presses in order and skips those without Ctrl. Failed calls to resync() and
// set_streaming() end up as status text, so a shortcut has no other error path.
void handle_shortcuts(const std::vector<KeyPress>& presses, WindowController& controller) {
  for (const KeyPress& press : presses) {
    if (!ctrl(press.mods)) continue;
    if (press.key == GLFW_KEY_R && shift(press.mods)) {
      if (auto result = controller.resync(); !result) {
        controller.set_status(fmt::format("Resync failed: {}", result.error()));
      }
    } else if (press.key == GLFW_KEY_R) {
      controller.trigger_rescan();
    } else if (press.key == GLFW_KEY_E) {
      // Disabling ends the session, so without one there is nothing to switch.
      if (controller.has_session()) {
        if (auto result = controller.set_streaming(!controller.streaming_enabled()); !result) {
          controller.set_status(fmt::format("Couldn't change streaming state: {}", result.error()));
        }
      }
    } else if (press.key == GLFW_KEY_Q) {
      // Nothing is closed here: update() asks shutdown_requested() further down the same frame and
      // does the closing there.
      controller.request_shutdown();
    }
  }
}

// Just the ids are compared, so a pending pairing with the same id but a new name leaves the old
// name in the prompt's title.
void follow_pending_pairing(std::optional<PinPrompt>& prompt, const std::optional<PendingPin>& pending) {
  if (!pending) {
    prompt.reset();
  } else if (!prompt || prompt->speaker_id != pending->speaker_id) {
    prompt.emplace();
    prompt->speaker_id = pending->speaker_id;
    prompt->name = pending->name;
  }
}

GuiApp::GuiApp(std::unique_ptr<WindowController> controller, WindowActions& window, std::unique_ptr<TrayIcon> tray,
               const desktop::PortalSettings* portal)
    : controller_(std::move(controller)),
      window_(window),
      tray_(std::move(tray)),
      portal_(portal),
      last_repaint_request_(std::chrono::steady_clock::now()) {
  // The frames work on this copy; update() writes it back to the controller when the close dialog
  // changes it.
  always_minimise_ = controller_->always_minimise_to_tray();
  request_repaint_after(kRepaintFloor);
}

// Goes through the close functions rather than plain member destruction, so that
// forget_typed_text() also runs for a prompt still open at the end.
GuiApp::~GuiApp() {
  close_password_prompt();
  close_pin_prompt();
}

// Replaces a password prompt that is already open, along with what was typed in it. The field
// starts with the stored password.
void GuiApp::open_password_prompt(std::string speaker_id, std::string name, std::string_view stored) {
  password_prompt_.emplace();
  password_prompt_->speaker_id = std::move(speaker_id);
  password_prompt_->name = std::move(name);
  password_prompt_->text.assign(stored);
}

void GuiApp::close_password_prompt() {
  // Without this return, closing a prompt that is not open would still call forget_typed_text(),
  // possibly while the other prompt is in use.
  if (!password_prompt_) return;
  password_prompt_.reset();
  forget_typed_text();
}

void GuiApp::close_pin_prompt() {
  if (!pin_prompt_) return;
  pin_prompt_.reset();
  forget_typed_text();
}

// Call between begin_frame() and end_frame(), as it draws. The icon is settled before the
// shortcuts run, so a mark they change reaches the window icon in the next frame, while
// show_content() reads the status afresh.
void GuiApp::update() {
  // 1-3: the count, the window icon, the first frame's line.
  if (frame_count_ != UINT64_MAX) ++frame_count_;
  const StatusView view = read_status(*controller_);
  // window_mark_ starts as Idle, which run_frame_loop() has already set on the window, so
  // set_icon() is called for changes alone.
  if (const StatusMark mark = view.mark(); mark != window_mark_) {
    window_.set_icon(mark);
    window_mark_ = mark;
  }
  if (frame_count_ == 1) kLog.info("first GUI frame painting");

  // 4: the repaint floor, so the window shows what other threads changed. Asked for on
  // every frame: an earlier request (a key release, an animation) that used up the pending
  // deadline must not leave the window without one.
  const auto now = std::chrono::steady_clock::now();
  // Frames in between do not push the deadline back. With the last request at 0 ms, a frame at 40
  // ms asks for 100 ms again; one at 100 ms moves the base and asks for 200 ms.
  if (now - last_repaint_request_ >= kRepaintFloor) last_repaint_request_ = now;
  repaint_clock().request_at(last_repaint_request_ + kRepaintFloor);

  // 6: shortcuts.
  handle_shortcuts(window_.key_presses(), *controller_);

  // 7-8: theme and palette. The portal's values are one atomic load.
  const desktop::Appearance appearance = portal_ != nullptr ? portal_->current() : desktop::Appearance{};
  bool dark = appearance.dark;
  Accent accent = appearance.accent;
  // A theme picked by hand overrides the desktop's dark setting and drops its accent colour, but
  // high contrast still follows the desktop.
  if (theme_ != ThemePreference::System) {
    dark = theme_ == ThemePreference::Dark;
    accent.reset();
  }
  // applied_dark_ is empty before the first frame, which forces the first apply_style(). The
  // accent could not show this, because an empty accent is also a valid setting.
  if (!applied_dark_ || *applied_dark_ != dark || applied_accent_ != accent ||
      applied_high_contrast_ != appearance.high_contrast) {
    apply_style(dark, accent, appearance.high_contrast);
    applied_dark_ = dark;
    applied_accent_ = accent;
    applied_high_contrast_ = appearance.high_contrast;
  }
  const Palette p = palette(dark, accent);

  // 9: the tray.
  if (tray_) tray_->refresh();

  // 10: a close request (not on the first frame, which lets it through).
  if (window_.close_requested() && frame_count_ > 1 && !controller_->shutdown_requested()) {
    // Taken back in each of the three cases: hiding and asking need the window to stay, and
    // quitting goes through the shutdown step below.
    window_.cancel_close();
    if (!tray_present()) {
      controller_->request_shutdown();
    } else if (!always_minimise_) {
      close_dialog_open_ = true;
    } else {
      window_.hide();
    }
  }

  // 11: shutdown, however it was asked for.
  if (controller_->shutdown_requested()) {
    // From here on tray_present() is false and the refresh step is skipped. The window is raised
    // once, guarded by closing_, though close() may be repeated.
    tray_.reset();
    if (!closing_) window_.raise_and_focus();
    closing_ = true;
    // Merely sets a flag in NativeWindowActions. The rest of this frame is still drawn, and the
    // loop leaves after end_frame().
    window_.close();
  }

  // 12: the PIN prompt follows the pairing that waits.
  if (!password_prompt_ && !close_dialog_open_) {
    // The pairing can end without the user touching the prompt, so the typed text is forgotten
    // here too. While the password prompt or the close dialog is open, the PIN prompt is neither
    // opened, replaced nor removed.
    const bool had = pin_prompt_.has_value();
    follow_pending_pairing(pin_prompt_, controller_->pending_pairing());
    if (had && !pin_prompt_) forget_typed_text();
  }

  // 13: the close dialog. The prompts behind it stay blocked for the whole frame in which
  // it closes, so that one Escape never cancels both.
  const bool close_dialog_shown = close_dialog_open_;
  if (close_dialog_open_) {
    // A copy, so that a change can be told apart and saved at once, even in a frame where no
    // choice is made.
    bool always = always_minimise_;
    const auto choice = close_dialog(p, always);
    if (always != always_minimise_) {
      always_minimise_ = always;
      controller_->set_always_minimise_to_tray(always);
    }
    if (choice) {
      close_dialog_open_ = false;
      if (*choice == CloseChoice::MinimiseToTray) {
        window_.hide();
      } else if (*choice == CloseChoice::Quit) {
        // The shutdown step has already run in this frame, so the request is handled in the next
        // one. The repaint brings that frame without waiting for the floor.
        controller_->request_shutdown();
        request_repaint();
      }
    }
  }

  // 14-15: the prompts.
  run_prompts(p, close_dialog_shown);

  // 16: the central panel.
  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(viewport->WorkPos);
  ImGui::SetNextWindowSize(viewport->WorkSize);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(16, 16));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
  ImGui::PushStyleColor(ImGuiCol_WindowBg, to_vec4(p.background));
  ImGui::Begin("##central_panel", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                   ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoScrollWithMouse);
  // Begin() has read the padding, rounding and border by now. Popping them here keeps them from
  // leaking into what is drawn inside; the count matches the three pushes.
  ImGui::PopStyleVar(3);
  ImGui::PopStyleColor();
  // Worked out after the prompts, so one closed in this frame no longer disables the content. As a
  // constant it also keeps BeginDisabled() and EndDisabled() paired if the content opens a prompt.
  const bool dialog_open = close_dialog_open_ || password_prompt_ || pin_prompt_;
  if (dialog_open) ImGui::BeginDisabled();
  show_content(p);
  if (dialog_open) ImGui::EndDisabled();
  ImGui::End();
}

void GuiApp::run_prompts(const Palette& p, bool blocked) {
  if (password_prompt_) {
    const std::string title = fmt::format("Password for {}", password_prompt_->name);
    PromptTexts texts{title,
                      "This speaker requires an AirPlay password. Enter it to connect \u2014 it'll be remembered for "
                      "next time.",
                      "AirPlay password", true, "Connect", false, blocked};
    const PromptOutcome outcome = text_prompt(p, texts, password_prompt_->text);
    if (outcome == PromptOutcome::Cancelled) {
      close_password_prompt();
    } else if (outcome == PromptOutcome::Submitted) {
      // Copied because closing the prompt destroys its id, which select_async() still needs. The
      // password is set first so that it is in place before the selection starts.
      const std::string id = password_prompt_->speaker_id;
      controller_->set_airplay_password(id, password_prompt_->text.trimmed());
      close_password_prompt();
      controller_->select_async(id, true);
    }
  }
  if (pin_prompt_) {
    const std::string title = fmt::format("Pair with {}", pin_prompt_->name);
    PromptTexts texts{title,
                      "This receiver needs one-time pairing. A PIN should now be showing on its screen \u2014 enter "
                      "it here to pair. It'll be remembered, so you won't need to do this again.",
                      "PIN shown on the device", false, "Pair", true,
                      blocked || password_prompt_.has_value()};
    const PromptOutcome outcome = text_prompt(p, texts, pin_prompt_->text);
    if (outcome == PromptOutcome::Cancelled) {
      // The empty PIN below tells the controller of the cancel. If the pairing stayed pending,
      // follow_pending_pairing() would open the prompt again in the next frame.
      close_pin_prompt();
      (void)controller_->submit_pairing_pin(std::nullopt);
    } else if (outcome == PromptOutcome::Submitted) {
      // Submit before closing, because the text lives in the prompt. A false result is reported in
      // the status once the prompt is gone.
      const bool taken = controller_->submit_pairing_pin(pin_prompt_->text.trimmed());
      close_pin_prompt();
      if (!taken) controller_->set_status("The pairing window expired \u2014 select the speaker again to retry.");
    }
  }
}

void GuiApp::show_header_mark(const Palette& p, const StatusView& view) {
  const ImVec2 row = ImGui::GetCursorScreenPos();
  if (ImTextureID texture = window_.mark_texture(view.mark())) {
    ImGui::Image(texture, ImVec2(38, 38));
  } else {
    // Takes the same 38 × 38 space, so the title and the row height do not depend on a texture
    // being there.
    ImGui::Dummy(ImVec2(38, 38));
  }
  const float mark_bottom = ImGui::GetItemRectMax().y;
  ImGui::SetCursorScreenPos(ImVec2(row.x + 38 + 12, row.y));
  header_title(p);
  const float title_bottom = ImGui::GetItemRectMax().y;
  // The taller of the two sets the row: a 38-point mark beside a 30-point title gives 38. The
  // dummy at the end claims this height, so what follows starts below the row wherever the help
  // button left the cursor.
  const float height = std::max(mark_bottom, title_bottom) - row.y;
  // The help button and the theme switch at the right end of this row.
  ImGui::SetCursorScreenPos(row);
  help_and_theme(p, *controller_, {theme_, guide_hidden_}, height);
  ImGui::SetCursorScreenPos(row);
  ImGui::Dummy(ImVec2(1, height));
}

void GuiApp::show_content(const Palette& p) {
  const StatusView view = read_status(*controller_);
  // The header row: 18 points in from both sides, no fill or border.
  FrameStyle header;
  header.margin = ImVec2(18, 0);
  header.border_width = 0;
  header.fill = {0, 0, 0, 0};
  frame(header, [&] { show_header_mark(p, view); });
  space(12);

  ImGui::PushStyleColor(ImGuiCol_ChildBg, ImVec4(0, 0, 0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  // The cards scroll in their own child window, which leaves the header above them in place.
  ImGui::BeginChild("##cards", ImVec2(0, 0), false, ImGuiWindowFlags_NoBackground);
  // As wide as the cards.
  const float visible_width = ImGui::GetContentRegionAvail().x - 16;
  const float status_bottom = show_cards(p, view);
  // Must be read before EndChild(), as GetWindowPos() answers for the current window.
  const ImVec2 visible_min = ImGui::GetWindowPos();
  ImGui::EndChild();
  ImGui::PopStyleVar();
  ImGui::PopStyleColor();

  // The status line, pinned to the top while the status card is out of sight.
  const float top = visible_min.y;
  // Both values are screen positions. With the top at 80, the line appears once the status card's
  // bottom has scrolled up to 81 or less. The call is made in each frame, shown or not, so the
  // animation can run both ways.
  const float t = animate_bool(ImGui::GetID("pinned-status-overlay"), top + 1 >= status_bottom, 0.18f);
  if (t > 0) {
    // Slides in from above: at t = 0.5 it sits 14 points over its final place, at t = 1 exactly on
    // the top edge.
    ImGui::SetNextWindowPos(ImVec2(visible_min.x, top - 28 * (1 - t)));
    ImGui::SetNextWindowSizeConstraints(ImVec2(visible_width, 0), ImVec2(visible_width, FLT_MAX));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
    ImGui::Begin("##pinned-status-area", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                     ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_AlwaysAutoResize |
                     ImGuiWindowFlags_NoFocusOnAppearing);
    status_line(p, *controller_, view);
    ImGui::End();
    ImGui::PopStyleVar(2);
  }
}

// Draws the cards from top to bottom and returns the screen position of the status card's bottom
// edge, which show_content() needs for the pinned line.
float GuiApp::show_cards(const Palette& p, const StatusView& view) {
  // Room for the scroll bar.
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  // These are ImGui's internal layout limits. Both are moved in by 16 points for the cards and
  // must be put back before returning.
  const float saved = window->WorkRect.Max.x;
  const float saved_content = window->ContentRegionRect.Max.x;
  window->WorkRect.Max.x = window->ContentRegionRect.Max.x = ImGui::GetCursorScreenPos().x +
                                                             ImGui::GetContentRegionAvail().x - 16;
  status_card(p, *controller_, view);
  // GetItemRectMax() describes the last item drawn, so it has to be read before the next card.
  const float status_bottom = ImGui::GetItemRectMax().y;
  status_message_card(p, *controller_, view);
  // At most one banner: the donation banner only while the update banner shows nothing.
  if (!update_banner(p, *controller_)) donation_banner(p, *controller_);
  space(16);
  if (guide_shown(guide_hidden_, controller_->onboarding_dismissed())) {
    guide_card(p, *controller_, guide_hidden_);
    space(16);
  }
  card_place(p, "##speakers", 180);
  space(16);
  card_place(p, "##latency", 90);
  space(16);
  advanced_card(p, *controller_, advanced_);
  space(16);
  card_place(p, "##web_ui", 60);
  space(16);
  card_place(p, "##stats", 90);
  window->WorkRect.Max.x = saved;
  window->ContentRegionRect.Max.x = saved_content;
  return status_bottom;
}

namespace {

// Carries out the commands in the order given. Close goes through actions, because its flag is
// what the loop tests; the window itself is left alone.
void apply(const std::vector<WindowCommand>& commands, NativeWindow& window, NativeWindowActions& actions) {
  for (const WindowCommand command : commands) {
    switch (command) {
      case WindowCommand::Show: window.show(); break;
      case WindowCommand::Hide: window.hide(); break;
      case WindowCommand::Raise: window.raise_and_focus(); break;
      case WindowCommand::Repaint: request_repaint(); break;
      case WindowCommand::Close: actions.close(); break;
    }
  }
}

}  // namespace

void run_frame_loop(NativeWindow& window, NativeWindowActions& actions, GuiApp& gui, WindowMailbox& mailbox) {
  actions.set_icon(StatusMark::Idle);
  request_repaint();  // the first frame at once
  while (!desktop::x_connection_lost()) {
    window.wait(repaint_clock().wait_from(std::chrono::steady_clock::now()).value_or(kRepaintFloor));
    // The connection can be lost during the wait, so it is checked again before the window is
    // touched.
    if (desktop::x_connection_lost()) break;
    apply(mailbox.drain(), window, actions);
    // A mailbox Close ends the loop here, before begin_frame(), so no frame is left half done.
    if (actions.closing()) break;
    // Comes before update(), whose repaint requests are meant for the frame after this one.
    repaint_clock().frame_started(std::chrono::steady_clock::now());
    window.begin_frame();
    gui.update();
    window.end_frame();
    // A close request on the very first frame is let through.
    if (actions.closing() || (gui.frame_count() <= 1 && window.close_requested())) break;
  }
}

}  // namespace corvane::gui
