// The program's one error box (caption "Corvane"). The text always goes to standard error
// too; on a desktop it is also shown by a dialog program (zenity, kdialog or xmessage),
// started without a shell and with markup off. Returns when the box is closed.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

void show_error_box(std::string_view text);

// Tests replace the box; returns the previous one. An empty function restores the default.
using ErrorBoxFn = std::function<void(std::string_view)>;
ErrorBoxFn set_error_box(ErrorBoxFn box);

// An error box made ready in advance, for the fatal-signal path, where nothing may allocate
// or lock: `show` writes the text to standard error and runs the dialog program that was
// found when the box was made, and is async-signal-safe. (A box set by a test is not used.)
class PreparedErrorBox {
 public:
  explicit PreparedErrorBox(std::string text);
  PreparedErrorBox(const PreparedErrorBox&) = delete;
  PreparedErrorBox& operator=(const PreparedErrorBox&) = delete;
  void show() const noexcept;

 private:
  std::string text_;
  std::vector<std::string> args_;  // the dialog program (absolute path first), or empty
  std::vector<char*> argv_;
};

}  // namespace corvane
