// Driver of the expressive engine benchmark (bench/expressive.sh).
//
//   kiv_expressive_bench install <data home> <table>
//       runs the installation on parts already in <data home>/kiv/engines/expressive-poc
//       (verify, join, extract, clean up; the environment preparation left out), where
//       <table> holds one "<size> <sha256>" line per part;
//   kiv_expressive_bench prepare <data home> <home>
//       prepares the engine's environment (not timed);
//   kiv_expressive_bench start <data home> <home> <runs>
//       prints, per run, the seconds from start_expressive_engine to the first
//       /status answer of the sidecar, then stops it.
#include <chrono>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "core/backend_process.h"
#include "core/expressive_engine.h"
#include "core/expressive_environment.h"
#include "core/expressive_install.h"

namespace {

kiv::ExpressiveEnvironment environment(const std::filesystem::path& data, const std::filesystem::path& home) {
    kiv::ExpressiveEnvironment env;
    env.data_root = [data]() -> std::expected<std::filesystem::path, std::string> { return data; };
    env.home = [home]() -> std::expected<std::filesystem::path, std::string> { return home; };
    env.sleep = [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); };
    return env;
}

int install(const std::filesystem::path& data, const char* table_path) {
    auto env = environment(data, data);
    env.base_url = "file:///nonexistent";  // every part is on disk
    env.prepare_environment =
        [](const kiv::ExpressiveEnvironment&) -> std::expected<std::filesystem::path, std::string> {
        return std::filesystem::path("/usr/bin/python3");
    };
    std::ifstream table(table_path);
    std::vector<std::string> digests;
    std::uint64_t size = 0;
    std::string digest;
    while (table >> size >> digest) {
        digests.push_back(digest);
        env.parts.push_back({size, {}});
    }
    for (std::size_t i = 0; i < digests.size(); ++i) env.parts[i].sha256 = digests[i];
    std::string failure;
    kiv::install_expressive_worker(
        [&](const std::string& event, const nlohmann::json& payload) {
            if (event == "expressive-install-error") failure = payload.get<std::string>();
        },
        false, env);
    if (!failure.empty()) {
        std::cerr << "install: " << failure << "\n";
        return 1;
    }
    return 0;
}

int start(const std::filesystem::path& data, const std::filesystem::path& home, int runs) {
    auto env = environment(data, home);
    for (int i = 0; i < runs; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        auto started = kiv::start_expressive_engine(env);
        if (!started || *started != "started") {
            std::cerr << "start: " << started.value_or(started.error()) << "\n";
            return 1;
        }
        while (!kiv::sidecar_answers_status(env.port)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::cout << std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() << "\n";
        kiv::stop_expressive_engine(env);
        while (kiv::is_port_busy(env.port, std::chrono::milliseconds(100)))
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "install" && argc == 4) return install(argv[2], argv[3]);
    if (mode == "prepare" && argc == 4) {
        auto prepared = kiv::prepare_expressive_environment(environment(argv[2], argv[3]));
        if (!prepared) std::cerr << "prepare: " << prepared.error() << "\n";
        return prepared ? 0 : 1;
    }
    if (mode == "start" && argc == 5) return start(argv[2], argv[3], std::stoi(argv[4]));
    std::cerr
        << "usage: kiv_expressive_bench install <data> <table> | prepare <data> <home> | start <data> <home> <runs>\n";
    return 2;
}
