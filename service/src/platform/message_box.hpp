// The program's one error box (caption "Corvane"). The text always goes to standard error
// too; on a desktop it is also shown by a dialog program (zenity, kdialog or xmessage),
// started without a shell and with markup off. Returns when the box is closed.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace corvane {

void show_error_box(std::string_view text);

// Tests replace the box; returns the previous one. An empty function restores the default.
using ErrorBoxFn = std::function<void(std::string_view)>;
ErrorBoxFn set_error_box(ErrorBoxFn box);

}  // namespace corvane
