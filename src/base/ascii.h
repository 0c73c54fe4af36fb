// ASCII helpers for protocol text: letter case, blanks and HTTP tokens.
// Bytes outside ASCII pass through unchanged.
#pragma once

#include <string>
#include <string_view>

namespace base {

inline char LowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
inline char UpperAscii(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// text with A-Z lowered.
std::string LowerAscii(std::string_view text);

// Whether a and b are equal when A-Z and a-z count as the same.
bool EqualsIgnoreCase(std::string_view a, std::string_view b);

// text without the spaces and tabs at either end.
std::string_view TrimBlanks(std::string_view text);

// Whether c may stand in an HTTP token (RFC 9110): a visible ASCII character
// that is no separator.
bool IsTokenChar(char c);

// Whether text is a non-empty HTTP token, as a method or a header name is.
bool IsToken(std::string_view text);

}  // namespace base
