// What happens when the window is asked to close: a running installation's
// download ends, the backend and the expressive sidecar are stopped side by
// side (each asked to end, then killed after its grace), each to its end,
// whatever runs; failures are not reported and the close goes on.
#pragma once

namespace kiv {

void stop_children_on_close();

}  // namespace kiv
