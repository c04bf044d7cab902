// Panics: a fault the process cannot go on from, reported once (its location, its message
// and a backtrace, in the log and on the display the program installs) before it aborts.
// Any module may panic; the program installs the handlers of uncaught exceptions and fatal
// signals and its error box at start-up, on top of what is here.
#pragma once

#include <source_location>
#include <string_view>

namespace corvane {

// Reports a panic through the handler and aborts the process.
[[noreturn]] void panic(std::string_view message, std::source_location where = std::source_location::current());

// What shows a panic to the user after its log line, with "file:line" (or "<unknown>:0")
// and the message; none shows nothing. Set at start-up, before any thread may panic.
using PanicDisplay = void (*)(std::string_view location, std::string_view message);
void set_panic_display(PanicDisplay display);

// True for the first caller only: a panic reports once, and one that comes while another
// is reported (or from inside its report) only ends the process.
bool begin_panic();

// Logs "panic at {location}: {message}" with the backtrace below the `skip_frames`
// innermost frames, then calls the display. The handlers' common report; it allocates.
void report_panic(std::string_view location, std::string_view message, int skip_frames);

}  // namespace corvane
