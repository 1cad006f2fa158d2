// Events of the runtime installation and the small pieces every installation
// step shares: the event sink and the French/English text choice.
//
//   sink("install-progress", 42.0);
//   sink("install-status", kiv::localized(is_en, "Extraction...", "Extracting..."));
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kiv {

// Receives one event: its name ("install-progress", ...) and its JSON payload.
// May be called from a worker thread; must be thread-safe.
using EventSink = std::function<void(const std::string& event, const nlohmann::json& payload)>;

// The English text when `is_en`, else the French one.
inline std::string localized(bool is_en, std::string_view fr, std::string_view en) {
    return std::string(is_en ? en : fr);
}

// Fills each "{}" of the template, in order, with the next argument.
inline std::string fill(std::string_view tmpl, std::initializer_list<std::string_view> args) {
    std::string out;
    auto next = args.begin();
    for (std::size_t i = 0; i < tmpl.size(); ++i) {
        if (tmpl[i] == '{' && i + 1 < tmpl.size() && tmpl[i + 1] == '}' && next != args.end()) {
            out += *next++;
            ++i;
        } else {
            out += tmpl[i];
        }
    }
    return out;
}

// True when the locale, trimmed of white space and lower-cased, starts with "en".
bool locale_is_english(const std::string* locale);

}  // namespace kiv
