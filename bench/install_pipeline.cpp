// The runtime installation's pipeline after the download, on parts already
// on disk: join the parts and extract the archive while each part's SHA-256
// is checked.
// Usage: kiv_install_bench <table> <archive> <target> <part>...
// where <table> holds one "<size> <sha256>" line per part.
#include <fstream>
#include <iostream>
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
    kiv::PartChecks checks(parts, expected, std::vector<bool>(parts.size(), true));
    if (auto joined = kiv::join_parts(argv[2], parts); !joined) {
        std::cerr << "join: " << joined.error().failure.text << "\n";
        return 1;
    }
    std::filesystem::create_directories(argv[3]);
    std::vector<std::string> args = {"-xf", argv[2], "-C", argv[3]};
    if (auto extracted = kiv::run_tar_extract(args); !extracted) {
        std::cerr << "extract: " << extracted.error().text << "\n";
        return 1;
    }
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (auto checked = checks.result(i); !checked || !*checked) {
            std::cerr << parts[i] << ": digest mismatch\n";
            return 1;
        }
    }
    return 0;
}
