// The environment preparation with the real uv on the engine checkout this
// build publishes (build/expressive/tree/index-tts), in a temporary home.
#include "core/expressive_environment.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "download_test_server.h"

namespace fs = std::filesystem;
using kiv::test::read_file;
using kiv::test::ScratchDir;
using kiv::test::Served;
using kiv::test::TestServer;
using kiv::test::write_file;

namespace {

// The build folder: the test binary lives in <build>/host.
fs::path build_dir() { return fs::read_symlink("/proc/self/exe").parent_path().parent_path(); }
fs::path real_uv() { return fs::path(std::getenv("KIV_SOURCE_DIR")) / ".venv/bin/uv"; }

// The published uv wheel (its name and digest are in the generated header).
fs::path published_uv_wheel() {
    for (auto& entry : fs::directory_iterator(build_dir() / "expressive/dist"))
        if (entry.path().extension() == ".whl") return entry.path();
    return {};
}

// A data home with the published checkout and a home whose local uv records
// each call before running the real one. PATH holds no uv.
struct EngineHome {
    ScratchDir dir;
    fs::path home = dir.path / "home";
    fs::path engine = dir.path / "data/kiv/engines/expressive-poc";
    fs::path checkout = engine / "index-tts";
    fs::path calls = dir.path / "uv-calls";
    fs::path log = engine / "logs/expressive-setup.log";
    fs::path marker = engine / ".kiv-expressive-environment-v1";
    kiv::ExpressiveEnvironment env;

    explicit EngineHome(bool wrapped_uv = true) {
        fs::create_directories(engine);
        fs::copy(build_dir() / "expressive/tree/index-tts", checkout, fs::copy_options::recursive);
        if (wrapped_uv) {
            write_file(home / ".local/bin/uv", "#!/bin/sh\necho \"$*\" >> '" + calls.string() + "'\nexec '" +
                                                   real_uv().string() + "' \"$@\"\n");
            fs::permissions(home / ".local/bin/uv", fs::perms(0755));
        }
        env.data_root = [this]() -> std::expected<fs::path, std::string> { return dir.path / "data"; };
        env.home = [this]() -> std::expected<fs::path, std::string> { return home; };
        ::setenv("PATH", "/usr/bin:/bin", 1);
        ::setenv("UV_CACHE_DIR", (dir.path / "uv-cache").c_str(), 1);
    }
    std::vector<std::string> uv_calls() {
        std::vector<std::string> out;
        std::istringstream in(read_file(calls));
        for (std::string line; std::getline(in, line);) out.push_back(line.substr(0, line.find(' ')));
        return out;
    }
};

}  // namespace

TEST(ExpressiveEnvironment, PreparesOnceThenOnlyChecksUvAndPreparesAgainWithoutItsEnvironment) {
    EngineHome s;
    auto python = kiv::prepare_expressive_environment(s.env);
    ASSERT_TRUE(python) << python.error() << "\n" << read_file(s.log);
    EXPECT_EQ(*python, s.checkout / ".venv/bin/python");
    EXPECT_EQ(s.uv_calls(), (std::vector<std::string>{"--version", "venv", "sync", "pip"}));
    EXPECT_EQ(read_file(s.marker), "ready\n");
    // The environment sees the system's packages and the sidecar's own.
    EXPECT_NE(read_file(s.checkout / ".venv/pyvenv.cfg").find("include-system-site-packages = true"),
              std::string::npos);

    // Prepared: one uv --version, the log untouched.
    fs::remove(s.calls);
    write_file(s.log, "earlier log");
    ASSERT_TRUE(kiv::prepare_expressive_environment(s.env));
    EXPECT_EQ(s.uv_calls(), std::vector<std::string>{"--version"});
    EXPECT_EQ(read_file(s.log), "earlier log");

    // Marker without the environment: the commands run again, the log restarts.
    fs::remove_all(s.checkout / ".venv");
    fs::remove(s.calls);
    write_file(s.marker, "stale");
    ASSERT_TRUE(kiv::prepare_expressive_environment(s.env));
    EXPECT_EQ(s.uv_calls(), (std::vector<std::string>{"--version", "venv", "sync", "pip"}));
    EXPECT_EQ(read_file(s.marker), "ready\n");
    EXPECT_EQ(read_file(s.log).find("earlier log"), std::string::npos);
    EXPECT_TRUE(fs::is_regular_file(s.checkout / ".venv/bin/python"));
}

