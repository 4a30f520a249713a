// Fills the environment from dotenv files when the database is not configured.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <istream>
#include <optional>
#include <string>
#include <vector>

#include "config/env.h"

namespace billing::config {

// When DB_HOST is absent from the environment (present but empty counts as
// present), reads ".env.local", ".env", "backend/.env.local" and
// "backend/.env" under dir, in that order. A variable already set is never
// overwritten, so the real environment wins, then earlier files, then earlier
// lines. Never fails: returns one line of text for each file that was skipped
// or read only in part (see LoadDotEnvFile), for the caller to log.
[[nodiscard]] std::vector<std::string> LoadDotEnvIfMissing(Environment& env = ProcessEnvironment(),
                                                           const std::filesystem::path& dir = ".");

// The longest line, line ending included, that the reader takes.
inline constexpr std::size_t kMaxDotEnvLine = 64 * 1024;

// How much the reader takes from one file. Setting variables one at a time in
// the process environment costs time in proportion to the variables already
// there, so that loading grows with the square of their number: the four files
// together set at most 10,000 variables, about a quarter of a second.
struct DotEnvLimits {
  std::size_t max_bytes = 1024 * 1024;
  std::size_t max_lines = 2500;
};

// Reads one file and applies its lines: a missing file is passed over in
// silence (nullopt). The file is opened without blocking (a FIFO with no
// writer) and following links, and read only when the open file is a regular
// file, owned by the user the command runs as or by root, and not writable by
// group or others: anyone else who could change it could choose the server
// that receives the password. Otherwise, or when reading stopped early,
// returns one line saying why.
std::optional<std::string> LoadDotEnvFile(const std::filesystem::path& path, Environment& env,
                                          const DotEnvLimits& limits = {});

// Parses lines of "KEY=value" (an optional "export " prefix, "#" comments) and
// sets each key not yet present. Stops with an error at a line longer than
// kMaxDotEnvLine, at the line after the first limits.max_lines, or at the
// first line that does not end within the first limits.max_bytes bytes; the
// lines before keep their effect.
std::expected<void, std::string> LoadDotEnvFromReader(std::istream& in, Environment& env,
                                                      const DotEnvLimits& limits = {});

}  // namespace billing::config
