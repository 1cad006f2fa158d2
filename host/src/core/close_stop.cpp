#include "core/close_stop.h"

#include "core/backend_process.h"

namespace kiv {

void stop_children_on_close() {
    try {
        stop_backend();
    } catch (...) {
        // The close goes on whatever happened.
    }
}

}  // namespace kiv
