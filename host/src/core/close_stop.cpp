#include "core/close_stop.h"

#include <system_error>
#include <thread>

#include "core/backend_process.h"
#include "core/expressive_engine.h"
#include "core/parts_pipeline.h"

namespace kiv {

void stop_children_on_close() {
    installations_closing() = true;  // a download in progress has nothing left to wait for
    auto stop_sidecar = [] {
        try {
            stop_expressive_engine_for_good(default_expressive_environment());
        } catch (...) {}
    };
    // Both services are asked to end at once, so the close waits for the
    // slower of the two, not for their sum.
    std::thread sidecar;
    try {
        sidecar = std::thread(stop_sidecar);
    } catch (const std::system_error&) {
        // No thread: the sidecar is stopped after the backend.
    }
    try {
        stop_backend();
    } catch (...) {
        // The close goes on whatever happened.
    }
    if (sidecar.joinable())
        sidecar.join();
    else
        stop_sidecar();
}

}  // namespace kiv
