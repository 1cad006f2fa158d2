// The runtime installation's pipeline after the download, on parts already
// on disk: join the parts and extract the archive while each part's SHA-256
// is checked (fetch_and_join_parts, with nothing left to fetch).
// Usage: kiv_install_bench <table> <archive> <target> <part>...
// where <table> holds one "<size> <sha256>" line per part.
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "core/archive.h"
#include "core/parts_pipeline.h"

int main(int argc, char** argv) {
    if (argc < 5) {
        std::cerr << "usage: kiv_install_bench <table> <archive> <target> <part>...\n";
        return 2;
    }
    std::ifstream table(argv[1]);
    std::vector<std::filesystem::path> parts(argv + 4, argv + argc);
    // As the installation reuses parts already on disk: checked while they
    // are joined and extracted.
    std::vector<kiv::ArchivePart> expected;
    std::vector<std::string> digests(parts.size());
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (!(table >> expected.emplace_back().size >> digests[i])) {
            std::cerr << "table too short\n";
            return 2;
        }
        expected.back().sha256 = digests[i];
    }
    // The runtime installation's round, with its download timer and
    // extraction ticks doing their work.
    std::filesystem::create_directories(argv[3]);
    kiv::ExtractionEstimate estimate;
    double last_value = 0;
    auto unpack = [&]() -> std::expected<void, std::string> {
        const kiv::TarTicker ticker{.tick = [&] {
            if (auto value = estimate.next()) last_value = *value;
        }};
        if (auto extracted = kiv::extract_archive(argv[2], argv[3], kiv::BSDTAR_PATH, ticker); !extracted)
            return std::unexpected("extract: " + extracted.error().text);
        return {};
    };
    const kiv::PartsPlan plan{.parts = parts,
                              .table = expected,
                              .url = [](int) { return std::string("file:///nonexistent"); },
                              .archive = argv[2],
                              .unpack = unpack};
    std::mutex sending;
    const kiv::PartsEvents events{.fetching = [&] {
        std::lock_guard lock(sending);
        last_value = kiv::download_progress(parts, expected);
    }};
    if (auto done = kiv::fetch_and_join_parts(plan, events); !done) {
        const auto& failure = done.error();
        if (failure.join) std::cerr << "join: " << failure.join->failure.text << "\n";
        if (failure.unpack) std::cerr << *failure.unpack << "\n";
        for (const auto& damaged : failure.damaged) std::cerr << parts[damaged.n - 1] << ": digest mismatch\n";
        return 1;
    }
    return 0;
}
