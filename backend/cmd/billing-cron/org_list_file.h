// The organisations a run of many reads from a file (--orgs-from).
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace billing::cmd {

// The text of an --orgs-from file ("-": standard input), at most 16 MiB.
std::expected<std::string, std::string> ReadOrgListFile(const std::string& path);

// The organisations an --orgs-from file lists: one id a line, trimmed; blank
// lines and lines starting with "#" skipped. Pure: reads the text given.
std::vector<std::string> ParseOrgList(std::string_view text);

}  // namespace billing::cmd
