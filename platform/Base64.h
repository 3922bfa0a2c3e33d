#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform {

std::string base64Encode(std::string_view bytes);
// nullopt when the text is not base64 (whitespace is skipped).
std::optional<std::string> base64Decode(std::string_view text);

} // namespace platform
