// Standard output and standard error of zyv-varo: event lines, the usage text and the error
// report that ends a verb.
//
// Every event goes through log_line, which writes the whole line under one lock and flushes,
// so lines of concurrent tasks never mix and reach a log file at once.
#pragma once

#include <string>
#include <string_view>

#include "zyv/error.h"
#include "zyv/platform/text.h"

namespace zyv::varo {

// Writes `line` plus "\n" to standard output as one write under the output lock, then flushes.
// Never fails: a closed or full output is ignored. Control characters in the line are written
// escaped (platform::escape_controls): lines carry paths, names and messages of peers, trackers
// and manifests, and none of those may cut a line or forge another.
void log_line(std::string_view line);

// The same for standard error (failure lines of running verbs, the tracker request dump).
void log_err_line(std::string_view line);

// Writes the usage text to standard error and ends the process with exit code 2.
[[noreturn]] void usage_exit();

// The error report: "Error: " + message, then "Caused by:" and the causes (one cause indented
// by four spaces; several with their index right-aligned in five characters), ending in "\n".
std::string format_error_report(const Error& e);

// The operating system's text for an errno value, as "text (os error N)".
std::string os_error_text(int err);

// Writes `text` to standard error as it is (no line end added), under the output lock.
void write_stderr(std::string_view text);

// Pads `s` with spaces on the right to `width` characters (code points; never truncates).
std::string pad_right(std::string_view s, std::size_t width);
// Pads `s` with spaces on the left to `width` characters.
std::string pad_left(std::string_view s, std::size_t width);

}  // namespace zyv::varo
