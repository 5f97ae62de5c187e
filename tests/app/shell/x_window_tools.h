// Xlib helpers of the window test, kept apart: Xlib's macros (Status, Success, None...) clash
// with the project's names, so no test includes Xlib itself.
#pragma once

#include <string>

namespace quarnel::testing {

// Sends the window manager's delete request (the close button) to the window; false when the
// window does not take it or the display cannot be opened.
bool sendWindowDeleteRequest(const std::string& display, unsigned long window);
// Writes the whole screen as a PNG file; "" on success, else what failed.
std::string screenshotPNG(const std::string& display, const std::string& file);

}  // namespace quarnel::testing
