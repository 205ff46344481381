// Text for a terminal: whatever a message quotes (a file name, a module's
// texts, bytes of a file) reaches the screen with its control characters
// and stray bytes written out as \xNN, never raw.
#pragma once

#include <string>

namespace semhost {

// Control characters (below 0x20, and 0x7F) and bytes that are not part of
// a well-formed UTF-8 character become \xNN; a backslash stays as it is.
std::string printable(const std::string& text);

}  // namespace semhost
