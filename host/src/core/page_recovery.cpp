/*
 * Reloads the page unless the previous end is under 60 seconds old: 59 shows the message, 60
 * reloads.
 */
#include "core/page_recovery.h"

namespace kiv {

PageRecovery page_recovery_after_end(std::optional<std::chrono::steady_clock::time_point> previous_end,
                                     std::chrono::steady_clock::time_point now) {
    if (previous_end && now - *previous_end < PAGE_END_REPEAT_WINDOW) return PageRecovery::show_message;
    return PageRecovery::reload;
}

}  // namespace kiv
