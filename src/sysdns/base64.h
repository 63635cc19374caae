#pragma once
// Standard Base64 (RFC 4648, with padding) for the encoded PowerShell commands and the saved
// resolv.conf bytes.
#include <optional>
#include <string>
#include <string_view>

namespace ovelin::sysdns {

std::string base64Encode(std::string_view bytes);
// nullopt when the text is not canonical padded Base64.
std::optional<std::string> base64Decode(std::string_view text);

}  // namespace ovelin::sysdns
