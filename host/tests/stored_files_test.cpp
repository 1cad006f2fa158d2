/*
 * Compresses a small set of pages with Brotli, passes them to the stored-file lookup and checks
 * the path, content type and bytes that come back. The plain text and its compressed form sit at
 * the same index of one table, so the expected bytes come from the same source as the served ones.
 * A second test covers data that does not decode and a list with no entries.
 */
#include "core/stored_files.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

namespace {

std::vector<std::uint8_t> compress(std::string_view text) {
    std::size_t size = BrotliEncoderMaxCompressedSize(text.size()) + 16;
    std::vector<std::uint8_t> out(size);
    // `size` goes in as the buffer's capacity and comes back as the encoded length, so the resize
    // below cuts off the unused tail.
    BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                          reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data());
    out.resize(size);
    return out;
}

struct Table {
    // Entries with NUL bytes give their length explicitly: the PNG header is 8 bytes plus two
    // NULs, hence 10. Without it the string would end at the first NUL.
    std::vector<std::pair<std::string, std::string>> content = {
        {"index.html", "<!doctype html><div id=\"root\"></div>"},
        {"assets/index-1.js", "export const a = 1;"},
        {"assets/pdf.worker-2.mjs", "self.onmessage = () => {};"},
        {"assets/a b.css", "body{}"},
        {"logo.png", std::string("\x89PNG\r\n\x1a\n\0\0", 10)},
        {"about.html", "<p>about</p>"},
        {"docs/index.html", "<p>docs</p>"},
        {"blob.bin", std::string("\0\1\2", 3)},
    };
    std::vector<std::vector<std::uint8_t>> compressed;
    std::vector<kiv::StoredFile> files;
    Table() {
        for (auto& [path, text] : content) compressed.push_back(compress(text));
        // A separate loop, because `compressed` must have stopped growing before entries are built
        // from its elements.
        for (std::size_t i = 0; i < content.size(); ++i) files.push_back({content[i].first, compressed[i]});
    }
};

}  // namespace

TEST(StoredFiles, LookupAndContentTypes) {
    Table table;
    struct Case {
        std::string request;
        std::string served;
        std::string type;
    };
    // An exact path is only one way to match: `/about` finds `about.html`, `/docs` finds the
    // folder's index, and `%20` matches a space. Unknown paths and the malformed escape `%zz` get
    // the entry page instead of a failure.
    const std::vector<Case> cases = {
        {"/", "index.html", "text/html"},
        {"", "index.html", "text/html"},
        {"/index.html", "index.html", "text/html"},
        {"/assets/index-1.js", "assets/index-1.js", "text/javascript"},
        {"/assets/pdf.worker-2.mjs", "assets/pdf.worker-2.mjs", "text/javascript"},
        {"/assets/a%20b.css", "assets/a b.css", "text/css"},
        {"/logo.png", "logo.png", "image/png"},
        {"/about", "about.html", "text/html"},
        {"/docs/", "docs/index.html", "text/html"},
        {"/docs", "docs/index.html", "text/html"},
        {"/voices/never/used", "index.html", "text/html"},
        {"/assets/%zz", "index.html", "text/html"},
        {"/blob.bin", "blob.bin", "application/octet-stream"},
    };
    for (const Case& c : cases) {
        auto served = kiv::serve_stored_file(table.files, c.request);
        ASSERT_TRUE(served.has_value()) << c.request;
        EXPECT_EQ(served->path, c.served) << c.request;
        EXPECT_EQ(served->content_type, c.type) << c.request;
        EXPECT_EQ(served->is_html, c.type == "text/html");
        // Looked up by the served path, not the request, since several requests end at
        // `index.html`.
        auto original =
            std::find_if(table.content.begin(), table.content.end(), [&](auto& e) { return e.first == c.served; });
        EXPECT_EQ(std::string(served->bytes.begin(), served->bytes.end()), original->second) << c.request;
    }
}

TEST(StoredFiles, DamagedDataAndMissingEntryPage) {
    // The entry for `/` exists here, so the empty result comes from its bytes and not from the
    // lookup.
    const std::uint8_t junk[] = {1, 2, 3, 4, 5};
    std::vector<kiv::StoredFile> files = {{"index.html", junk}};
    EXPECT_FALSE(kiv::serve_stored_file(files, "/").has_value());
    std::vector<kiv::StoredFile> none;
    EXPECT_EQ(kiv::find_stored_file(none, "/"), nullptr);
}
