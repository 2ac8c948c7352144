// The access token every stream URL carries and every request must present.
#pragma once

#include <string>
#include <string_view>

namespace file_server {

// 256 bits from the kernel's CSPRNG (getrandom) in URL-safe base64 without padding
// (43 characters). Throws std::system_error when the kernel gives no random bytes.
std::string generate_token();

// True for 32 to 512 of the characters A-Z a-z 0-9 "-" "_" "." "~": the token goes into every
// stream URL's query unencoded, so only URL-safe characters qualify, and enough of them that it
// cannot be guessed.
bool is_valid_token(std::string_view token) noexcept;

}  // namespace file_server
