// The update banner and the donation banner: tinted strips below the status area that talk
// about the program itself. Whether one shows, and what a dismissal means, is the
// controller's; the strips keep no state. The text sits beside the buttons, or above them
// when it would get less than 240 points there (the message row's rule).
#pragma once

#include <string>
#include <string_view>

#include "ui/controller.hpp"
#include "ui/look.hpp"

namespace corvane::gui {

// The donation page: a build-time https address.
std::string_view donation_page();

// "⬆  Corvane {tag} is available — you have v{own}." with the tag cut as it is shown.
std::string update_banner_message(std::string_view tag);

// The update banner while the controller has a newer release to announce; true when it
// showed. Download opens the release's page, Skip hides this release for good, Later for
// three days.
bool update_banner(const Palette& palette, WindowController& controller);
// The donation banner while the prompt is due: Donate opens the donation page and hides it
// for 30 days, Not now for a week.
void donation_banner(const Palette& palette, WindowController& controller);

}  // namespace corvane::gui
