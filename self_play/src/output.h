// The module's printed lines. They go to the process's file descriptors
// directly, not through sys.stdout: a worker's output must reach its terminal
// or log even when Python has replaced or buffered sys.stdout.
#pragma once

#include <string>
#include <string_view>

namespace selfplay {

// Writes text to standard output (descriptor 1) at once.
void write_stdout(std::string_view text);
// Writes text to standard error (descriptor 2) at once.
void write_stderr(std::string_view text);

// text as a double-quoted string literal: quotation marks and backslashes
// escaped, control characters as backslash escapes (\n, \t, \r, \0, \u{..}).
std::string quoted(std::string_view text);

}  // namespace selfplay
