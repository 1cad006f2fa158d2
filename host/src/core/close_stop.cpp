#include "core/close_stop.h"

#include "core/backend_process.h"
#include "core/expressive_engine.h"
#include "core/parts_pipeline.h"

namespace kiv {

void stop_children_on_close() {
    installations_closing() = true;  // a download in progress has nothing left to wait for
    try {
        stop_backend();
    } catch (...) {
        // The close goes on whatever happened.
    }
    try {
        stop_expressive_engine_for_good(default_expressive_environment());
    } catch (...) {}
}

}  // namespace kiv
