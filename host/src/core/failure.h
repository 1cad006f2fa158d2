// A failure of a download, hash, join or extraction step: what went wrong,
// sorted where it happened, and the technical text that goes with it. The
// installers choose the user's message from the kind and never search the text.
//
//   if (auto got = kiv::download_part(url, path, size); !got && got.error().kind == kiv::FailureKind::disk_full) ...
//   return std::unexpected(kiv::Failure::from_errno(errno));   // disk_full for ENOSPC/EDQUOT, else file
#pragma once

#include <string>

namespace kiv {

enum class FailureKind {
    other,        // anything not sorted below
    not_found,    // the server has no such file (HTTP 404/410, a missing file:// source)
    unreachable,  // the server could not be reached or answered badly (transport, HTTP 5xx, a cut body)
    checksum,     // the bytes are not the published ones (another digest, a body longer than the part)
    disk_full,    // the local file system is full (ENOSPC, EDQUOT)
    file,         // another local file error (permissions, I/O)
};

struct Failure {
    FailureKind kind = FailureKind::other;
    std::string text;

    // disk_full for ENOSPC and EDQUOT, file for any other errno; the text is the system's.
    static Failure from_errno(int err);
};

}  // namespace kiv
