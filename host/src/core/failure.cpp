/*
 * Turns an errno into a Failure; an exhausted quota counts as a full disk.
 */
#include "core/failure.h"

#include <cerrno>

#include "linux/process.h"

namespace kiv {

Failure Failure::from_errno(int err) {
    const bool full = err == ENOSPC || err == EDQUOT;
    return {full ? FailureKind::disk_full : FailureKind::file, os::system_error_text(err)};
}

}  // namespace kiv
