// Panics on purpose, for the panic-report tests: panic_probe panic|exception|segv [--headless]
#include <csignal>
#include <stdexcept>
#include <string_view>

#include "app/diagnostics.hpp"

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "panic";
  const bool headless = argc > 2 && std::string_view(argv[2]) == "--headless";
  corvane::init_logging(true, "info");
  corvane::install_panic_hook(headless);
  if (mode == "exception") throw std::runtime_error("thrown by the probe");
  if (mode == "segv") std::raise(SIGSEGV);
  corvane::panic("first line\nsecond line");
}
