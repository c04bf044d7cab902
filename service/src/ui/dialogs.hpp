// The window's two kinds of modal dialog: the close dialog (minimise to the tray, quit or
// cancel) and the one-field text prompt that asks for an AirPlay password or a pairing PIN.
// They keep no state of their own between frames beyond the toolkit's; the typed text
// lives in the caller's `PromptText`, which wipes itself, and the text field's own copies
// are wiped when the prompt closes (`forget_typed_text`).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/secret.hpp"
#include "ui/look.hpp"

namespace corvane::gui {

enum class CloseChoice { MinimiseToTray = 0, Quit = 1, Cancel = 2 };
enum class PromptOutcome { Open = 0, Submitted = 1, Cancelled = 2 };

// The text typed into a prompt: a fixed buffer of secret bytes (a password or a PIN), wiped
// when cleared and when it goes.
class PromptText {
 public:
  static constexpr std::size_t kCapacity = 256;
  PromptText() { buffer_.clear(); }
  char* data() { return reinterpret_cast<char*>(buffer_.data()); }
  std::string_view view() const;
  // The text without white space at either end.
  std::string_view trimmed() const;
  void assign(std::string_view text);
  void clear() { buffer_.clear(); }

 private:
  SecretBytes<kCapacity> buffer_;
};

// The close dialog; `always_minimise` is the check box, changed in place. Returns the
// choice made in this frame.
std::optional<CloseChoice> close_dialog(const Palette& palette, bool& always_minimise);

struct PromptTexts {
  std::string_view title;    // may hold a speaker's name: drawn as text, never an id
  std::string_view message;
  std::string_view hint;
  bool masked = false;
  const char* button = "OK";  // a fixed label
  bool refuse_empty = false;
  bool blocked = false;  // another dialog is in front: Escape is not ours
};

PromptOutcome text_prompt(const Palette& palette, const PromptTexts& texts, PromptText& text);

// Wipes the text field's own copies of what was typed (the toolkit keeps the text, its
// first value and an undo record while the field is active) and lets go of the field.
void forget_typed_text();

}  // namespace corvane::gui
