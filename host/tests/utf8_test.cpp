// Bytes from files, programs and paths decoded as UTF-8 with replacement.
#include "core/utf8.h"

#include <gtest/gtest.h>

#include "core/save_audio.h"
#include "core/stored_files.h"

namespace {

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

}  // namespace

TEST(Utf8Lossy, ReplacesEachMaximalInvalidSubpart) {
    struct Case {
        const char* name;
        std::string bytes, text;
    };
    const Case cases[] = {
        {"ASCII", "plain text", "plain text"},
        {"two, three and four bytes", "é€😀", "é€😀"},
        {"a real U+FFFD stays", R, R},
        {"lone continuation bytes",
         "a\x80\xBF"
         "b",
         "a" + R + R + "b"},
        {"bytes that never start a character", "\xC0\xC1\xF5\xFF", R + R + R + R},
        {"overlong encoding of '/'", "\xC0\xAF", R + R},
        {"overlong three-byte form", "\xE0\x80\xAF", R + R + R},
        {"UTF-16 surrogate", "\xED\xA0\x80", R + R + R},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R},
        {"truncated four-byte form then ASCII",
         "\xF0\x9F\x98"
         "A",
         R + "A"},
        {"truncated at the end", "end\xE2\x82", "end" + R},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(kiv::utf8_lossy(c.bytes), c.text);
        EXPECT_EQ(kiv::is_valid_utf8(c.bytes), c.bytes == c.text);
        EXPECT_TRUE(kiv::is_valid_utf8(kiv::utf8_lossy(c.bytes)));
    }
}

TEST(Utf8Lossy, PathsAndStoredFilesNeverPassInvalidTextOn) {
    // A path the page receives is valid UTF-8 whatever bytes the file system holds.
    for (const std::string raw : {"/tmp/\xED\xA0\x80.wav", "/tmp/\xC0\xAF.wav", "/tmp/\xF5\x80\x80\x80.wav"}) {
        const std::string text = kiv::path_text_lossy(raw);
        EXPECT_TRUE(kiv::is_valid_utf8(text)) << text;
        EXPECT_NE(text.find(R), std::string::npos) << text;
    }
    EXPECT_EQ(kiv::path_text_lossy("/home/zoé/voix.wav"), "/home/zoé/voix.wav");

    // A stored file of unknown type is text only when it is well-formed UTF-8 without NUL.
    const auto type_of = [](std::string_view bytes) {
        return kiv::content_type_for("LICENSE", {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
    };
    EXPECT_EQ(type_of("Licence: été"), "text/plain");
    EXPECT_EQ(type_of("overlong \xC0\xAF"), "application/octet-stream");
    EXPECT_EQ(type_of(std::string("nul\0byte", 8)), "application/octet-stream");
}
