// What every download request sends, and what the download code reads from an answer's
// headers: shared by the single stream, the probe and the segment workers.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "download/progress.h"
#include "net/http.h"

namespace zyv::download {

// The request headers of every download request; the probe leaves out "Pragma".
net::Headers download_headers(bool pragma);

// 403, 404, 410 and 416: the source is gone, not tried again in this call.
bool dead_status(long status);

// The start of a "bytes a-b/n" Content-Range value.
std::optional<std::uint64_t> content_range_start(const net::Headers& headers);

// The complete length of a Content-Range value ("bytes a-b/N" or "bytes */N").
std::optional<std::uint64_t> content_range_total(const net::Headers& headers);

// A request's progress callback: while the request waits for bytes, the progress file is
// written again now and then (progress_keep_fresh), so that readers do not take the download
// for a dead one; once the owner stops (DownloadContext::stop) it ends the transfer.
std::function<bool()> keep_fresh(ProgressHost& host);

// The failure of a file that does not have the expected size: the check's own text, also when
// an answer shows it before the check (its Content-Range, or a body that runs past the size).
std::string size_mismatch_text(std::uint64_t expected, std::string_view actual);
std::string size_mismatch_text(std::uint64_t expected, std::uint64_t actual);

}  // namespace zyv::download
