// The expressive engine's installation: download the five parts of
// kiv-expressive.zip into <engine> (resumed, each reused when its SHA-256
// matches), verify them, join them, extract the archive with bsdtar into
// <engine>, check <engine>/index-tts/checkpoints/config.yaml, prepare the
// environment, delete the downloaded files.
//
//   auto reply = kiv::install_expressive_engine(sink, locale);   // "started", or the refusal text
//   // then, from a detached worker thread, through `sink`:
//   //   expressive-install-progress {"percent": 0..100, "phase": "downloading"|"verifying"|
//   //       "concatenating"|"extracting"|"preparing"|"finalizing"}   (percent never decreases)
//   //   and exactly one expressive-install-error (text) or expressive-install-done (true).
//
// One expressive installation at a time: a second request while one runs is
// refused by the reply alone (the running one keeps the events). A run's slot
// frees just before its terminal event is sent, so a new request made on
// hearing that event is accepted.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/expressive_engine.h"
#include "core/install_events.h"

namespace kiv {

enum class InstallPhase { downloading, verifying, concatenating, extracting, preparing, finalizing };

std::string_view install_phase_name(InstallPhase phase);

// The highest percent sent so far in a run, and the sink it goes through.
// send() keeps the larger of the candidate and the highest, limited to 100,
// and sends it with the phase: the percent the page sees never decreases.
class ExpressiveProgress {
  public:
    explicit ExpressiveProgress(EventSink sink) : sink_(std::move(sink)) {}
    void send(unsigned percent, InstallPhase phase);
    // The downloading share: floor(bytes / total * 75).
    void send_download(std::uint64_t bytes, std::uint64_t total);
    unsigned highest() const { return highest_; }

  private:
    EventSink sink_;
    unsigned highest_ = 0;
};

// <data home>/kiv/engines/expressive-poc/kiv-expressive.zip.NNN, and its address.
std::string expressive_part_url(const ExpressiveEnvironment& env, int n);

// The command body: starts the worker on a detached thread and answers
// "started"; refuses while another expressive installation runs. When the
// thread cannot start, the failure is both the reply and the run's one
// expressive-install-error.
std::expected<std::string, std::string> install_expressive_engine(
    EventSink sink, const std::optional<std::string>& locale,
    ExpressiveEnvironment env = default_expressive_environment());

// The whole run on the calling thread; ends with exactly one terminal event,
// also when something throws.
void install_expressive_worker(const EventSink& sink, bool is_en, const ExpressiveEnvironment& env);

}  // namespace kiv
