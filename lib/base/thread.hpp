// Named threads. The full name ("corvane-airplay-rtp:Kitchen") is kept for logs and panic
// reports; the kernel's copy is cut to the 15 bytes Linux allows.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.hpp"

namespace corvane {

// Starts `body` on a new thread named `name`. Fails when the system has no thread to give.
Result<std::thread> spawn_thread(std::string name, std::function<void()> body);

// Like spawn_thread, then detaches it.
Result<void> spawn_detached(std::string name, std::function<void()> body);

// The calling thread's full name ("main" for the process's first thread, "" if unnamed).
std::string_view current_thread_name();

// Names the calling thread (used by threads that a library creates for us).
void set_current_thread_name(std::string name);

// Gives the calling thread its own alternate signal stack (once; freed when the thread
// ends), so that a fatal signal from a stack overflow can still be reported. Every thread
// started by spawn_thread has one; the first thread calls this itself.
void install_signal_stack();

// The first at most 15 bytes of `name`, cut on a UTF-8 character boundary.
std::string kernel_thread_name(std::string_view name);

}  // namespace corvane
