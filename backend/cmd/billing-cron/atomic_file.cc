/*
 * Writes the text to a temporary file in the target's own directory, then renames it over the
 * target. Write, mode, flush and rename each run only if those before them succeeded, and the
 * first failure is returned with its errno after cleanup. The flush comes before the rename, or a
 * crash could leave the new name on incomplete data.
 */
#include "cmd/billing-cron/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace billing::cmd {
namespace {

std::unexpected<std::string> Failed(std::string what, int error_number) {
  return std::unexpected(std::move(what) + ": " + std::strerror(error_number));
}

bool WriteAll(int fd, std::string_view text) {
  // write may take fewer bytes than asked, so the loop goes on from the first unwritten byte.
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::expected<void, std::string> ReplaceFile(const std::string& path, std::string_view text,
                                             mode_t mode) {
  const std::filesystem::path target(path);
  std::filesystem::path dir = target.parent_path();
  // A bare name such as "here.prom" has no parent path.
  if (dir.empty()) dir = ".";
  std::string temp = (dir / ("." + target.filename().string() + ".XXXXXX")).string();
  // mkostemp fills in the six X in place, so temp holds the real name from here on.
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return Failed("cannot create a file in " + dir.string(), errno);

  std::string failed;
  if (!WriteAll(fd, text)) {
    failed = "cannot write " + temp;
  } else if (::fchmod(fd, mode) != 0) {
    failed = "cannot set the mode of " + temp;
  } else if (::fsync(fd) != 0) {
    failed = "cannot flush " + temp;
  }
  // Saved before close, which may set errno anew.
  int error_number = errno;
  if (::close(fd) != 0 && failed.empty()) {
    failed = "cannot close " + temp;
    error_number = errno;
  }
  if (failed.empty() && ::rename(temp.c_str(), path.c_str()) != 0) {
    failed = "cannot rename " + temp + " to " + path;
    error_number = errno;
  }
  if (!failed.empty()) {
    ::unlink(temp.c_str());
    return Failed(std::move(failed), error_number);
  }
  // The rename itself reaches the disk with the directory. Not every file
  // system can flush a directory; the file is in place either way.
  if (const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
  return {};
}

}  // namespace billing::cmd
