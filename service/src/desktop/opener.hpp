// The desktop/ folder: what the window and the tray need of the Linux desktop: opening links
// and folders (this file), the portal's appearance settings (portal_settings) and the X
// connection's error handling (x_errors).
//
// Opening a link or a folder in the user's own programs: `xdg-open` with the target as its
// one argument, started without a shell and detached, so that the program neither waits for
// it nor is left with a child to reap. Only what vets is opened: an https:// address, the
// program's own web page built from a parsed address, an existing absolute folder.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/net.hpp"

namespace corvane::desktop {

// The target unchanged when it may be opened: an absolute https:// address with a host (at
// most 2048 bytes, no white space or control characters), or the absolute path of an
// existing folder (no control characters). Anything beginning with "-" never vets.
Result<std::string> vet_target(std::string_view target);

// Where the program's own web page is served: an address of this machine and the bound port.
struct WebPage {
  IpAddress ip;
  std::uint16_t port = 0;
};

// "http://{ip}:{port}/", an IPv6 address in brackets: the one way the page's address is
// written, for the window, the tray and the log.
std::string web_page_address(const WebPage& page);

// Vets the target and starts the opener on it. The error is the vetting's or that of
// starting the opener; what the opener does afterwards is not reported.
Result<void> open_target(std::string_view target);

// Opens the program's own web page in the default browser.
Result<void> open_web_page(const WebPage& page);

}  // namespace corvane::desktop
