/*
 * Converts between byte strings and Unicode scalar values on top of one decoder that consumes a
 * single sequence per call and reports its length. The validity check and the lossy decoder walk
 * the input in the same way, advancing by that length, so they agree on where a bad stretch starts
 * and ends. The lossy clean-up copies input that is already valid and otherwise decodes and
 * re-encodes it.
 */
#include "core/utf8.h"

namespace kiv {
namespace {

constexpr char32_t kReplacement = 0xFFFD;
constexpr char32_t kInvalid = 0x110000;  // beyond every scalar value

// Decodes the sequence at `i`: its scalar value and length, or kInvalid and
// the length of the maximal invalid subpart (at least 1).
char32_t next_scalar(std::string_view bytes, std::size_t i, std::size_t& length) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
    const unsigned char c = byte(i);
    length = 1;
    if (c < 0x80) return c;
    std::size_t need;
    char32_t cp;
    unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
    // 0xC0 and 0xC1 could only start overlong forms, so they end in the invalid branch, as do
    // stray continuation bytes.
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        cp = c & 0x0F;
        if (c == 0xE0) lo = 0xA0;  // no overlong form
        if (c == 0xED) hi = 0x9F;  // no surrogate
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        cp = c & 0x07;
        if (c == 0xF0) lo = 0x90;  // no overlong form
        if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
        return kInvalid;
    }
    // k counts the accepted bytes, lead included. E2 82 AC gives 0x2, 0x82, then 0x20AC with k at
    // 3. E2 82 41 stops at k = 2, so the 41 is left to be decoded afresh.
    std::size_t k = 1;
    for (; k <= need && i + k < bytes.size(); ++k) {
        const unsigned char cc = byte(i + k);
        if (cc < lo || cc > hi) break;
        lo = 0x80;
        hi = 0xBF;
        cp = (cp << 6) | (cc & 0x3F);
    }
    length = k;
    return k == need + 1 ? cp : kInvalid;
}

// Expects a scalar value: the branches look only at its size.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    // The length comes back as at least 1, so the loop advances even over invalid bytes.
    for (std::size_t i = 0, length = 0; i < bytes.size(); i += length) {
        if (next_scalar(bytes, i, length) == kInvalid) return false;
    }
    return true;
}

std::u32string decode_utf8_lossy(std::string_view bytes) {
    std::u32string out;
    // An upper bound: each scalar value uses up at least one byte.
    out.reserve(bytes.size());
    for (std::size_t i = 0, length = 0; i < bytes.size(); i += length) {
        const char32_t cp = next_scalar(bytes, i, length);
        out += cp == kInvalid ? kReplacement : cp;
    }
    return out;
}

std::string encode_utf8(std::u32string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char32_t cp : text) append_utf8(out, cp);
    return out;
}

std::string utf8_lossy(std::string_view bytes) {
    if (is_valid_utf8(bytes)) return std::string(bytes);
    return encode_utf8(decode_utf8_lossy(bytes));
}

bool is_unicode_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace kiv
