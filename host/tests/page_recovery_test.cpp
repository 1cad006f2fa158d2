// The window's answer to its web process ending unexpectedly: a reload,
// unless the end before was less than a minute earlier.
#include "core/page_recovery.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using kiv::PageRecovery;

TEST(PageRecovery, ReloadsUnlessTheLastEndWasWithinAMinute) {
    const auto now = std::chrono::steady_clock::now();
    struct Case {
        std::optional<std::chrono::steady_clock::duration> since_previous;
        PageRecovery expected;
    };
    const Case cases[] = {
        {std::nullopt, PageRecovery::reload},  // the first end
        {0s, PageRecovery::show_message},      // two ends at once
        {59s, PageRecovery::show_message},     // within the minute
        {60s, PageRecovery::reload},           // a minute apart: a new start
        {10min, PageRecovery::reload},         // long after
    };
    for (const auto& test : cases) {
        std::optional<std::chrono::steady_clock::time_point> previous;
        if (test.since_previous) previous = now - *test.since_previous;
        EXPECT_EQ(kiv::page_recovery_after_end(previous, now), test.expected)
            << (test.since_previous ? std::chrono::duration_cast<std::chrono::seconds>(*test.since_previous).count()
                                    : -1);
    }
}
