// Replacing a file so that a reader sees the old text or the new, never a part.
#pragma once

#include <sys/types.h>

#include <expected>
#include <string>
#include <string_view>

namespace billing::cmd {

// Writes text to a new temporary file beside path (created exclusively, its
// name hidden and without path's extension, so that a reader globbing for
// "*.prom" never picks it up), gives it the mode (whatever the umask),
// flushes it to disk, renames it over path and flushes the directory. On
// failure the temporary file is removed, path is left as it was, and the
// error says what failed.
std::expected<void, std::string> ReplaceFile(const std::string& path, std::string_view text,
                                             mode_t mode = 0644);

}  // namespace billing::cmd
