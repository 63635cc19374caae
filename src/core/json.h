#pragma once
// JSON text built by hand where a JSON library would be too much (status lines, the test hook).
#include <string>
#include <string_view>

namespace ovelin {

// A JSON string literal: quotation marks around the text, with '"', '\\' and the control
// characters escaped. Other octets pass as they are (the text is UTF-8).
std::string jsonString(std::string_view s);

}  // namespace ovelin
