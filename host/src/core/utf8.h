// UTF-8 text as the host meets it: bytes from files, programs and paths that
// are usually UTF-8 but need not be. Invalid input is decoded with one U+FFFD
// per maximal invalid subpart (the usual replacement practice), so every
// reader of such bytes replaces them the same way.
//
//   std::string text = kiv::utf8_lossy(stderr_bytes);          // valid UTF-8
//   std::u32string chars = kiv::decode_utf8_lossy(log_bytes);  // Unicode scalar values
//   bool ok = kiv::is_valid_utf8(bytes);
#pragma once

#include <string>
#include <string_view>

namespace kiv {

// True when the bytes are well-formed UTF-8 (no overlong form, no surrogate,
// nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The scalar values of the bytes, invalid stretches replaced by U+FFFD.
std::u32string decode_utf8_lossy(std::string_view bytes);

// The scalar values as UTF-8.
std::string encode_utf8(std::u32string_view text);

// The bytes as valid UTF-8 text, invalid stretches replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// The Unicode White_Space property.
bool is_unicode_white_space(char32_t c);

}  // namespace kiv
