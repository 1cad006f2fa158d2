// The application's built-in configuration: identity, the one window, the
// content-security policy of the interface and the addresses that are build
// settings. Nothing here is read from a file at run time.
//
//   auto cfg = kiv::build_app_config();       // once per run
//   response_headers["Content-Security-Policy"] = cfg.content_security_policy;
#pragma once

#include <string>
#include <string_view>

namespace kiv {

inline constexpr std::string_view APP_PRODUCT_NAME = "Kiv";
inline constexpr std::string_view APP_IDENTIFIER = "app.kiv.desktop";
inline constexpr std::string_view APP_DESCRIPTION = "Kiv local voice reading and cloning";
inline constexpr std::string_view APP_SHORT_NAME = "kiv";

// The interface is served from memory on this scheme and origin.
inline constexpr std::string_view APP_SCHEME = "kiv";
inline constexpr std::string_view APP_ORIGIN = "kiv://localhost";

struct Version {
    int major = 0;
    int minor = 0;
    int patch = 0;
};

struct WindowConfig {
    std::string label = "main";
    std::string title = "Kiv";
    std::string content = "index.html";
    int inner_width = 550;  // logical pixels
    int inner_height = 780;
    bool resizable = false;
};

struct AppConfig {
    std::string product_name;
    std::string version_text;  // "2.2.14"
    Version version;
    std::string identifier;
    std::string description;
    WindowConfig window;
    std::string content_security_policy;
    std::string maker_site;     // https origin of the maker's web site
    std::string maker_api;      // https origin of the maker's API host
    std::string update_server;  // base address of the update server
};

// Parses "major.minor.patch" into `out`; false for anything else.
bool parse_version(std::string_view text, Version& out);

// The policy sent with every HTML file of the interface. Port 47638 (the
// expressive sidecar) is deliberately absent: only the backend reaches it.
std::string content_security_policy(std::string_view maker_site, std::string_view maker_api);

// Assembles the configuration from the built-in values and the build settings.
AppConfig build_app_config();

}  // namespace kiv
