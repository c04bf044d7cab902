/*
 * Draws the close dialog and the text prompt as ordinary ImGui windows that are submitted anew in
 * each frame and report what the user did in it. Both go through the same begin and end pair,
 * which centres the window, draws the title row with its × and balances the style stack. Each
 * dialog gathers Escape, the × and its buttons into local results and settles which one wins after
 * the window has ended. The typed text sits in the caller's buffer, while ImGui holds copies of
 * its own that need a separate wipe.
 */
#include "ui/dialogs.hpp"

#include <cfloat>
#include <cstring>

#include <imgui_internal.h>

#include "ui/fonts.hpp"
#include "ui/widgets.hpp"

namespace corvane::gui {
namespace {

constexpr float kPadding = 24;
// ImGui hides a label from "##" on but keeps the whole string as the window's name, which is what
// the focus test compares.
constexpr char kCloseDialogId[] = "##close_dialog";
constexpr char kPromptId[] = "##text_prompt";

// The false turns key repeat off, so holding Escape down counts as one press.
bool escape_pressed() { return ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false); }

bool is_focused(const char* id) {
  const ImGuiWindow* nav = GImGui->NavWindow;
  return nav != nullptr && std::strcmp(nav->Name, id) == 0;
}

// Opens the dialog window, centred on the main window, and draws its title row; true when
// its × was clicked. Always pair with end_dialog.
bool begin_dialog(const char* id, float width, std::string_view title, const Palette& p, bool take_focus) {
  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  // The pivot of one half puts the window's middle, not its corner, on the centre; set in every
  // frame, it follows the main window.
  ImGui::SetNextWindowPos(viewport->GetCenter(), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
  // Equal minimum and maximum widths fix the width, while the height stays free to fit the
  // content.
  ImGui::SetNextWindowSizeConstraints(ImVec2(width, 0), ImVec2(width, FLT_MAX));
  if (take_focus && !is_focused(id)) ImGui::SetNextWindowFocus();
  // The three style variables and two colours pushed here must match the counts popped in
  // end_dialog.
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(kPadding, kPadding));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 8.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 1.0f);
  ImGui::PushStyleColor(ImGuiCol_WindowBg, to_vec4(p.surface));
  ImGui::PushStyleColor(ImGuiCol_Border, to_vec4(p.border));
  ImGui::Begin(id, nullptr,
               ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                   ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings |
                   ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoScrollbar);

  // The title row: the title in `text` and, at its right end, the × that closes.
  ImGui::PushFont(font(16));
  const float row = std::max(kButtonHeight, ImGui::GetTextLineHeight());
  const ImVec2 start = ImGui::GetCursorScreenPos();
  const float inner = ImGui::GetContentRegionAvail().x;
  ImGui::SetCursorScreenPos(ImVec2(start.x, start.y + (row - ImGui::GetTextLineHeight()) / 2));
  // The wrap position is in window coordinates, unlike the screen positions around it. Stopping
  // one row height short of the right edge keeps a long title clear of the ×.
  ImGui::PushTextWrapPos(ImGui::GetCursorPos().x + inner - row);
  text_colored(p.text, title);
  ImGui::PopTextWrapPos();
  // Read before the × is submitted, since the item rectangle is that of the last item; a wrapped
  // title can end below the row.
  const float title_bottom = ImGui::GetItemRectMax().y;
  ImGui::PopFont();
  const float side = ImGui::GetFontSize() + 6;
  ImGui::SetCursorScreenPos(ImVec2(start.x + inner - side, start.y + (row - side) / 2));
  const bool closed = ImGui::InvisibleButton("##dialog_close", ImVec2(side, side));
  const bool hovered = ImGui::IsItemHovered();
  const ImVec2 lo = ImGui::GetItemRectMin();
  const ImVec2 hi = ImGui::GetItemRectMax();
  ImDrawList* draw = ImGui::GetWindowDrawList();
  if (hovered) {
    draw->AddRectFilled(lo, hi, to_u32(p.surface_hover), 4);
    set_cursor(Cursor::Hand);
  }
  // With a side of 20 the inset is 6.4, so each stroke spans the middle 7.2 points both ways.
  const float inset = side * 0.32f;
  const ImU32 stroke = to_u32(hovered ? p.text : p.text_secondary);
  draw->AddLine(ImVec2(lo.x + inset, lo.y + inset), ImVec2(hi.x - inset, hi.y - inset), stroke, 1.5f);
  draw->AddLine(ImVec2(hi.x - inset, lo.y + inset), ImVec2(lo.x + inset, hi.y - inset), stroke, 1.5f);
  ImGui::SetCursorScreenPos(ImVec2(start.x, std::max(start.y + row, title_bottom) + 8));
  return closed;
}

