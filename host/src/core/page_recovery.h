// What the window does when its page's web process ends unexpectedly (a
// crash, or the memory limit): it loads the page again, whose start finds the
// running engine as any start does; when the previous unexpected end was less
// than a minute before, a page that keeps ending would only freeze or flicker,
// so the window shows its message with the way out instead.
//
//   std::optional<std::chrono::steady_clock::time_point> last_end;
//   const auto now = std::chrono::steady_clock::now();
//   if (kiv::page_recovery_after_end(last_end, now) == kiv::PageRecovery::reload) ...
//   last_end = now;
#pragma once

#include <chrono>
#include <optional>

namespace kiv {

enum class PageRecovery { reload, show_message };

// Two unexpected ends closer than this give up reloading.
inline constexpr std::chrono::seconds PAGE_END_REPEAT_WINDOW{60};

// The answer to an unexpected end at `now`, given the one before (if any).
PageRecovery page_recovery_after_end(std::optional<std::chrono::steady_clock::time_point> previous_end,
                                     std::chrono::steady_clock::time_point now);

}  // namespace kiv
