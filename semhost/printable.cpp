/*
 * Copies printable ASCII and well-formed UTF-8 characters unchanged and writes every other byte as
 * \xNN. utf8_length checks one multi-byte character against the UTF-8 lead-byte and second-byte
 * ranges. printable therefore advances by a whole valid character or by one escaped byte at a
 * time.
 */
#include "printable.h"

#include <cstdio>

namespace semhost {
namespace {

// The length of the well-formed UTF-8 character at `at`, or 0.
size_t utf8_length(const std::string& text, size_t at) {
  const unsigned char lead = static_cast<unsigned char>(text[at]);
  size_t length;
  unsigned char low = 0x80, high = 0xBF;  // the allowed range of the second byte
  // Lead bytes 0xC0, 0xC1 and those above 0xF4 fall to the last branch, since UTF-8 allows them in
  // no character.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // A character cut off by the end of the text is rejected, so each of its bytes is escaped on its
  // own.
  if (at + length > text.size()) return 0;
  for (size_t i = 1; i < length; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[at + i]);
    if (i == 1 ? (c < low || c > high) : (c < 0x80 || c > 0xBF)) return 0;
  }
  return length;
}

}  // namespace

std::string printable(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[at]);
    if (c >= 0x20 && c < 0x7F) {
      out += char(c);
      ++at;
      continue;
    }
    const size_t length = c >= 0x80 ? utf8_length(text, at) : 0;
    if (length > 0) {
      out.append(text, at, length);
      at += length;
      continue;
    }
    char escaped[8];
    // A lone byte 0xE9 becomes the four characters \xE9.
    std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
    out += escaped;
    ++at;
  }
  return out;
}

}  // namespace semhost
