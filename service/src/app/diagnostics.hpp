// Start-up diagnostics: the start-up trace, the logger set-up and the panic handler.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

// Appends "{unix seconds}\tv{version}\tmain() entered\n" to startup.txt in the data folder.
// Failures are ignored.
void append_startup_trace();

// Installs the logger: the level from --log-level (unknown text is info) refined by the
// CORVANE_LOG filter variable; CORVANE_LOG_STYLE (always/never/auto) picks colour on a
// console. In window mode lines go to corvane.log, headless (or when the file cannot be
// opened) to standard error.
void init_logging(bool headless, std::string_view log_level);

// Where the log file of a window-mode run lives, for texts shown to the user.
std::string log_file_display_path();

// Installs the panic handler: explicit panics (base/panic.hpp), uncaught exceptions and fatal
// signals are logged with their location and a backtrace and, unless headless, shown in the
// error box.
void install_panic_hook(bool headless);

}  // namespace corvane
