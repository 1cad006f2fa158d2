// The project's own published runtime, installed for real from its file://
// address into a temporary data folder, then started: the backend answers.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <curl/curl.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include "core/backend_process.h"
#include "core/data_dirs.h"
#include "core/install.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Returns 0 when the transfer fails, for instance while nothing listens yet, so a caller can
// simply poll. NOSIGNAL keeps the timeout from using signals, which would concern the whole
// process.
long http_status(const std::string& url) {
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 5L);
    // Discards the body. It must return the full byte count, because curl takes a smaller one for
    // a write error. The plus turns the lambda into the plain function pointer that a variadic
    // call needs.
    curl_easy_setopt(
        curl, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t count, void*) { return size * count; });
    long status = 0;
    if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    return status;
}

}  // namespace

TEST(InstallRealRuntime, InstallsThePublishedArchiveAndStartsTheBackendOnPort47637) {
    const char* build = std::getenv("KIV_BUILD_DIR");
    ASSERT_NE(build, nullptr) << "run through ctest";
    char tmpl[] = "/tmp/kiv-real-install-XXXXXX";
    const fs::path home = ::mkdtemp(tmpl);
    const char* before = std::getenv("XDG_DATA_HOME");
    // Copied before setenv, which may invalidate the pointer getenv returned.
    const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
    ::setenv("XDG_DATA_HOME", home.c_str(), 1);

    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> finals;
    kiv::EventSink sink = [&](const std::string& name, const nlohmann::json& payload) {
        std::lock_guard lock(mutex);
        // Progress payloads are numbers and get<std::string> would throw on them, so the name is
        // tested first.
        if (name == "install-error" || name == "install-success") finals.emplace_back(name, payload.get<std::string>());
    };
    kiv::install_runtime_worker(sink, /*is_en=*/true, kiv::default_install_environment());
    ASSERT_EQ(finals.size(), 1u);
    EXPECT_EQ(finals[0],
              std::make_pair(std::string("install-success"), std::string("Installation completed successfully!")));

    const auto runtime = kiv::runtime_dir_in(home);
    auto started = kiv::start_backend(runtime, fs::path(build) / "resources");
    ASSERT_TRUE(started.has_value()) << started.error();
    long status = 0;
    // Up to 60 tries, one second apart; a refused connection gives 0 and counts as not ready yet.
    for (int i = 0; i < 60 && status != 200; ++i) {
        status = http_status("http://127.0.0.1:47637/status");
        if (status != 200) std::this_thread::sleep_for(1s);
    }
    EXPECT_EQ(status, 200);

    kiv::stop_backend();
    // The port may take a moment to come free, so it is polled up to 40 times before the verdict.
    for (int i = 0; i < 40 && kiv::is_port_busy(kiv::BACKEND_PORT, 250ms); ++i) std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(kiv::is_port_busy(kiv::BACKEND_PORT, 250ms));
    fs::remove_all(home);
    if (saved)
        ::setenv("XDG_DATA_HOME", saved->c_str(), 1);
    else
        ::unsetenv("XDG_DATA_HOME");
}
