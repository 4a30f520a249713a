/*
 * Fills each closed descriptor from 0 to 2 with /dev/null and records which were closed. The
 * writer needs that record: once filled, descriptor 1 accepts text and drops it without an error.
 */
#include "cmd/billing-cron/standard_streams.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace billing::cmd {

ClosedStreams OpenClosedStandardStreams() {
  ClosedStreams closed;
  bool* flags[] = {&closed.input, &closed.output, &closed.error};
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    *flags[fd] = true;
    // The lowest free number is this one: the ones below are open by now.
    const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    // When the numbers match, closing would undo the filling.
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
  return closed;
}

std::expected<void, std::string> WriteStandardOutput(std::string_view text,
                                                     const ClosedStreams& closed) {
  if (closed.output) return std::unexpected("standard output was closed");
  // Cleared so that an earlier call's errno is not told as the reason.
  errno = 0;
  const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
  // Buffered text may first fail here, at the flush.
  if (std::fflush(stdout) != 0 || !written || std::ferror(stdout)) {
    return std::unexpected(errno != 0 ? std::strerror(errno) : "write error");
  }
  return {};
}

}  // namespace billing::cmd
