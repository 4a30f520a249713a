// Fills the environment from dotenv files when the database is not configured.
#pragma once

#include <expected>
#include <filesystem>
#include <istream>
#include <string>

#include "config/env.h"

namespace billing::config {

// When DB_HOST is absent from the environment (present but empty counts as
// present), reads ".env.local", ".env", "backend/.env.local" and
// "backend/.env" under dir, in that order. A variable already set is never
// overwritten, so the real environment wins, then earlier files, then earlier
// lines. Never fails: unreadable files and bad lines pass silently.
void LoadDotEnvIfMissing(Environment& env = ProcessEnvironment(),
                         const std::filesystem::path& dir = ".");

// The longest line, line ending included, that the reader takes.
inline constexpr std::size_t kMaxDotEnvLine = 64 * 1024;

// Reads one file; its open error or its reader's error.
std::expected<void, std::string> LoadDotEnvFile(const std::filesystem::path& path,
                                                Environment& env);

// Parses lines of "KEY=value" (an optional "export " prefix, "#" comments) and
// sets each key not yet present. Stops with an error at a line longer than
// kMaxDotEnvLine; the lines before it keep their effect.
std::expected<void, std::string> LoadDotEnvFromReader(std::istream& in, Environment& env);

}  // namespace billing::config
