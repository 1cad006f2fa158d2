// Events of the runtime installation and the small pieces every installation
// step shares: the event sink, the French/English text choice, and the gate
// that lets the worker stop an auxiliary progress thread for good.
//
//   auto gate = std::make_shared<kiv::ProgressGate>();
//   std::thread([gate, sink] { while (gate->send(sink, "install-progress", 42.0)) ... }).detach();
//   gate->stop();   // after this returns, the thread sends nothing more
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kiv {

// Receives one event: its name ("install-progress", ...) and its JSON payload.
// Called from the worker and its auxiliary threads; must be thread-safe.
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

// Shared by the worker and one auxiliary thread. The thread sends through
// `send` and sleeps through `sleep_for`; once the worker's `stop` has
// returned, no send of that thread can happen any more.
class ProgressGate {
  public:
    void stop() {
        std::lock_guard lock(mutex_);
        running_ = false;
        wake_.notify_all();
    }
    bool running() {
        std::lock_guard lock(mutex_);
        return running_;
    }
    // Sends the event unless the gate was stopped; answers whether it was still open.
    bool send(const EventSink& sink, const std::string& event, const nlohmann::json& payload) {
        std::lock_guard lock(mutex_);
        if (!running_) return false;
        try {
            if (sink) sink(event, payload);
        } catch (...) {
            // A failed send changes nothing in the run.
        }
        return true;
    }
    // Waits for the pause or for `stop`; answers whether the gate is still open.
    bool sleep_for(std::chrono::milliseconds pause) {
        std::unique_lock lock(mutex_);
        wake_.wait_for(lock, pause, [this] { return !running_; });
        return running_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable wake_;
    bool running_ = true;
};

}  // namespace kiv
