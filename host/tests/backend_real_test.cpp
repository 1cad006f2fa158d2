// The real backend (backend/main.py, as stored in the host) started by
// start_backend in a runtime made from Debian's python3, on the product's
// port 47637: it answers /status and takes the run's token, and stop_backend
// frees the port. Runs under the ctest lock port47637 (the *Port47637* name).
#include <gtest/gtest.h>

#include <curl/curl.h>

#include <cstdlib>

#include "backend_fixture.h"
#include "core/backend_process.h"
#include "core/backend_token.h"

using namespace kiv_test;
using std::chrono::milliseconds;

namespace {

// The project's Python environment, whose packages the test runtime sees.
fs::path project_site_packages() {
    const char* python = std::getenv("KIV_PYTHON");
    fs::path venv = python ? fs::path(python).parent_path().parent_path()
                           : fs::path(__FILE__).parent_path().parent_path().parent_path() / ".venv";
    return venv / "lib" / "python3.11" / "site-packages";
}

std::size_t ignore_body(char*, std::size_t size, std::size_t n, void*) { return size * n; }

// The HTTP status of one request to the backend, 0 when it does not answer.
long http_status(const std::string& method, const std::string& path, const std::string& token = "") {
    CURL* curl = curl_easy_init();
    const std::string url = "http://127.0.0.1:" + std::to_string(kiv::BACKEND_PORT) + path;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 5000L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, ignore_body);
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_slist* headers = nullptr;
    if (!token.empty()) headers = curl_slist_append(headers, ("X-Kiv-Token: " + token).c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    if (method == "POST") {
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "");
    }
    long status = 0;
    if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return status;
}

// A runtime as the installation leaves it, minus the base interpreter:
// venv/bin/python leads to ../../python-base/bin/python3, which start_backend
// unpacks from the resource python-base.zip; pyvenv.cfg names a folder the
// runtime no longer lives in. The venv sees Debian's packages (numpy, torch)
// and, through a .pth file, the project's pinned PyPI packages.
void make_runtime(const fs::path& rt, const fs::path& resources) {
    const auto staging = rt.parent_path() / "staging";
    fs::create_directories(staging / "python-base" / "bin");
    fs::create_symlink(fs::canonical("/usr/bin/python3"), staging / "python-base" / "bin" / "python3");
    fs::create_symlink("python3", staging / "python-base" / "bin" / "python");
    fs::create_directories(resources / "presets");
    ASSERT_EQ(run_program({"/usr/bin/bsdtar", "--format", "zip", "-cf", (resources / "python-base.zip").string(), "-C",
                           staging.string(), "python-base"}),
              0);
    write_file(resources / "presets" / "VOICE_SOURCES.json", "{\"voices\": []}\n");

    ASSERT_EQ(run_program({"/usr/bin/python3", "-m", "venv", "--system-site-packages", "--without-pip",
                           (rt / "venv").string()}),
              0);
    for (auto name : {"python", "python3", "python3.11"}) fs::remove(rt / "venv" / "bin" / name);
    fs::create_symlink("../../python-base/bin/python3", rt / "venv" / "bin" / "python3");
    fs::create_symlink("python3", rt / "venv" / "bin" / "python");
    write_file(rt / "venv" / "pyvenv.cfg",
               "home = /old/Dorvo/runtime/python-base/bin\ninclude-system-site-packages = true\n"
               "version = 3.11.2\nexecutable = /old/Dorvo/runtime/python-base/bin/python3\n");
    const auto site = kiv::runtime_site_packages(rt);
    write_file(site / "kiv_project_packages.pth", project_site_packages().string() + "\n");
    for (auto name : {"numpy", "torch", "torchaudio"})
        fs::create_symlink(fs::path("/usr/lib/python3/dist-packages") / name, site / name);
    write_file(rt / "main.py", "raise SystemExit('replaced by the stored backend')\n");
}

}  // namespace

TEST(RealBackendPort47637, StartsAnswersStatusAndStops) {
    ASSERT_FALSE(kiv::is_port_busy(kiv::BACKEND_PORT, milliseconds(250))) << "port 47637 is taken";
    ScratchDir tmp;
    const auto rt = tmp.path / "data" / "kiv" / "runtime";
    const auto resources = tmp.path / "resources";
    make_runtime(rt, resources);
    if (HasFatalFailure()) return;

    auto started = kiv::start_backend(rt, resources);
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(*started, "Backend spawned successfully. Logs: " + (rt / "logs" / "backend.log").string());
    EXPECT_TRUE(fs::is_regular_file(rt / "python-base" / "bin" / "python3"));
    EXPECT_NE(read_file(rt / "venv" / "pyvenv.cfg").find("home = " + (rt / "python-base" / "bin").string() + "\n"),
              std::string::npos);
    EXPECT_TRUE(fs::exists(rt / "presets" / "VOICE_SOURCES.json"));

    const bool answered = eventually([] { return http_status("GET", "/status") == 200; }, milliseconds(90000));
    EXPECT_TRUE(answered) << read_file(rt / "logs" / "backend.log");
    if (answered) {
        // The backend holds this run's token: a state-changing call needs it.
        EXPECT_EQ(http_status("POST", "/engine/cancel"), 401);
        EXPECT_EQ(http_status("POST", "/engine/cancel", kiv::backend_token()), 200);
    }

    kiv::stop_backend();
    EXPECT_TRUE(eventually([] { return !kiv::is_port_busy(kiv::BACKEND_PORT, milliseconds(250)); }));
}
