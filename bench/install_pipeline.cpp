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
#include "core/download.h"

int main(int argc, char** argv) {
    if (argc < 5) {
        std::cerr << "usage: kiv_install_bench <table> <archive> <target> <part>...\n";
        return 2;
    }
    std::ifstream table(argv[1]);
    std::vector<std::filesystem::path> parts(argv + 4, argv + argc);
    // As the installation reuses parts already on disk: checked while they
    // are joined and extracted.
    auto digests = kiv::hash_parts_in_background(parts, std::vector<bool>(parts.size(), true));
    if (auto joined = kiv::concatenate_runtime_parts(argv[2], parts); !joined) {
        std::cerr << "join: " << joined.error().text << "\n";
        return 1;
    }
    std::filesystem::create_directories(argv[3]);
    std::vector<std::string> args = {"-xf", argv[2], "-C", argv[3]};
    if (auto extracted = kiv::run_tar_extract(args); !extracted) {
        std::cerr << "extract: " << extracted.error().text << "\n";
        return 1;
    }
    const auto checked = digests.get();
    for (std::size_t i = 0; i < parts.size(); ++i) {
        std::uint64_t size = 0;
        std::string digest;
        if (!(table >> size >> digest)) {
            std::cerr << "table too short\n";
            return 2;
        }
        if (!checked[i] || !*checked[i] || **checked[i] != digest) {
            std::cerr << parts[i] << ": digest mismatch\n";
            return 1;
        }
    }
    return 0;
}
