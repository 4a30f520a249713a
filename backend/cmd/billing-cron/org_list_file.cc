/*
 * Loads an entire file or standard input into memory, handing failures back as text, and
 * separately splits such text into ids without any I/O.
 */
#include "cmd/billing-cron/org_list_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/text.h"

namespace billing::cmd {

std::expected<std::string, std::string> ReadOrgListFile(const std::string& path) {
  constexpr std::size_t kMaxBytes = 16 << 20;
  const bool standard_input = path == "-";
  const int fd = standard_input ? 0 : ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Saved before close, which may overwrite errno; zero bytes read means end of input, not
      // failure.
      const int err = n < 0 ? errno : 0;
      if (!standard_input) ::close(fd);
      if (err != 0) return std::unexpected(std::string(std::strerror(err)));
      return text;
    }
    text.append(buf, static_cast<std::size_t>(n));
    // Exactly 16 MiB passes; checking after each append bounds the overshoot to one 64 KiB buffer.
    if (text.size() > kMaxBytes) {
      if (!standard_input) ::close(fd);
      return std::unexpected("longer than 16 MiB");
    }
  }
}

std::vector<std::string> ParseOrgList(std::string_view text) {
  std::vector<std::string> orgs;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    const std::string_view line = TrimSpace(text.substr(0, nl));
    // Without a final newline, nl + 1 would wrap to 0 and the loop would never end.
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (line.empty() || line.starts_with('#')) continue;
    orgs.emplace_back(line);
  }
  return orgs;
}

}  // namespace billing::cmd
