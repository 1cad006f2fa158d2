/*
 * Assembles the application's settings from compile-time constants and build definitions, and
 * parses version texts made of three numbers. build_app_config stores the maker's addresses before
 * it derives the content-security policy from them, so that order matters. A build must define
 * KIV_VERSION_TEXT, while the three addresses fall back to defaults.
 */
#include "core/config.h"

#include <charconv>
#include <stdexcept>

#ifndef KIV_VERSION_TEXT
#error "KIV_VERSION_TEXT must be defined by the build"
#endif
#ifndef KIV_MAKER_SITE_URL
#define KIV_MAKER_SITE_URL "https://kiv.example"
#endif
#ifndef KIV_MAKER_API_URL
#define KIV_MAKER_API_URL "https://api.kiv.example"
#endif
#ifndef KIV_UPDATE_SERVER_URL
#define KIV_UPDATE_SERVER_URL "https://updates.kiv.example"
#endif

namespace kiv {

bool parse_version(std::string_view text, Version& out) {
    int parts[3] = {0, 0, 0};
    const char* p = text.data();
    const char* end = text.data() + text.size();
    for (int i = 0; i < 3; ++i) {
        // from_chars takes a leading minus but no plus sign or space, hence the test for
        // negatives: "1.-2.0" is refused. A number too large for int sets ec.
        auto [next, ec] = std::from_chars(p, end, parts[i]);
        if (ec != std::errc() || next == p || parts[i] < 0) return false;
        p = next;
        if (i < 2) {
            if (p == end || *p != '.') return false;
            ++p;
        }
    }
    // Text left after the third number fails, so "1.2.3-beta" is refused. The caller's out is
    // written only past this point and keeps its old value on failure.
    if (p != end) return false;
    out = {parts[0], parts[1], parts[2]};
    return true;
}

std::string content_security_policy(std::string_view maker_site, std::string_view maker_api) {
    std::string connect = "'self' http://127.0.0.1:47637 http://localhost:47637";
    for (std::string_view origin : {maker_site, maker_api}) {
        if (!origin.empty()) {
            connect += ' ';
            connect += origin;
        }
    }
    connect += ' ';
    connect += APP_ORIGIN;
    return "default-src 'self'; connect-src " + connect +
           "; img-src 'self' data: blob:; media-src 'self' blob: data:; style-src 'self' 'unsafe-inline'; "
           "script-src 'self'; font-src 'self' data:";
}

AppConfig build_app_config() {
    AppConfig cfg;
    cfg.product_name = std::string(APP_PRODUCT_NAME);
    cfg.version_text = KIV_VERSION_TEXT;
    if (!parse_version(cfg.version_text, cfg.version))
        throw std::runtime_error("invalid built-in version " + cfg.version_text);
    cfg.identifier = std::string(APP_IDENTIFIER);
    cfg.description = std::string(APP_DESCRIPTION);
    cfg.maker_site = KIV_MAKER_SITE_URL;
    cfg.maker_api = KIV_MAKER_API_URL;
    cfg.update_server = KIV_UPDATE_SERVER_URL;
    cfg.content_security_policy = content_security_policy(cfg.maker_site, cfg.maker_api);
    return cfg;
}

}  // namespace kiv
