// What happens when the window is asked to close: a running installation's
// download ends, the backend is stopped, then the expressive sidecar, each to
// its end, whatever runs; failures are not reported and the close goes on.
#pragma once

namespace kiv {

void stop_children_on_close();

}  // namespace kiv
