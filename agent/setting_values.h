// Parsers for the values of on/off settings, shared by every setting of that kind so that they
// accept the same words and fail with the same shape of message.
#pragma once

#include <string>

namespace agent {

// "1", "true", "yes", "on" give true and "0", "false", "no", "off" give false, in any case and
// with blanks around them. Blanks only, or nothing, give `fallback`. Anything else throws
// std::runtime_error("{name} must be one of 1, true, yes, on, 0, false, no, off, not '{text}'").
bool parse_on_off(const char* name, const std::string& text, bool fallback);

}  // namespace agent