TEST(ExpressiveEnvironment, FailuresNameTheirCauseAndLeaveNoMarker) {
    // The import check fails: the exit status and the log's path.
    {
        EngineHome s;
        write_file(s.checkout / "indextts/__init__.py", "raise ImportError('broken engine')\n");
        auto python = kiv::prepare_expressive_environment(s.env);
        ASSERT_FALSE(python);
        EXPECT_EQ(python.error(), "Préparation des dépendances échouée (exit code: 1). Journal : " + s.log.string());
        EXPECT_NE(read_file(s.log).find("broken engine"), std::string::npos);
        EXPECT_FALSE(fs::exists(s.marker));
    }
    // A lock file that does not match the project: uv sync --locked refuses.
    {
        EngineHome s;
        auto project = read_file(s.checkout / "pyproject.toml");
        project.replace(project.find("version = \"2.0.0\""), 17, "version = \"2.0.1\"");
        write_file(s.checkout / "pyproject.toml", project);
        auto python = kiv::prepare_expressive_environment(s.env);
        ASSERT_FALSE(python);
        EXPECT_EQ(python.error(), "Préparation des dépendances échouée (exit code: 1). Journal : " + s.log.string());
        EXPECT_NE(read_file(s.log).find("lockfile"), std::string::npos) << read_file(s.log);
        EXPECT_EQ(s.uv_calls(), (std::vector<std::string>{"--version", "venv", "sync"}));
        EXPECT_FALSE(fs::exists(s.marker));
    }
    // Project files missing, home unknown.
    {
        EngineHome s;
        fs::remove(s.checkout / "uv.lock");
        EXPECT_EQ(kiv::prepare_expressive_environment(s.env).error(),
                  "Le projet expressif installé est incomplet (pyproject.toml ou uv.lock manquant).");
        write_file(s.checkout / "uv.lock", "");
        s.env.home = []() -> std::expected<fs::path, std::string> { return std::unexpected("HOME env var not found"); };
        EXPECT_EQ(kiv::prepare_expressive_environment(s.env).error(), "HOME introuvable : impossible d'installer uv.");
        EXPECT_FALSE(fs::exists(s.calls));
    }
}

TEST(ExpressiveEnvironment, UvIsInstalledFromItsWheelOnlyWhenTheDigestMatches) {
    const auto wheel = published_uv_wheel();
    ASSERT_FALSE(wheel.empty());
    TestServer server;
    server.set("/uv.whl", {Served::Kind::honour_range, read_file(wheel)});
    const auto digest = kiv::sha256_file(wheel).value();

    // A wrong digest installs nothing, and the preparation stops there.
    {
        EngineHome s(false);
        s.env.uv_wheel_url = server.url("/uv.whl");
        s.env.uv_wheel_sha256 = std::string(64, '0');
        auto python = kiv::prepare_expressive_environment(s.env);
        ASSERT_FALSE(python);
        EXPECT_TRUE(python.error().starts_with("L'installation automatique de uv a échoué : empreinte SHA-256"))
            << python.error();
        EXPECT_FALSE(fs::exists(s.home / ".local/bin/uv"));
        EXPECT_FALSE(fs::exists(s.checkout / ".venv"));
    }
    // The right one: uv lands in <home>/.local/bin and runs.
    {
        EngineHome s(false);
        s.env.uv_wheel_url = server.url("/uv.whl");
        s.env.uv_wheel_sha256 = digest;
        auto uv = kiv::install_uv(s.env, s.home);
        ASSERT_TRUE(uv) << uv.error();
        EXPECT_EQ(*uv, s.home / ".local/bin/uv");
        EXPECT_TRUE(kiv::ensure_uv(*uv));
        EXPECT_EQ(fs::status(*uv).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
        EXPECT_FALSE(kiv::ensure_uv("uv"));  // PATH was left alone
    }
    // An address that is neither https, loopback http nor a local file.
    {
        EngineHome s(false);
        s.env.uv_wheel_url = "http://example.com/uv.whl";
        s.env.uv_wheel_sha256 = digest;
        auto uv = kiv::install_uv(s.env, s.home);
        ASSERT_FALSE(uv);
        EXPECT_TRUE(uv.error().starts_with("L'installation automatique de uv a échoué : refused address"))
            << uv.error();
    }
}

TEST(ExpressiveEnvironment, TwoPreparationsAtOnceRunTheCommandsOnce) {
    // An installation and a start preparing the same engine together.
    EngineHome s;
    std::expected<fs::path, std::string> first = std::unexpected(""), second = std::unexpected("");
    std::thread other([&] { second = kiv::prepare_expressive_environment(s.env); });
    first = kiv::prepare_expressive_environment(s.env);
    other.join();
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(second) << second.error();
    auto calls = s.uv_calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "venv"), 1);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "sync"), 1);
}