// ImGui wants End after every Begin, whatever Begin returned, so this must run on each path that
// opened a dialog.
void end_dialog() {
  ImGui::End();
  ImGui::PopStyleColor(2);
  ImGui::PopStyleVar(3);
}

void space(float height) { ImGui::Dummy(ImVec2(0, std::max(0.0f, height - ImGui::GetStyle().ItemSpacing.y))); }

bool is_blank(std::string_view text) { return text.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos; }

// Puts the text cursor after the last character when the field has just been focused.
int cursor_to_end(ImGuiInputTextCallbackData* data) {
  // The callback runs in every frame while the field is active, so the flag is cleared after one
  // use; otherwise the user could not move the cursor.
  bool* place = static_cast<bool*>(data->UserData);
  if (*place) {
    data->CursorPos = data->BufTextLen;
    data->SelectionStart = data->SelectionEnd = data->BufTextLen;
    *place = false;
  }
  return 0;
}

}  // namespace

std::string_view PromptText::view() const {
  const char* text = reinterpret_cast<const char*>(buffer_.data());
  // The length stops at the first zero byte and never passes the buffer's end. The view points
  // into the buffer and shows later edits.
  return {text, ::strnlen(text, kCapacity)};
}

std::string_view PromptText::trimmed() const {
  std::string_view text = view();
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  // This search must succeed, because a non-blank character was found above. For " 12 34 " the
  // positions are 1 and 5, which gives the five characters "12 34".
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  return text.substr(first, last - first + 1);
}

// The buffer is cleared before the copy, so the text must not be a view of this same buffer.
// Anything beyond 255 bytes is cut off, leaving room for the terminator.
void PromptText::assign(std::string_view text) {
  buffer_.clear();
  const std::size_t n = std::min(text.size(), kCapacity - 1);
  std::memcpy(buffer_.data(), text.data(), n);
}

std::optional<CloseChoice> close_dialog(const Palette& p, bool& always_minimise) {
  std::optional<CloseChoice> choice;
  if (escape_pressed()) choice = CloseChoice::Cancel;
  const bool closed = begin_dialog(kCloseDialogId, 448, "Close Corvane?", p, true);
  text_wrapped_colored(p.text_secondary, "Keep streaming in the tray, or quit the app entirely.");
  space(12);
  ImGui::Checkbox("Always minimise to tray. Don't ask again.", &always_minimise);
  space(16);
  // Taken before the buttons move the cursor: Cancel is placed 96 points, its own width, left of
  // the row's right end.
  const float row_left = ImGui::GetCursorScreenPos().x;
  const float row_width = ImGui::GetContentRegionAvail().x;
  if (primary_button(p, "Minimise to tray", 170)) choice = CloseChoice::MinimiseToTray;
  hover_tooltip("Hide the window. The tray icon stays and streaming continues.");
  ImGui::SameLine(0, 24);
  if (danger_button(p, "Quit", 96)) choice = CloseChoice::Quit;
  hover_tooltip("Stop streaming and close the app entirely.");
  ImGui::SameLine();
  ImGui::SetCursorScreenPos(ImVec2(row_left + row_width - 96, ImGui::GetCursorScreenPos().y));
  if (secondary_button(p, "Cancel##close_modal_cancel", 96)) choice = CloseChoice::Cancel;
  ImGui::SetItemDefaultFocus();
  end_dialog();
  // The × counts only when nothing else was chosen, whereas a button click replaces an Escape from
  // the same frame.
  if (!choice && closed) choice = CloseChoice::Cancel;
  return choice;
}

PromptOutcome text_prompt(const Palette& p, const PromptTexts& texts, PromptText& text) {
  bool cancelled = !texts.blocked && escape_pressed();
  bool confirmed = false;
  if (begin_dialog(kPromptId, 420, texts.title, p, !texts.blocked)) cancelled = true;
  text_wrapped_colored(p.text_secondary, texts.message);
  space(12);
  ImGui::SetNextItemWidth(-FLT_MIN);
  // Static because the focus request takes effect in a later frame, when the callback reads the
  // flag.
  static bool place_cursor = false;
  // Focus is requested only while no item is active, so a mouse press held on a button is not
  // interrupted.
  if (GImGui->ActiveId == 0 && !texts.blocked) {
    ImGui::SetKeyboardFocusHere();
    place_cursor = true;
  }
  // With EnterReturnsTrue the field reports true on Enter, not on each edit.
  ImGuiInputTextFlags flags = ImGuiInputTextFlags_EnterReturnsTrue | ImGuiInputTextFlags_CallbackAlways;
  if (texts.masked) flags |= ImGuiInputTextFlags_Password;
  const std::string hint(texts.hint);
  if (ImGui::InputTextWithHint("##prompt_text", hint.c_str(), text.data(), PromptText::kCapacity, flags,
                               cursor_to_end, &place_cursor)) {
    confirmed = true;
  }
  space(16);
  const float row_left = ImGui::GetCursorScreenPos().x;
  const float row_width = ImGui::GetContentRegionAvail().x;
  if (primary_button(p, texts.button, 120)) confirmed = true;
  ImGui::SameLine();
  ImGui::SetCursorScreenPos(ImVec2(row_left + row_width - 96, ImGui::GetCursorScreenPos().y));
  if (secondary_button(p, "Cancel##prompt_cancel", 96)) cancelled = true;
  end_dialog();
  // Refused blank text only withdraws the confirmation: the prompt stays open unless it was
  // cancelled in the same frame. Otherwise confirming wins over cancelling.
  if (confirmed && texts.refuse_empty && is_blank(text.view())) confirmed = false;
  if (confirmed) return PromptOutcome::Submitted;
  if (cancelled) return PromptOutcome::Cancelled;
  return PromptOutcome::Open;
}

void forget_typed_text() {
  ImGuiContext& g = *GImGui;
  ImGuiInputTextState& state = g.InputTextState;
  // Sizes count elements, so the wide text is multiplied by its character size to cover all its
  // bytes. OPENSSL_cleanse is used because a plain memset of memory not read again may be
  // optimised away.
  if (!state.TextW.empty()) OPENSSL_cleanse(state.TextW.Data, static_cast<std::size_t>(state.TextW.Size) * sizeof(ImWchar));
  if (!state.TextA.empty()) OPENSSL_cleanse(state.TextA.Data, static_cast<std::size_t>(state.TextA.Size));
  if (!state.InitialTextA.empty()) {
    OPENSSL_cleanse(state.InitialTextA.Data, static_cast<std::size_t>(state.InitialTextA.Size));
  }
  // The undo record holds deleted characters.
  OPENSSL_cleanse(&state.Stb, sizeof(state.Stb));
  state.CurLenW = state.CurLenA = 0;
  // The field is released only if it is the active item, leaving any other alone. The ID is reset
  // last because this test needs it; afterwards ImGui cannot match the wiped state to the field
  // and reuse it.
  if (g.ActiveId != 0 && g.ActiveId == state.ID) ImGui::ClearActiveID();
  state.ID = 0;
}

}  // namespace corvane::gui
