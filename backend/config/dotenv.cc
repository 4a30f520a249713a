#include "config/dotenv.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <streambuf>
#include <string_view>
#include <system_error>

#include "base/text.h"

namespace billing::config {
namespace {

void ApplyLine(std::string_view line, Environment& env) {
  line = TrimSpace(line);
  if (line.empty() || line.front() == '#') return;
  if (line.starts_with("export ")) line.remove_prefix(7);
  const std::size_t eq = line.find('=');
  if (eq == std::string_view::npos) return;
  const std::string_view key = TrimSpace(line.substr(0, eq));
  const std::string_view value = TrimSpace(line.substr(eq + 1));
  if (key.empty() || !AcceptsVariable(key, value)) return;
  if (env.Lookup(key)) return;
  env.Set(key, value);
}

// A line without its ending: one carriage return right before the line feed is dropped.
std::string_view DropCr(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

std::string TooManyLines(const DotEnvLimits& limits) {
  return "more than " + std::to_string(limits.max_lines) + " lines";
}

// Why an open file is not read, or nullopt when it may be.
std::optional<std::string> Refusal(const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  const uid_t me = ::geteuid();
  if (st.st_uid != me && st.st_uid != 0) {
    return "owned by user " + std::to_string(st.st_uid) + ", neither this user (" +
           std::to_string(me) + ") nor root";
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return std::string("writable by group or others (mode ") + mode + ")";
  }
  return std::nullopt;
}

// An open file as a stream; closes it at the end. A read error ends the
// stream as a failure, and error() tells which.
class FdReader final : public std::streambuf {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  ~FdReader() override { ::close(fd_); }
  FdReader(const FdReader&) = delete;
  FdReader& operator=(const FdReader&) = delete;
  int error() const { return error_; }

 protected:
  int_type underflow() override {
    for (;;) {
      const ssize_t n = ::read(fd_, buf_.data(), buf_.size());
      if (n > 0) {
        setg(buf_.data(), buf_.data(), buf_.data() + n);
        return traits_type::to_int_type(buf_[0]);
      }
      if (n == 0) return traits_type::eof();
      if (errno != EINTR) {
        error_ = errno;
        // The stream takes an exception from its buffer as a failure (badbit).
        throw std::system_error(error_, std::generic_category());
      }
    }
  }

 private:
  int fd_;
  int error_ = 0;
  std::array<char, 16 * 1024> buf_;
};

}  // namespace

std::expected<void, std::string> LoadDotEnvFromReader(std::istream& in, Environment& env,
                                                      const DotEnvLimits& limits) {
  std::string line;       // the current line so far, never more than kMaxDotEnvLine - 1 bytes
  std::size_t lines = 0;  // lines applied
  std::size_t bytes = 0;  // bytes taken
  auto stop = [&](const std::string& why) {
    return std::unexpected("stopped after line " + std::to_string(lines) + ": " + why);
  };
  std::array<char, 16 * 1024> chunk;
  while (in) {
    in.read(chunk.data(), chunk.size());
    std::string_view data(chunk.data(), static_cast<std::size_t>(in.gcount()));
    const bool too_long = data.size() > limits.max_bytes - bytes;
    if (too_long) data = data.substr(0, limits.max_bytes - bytes);
    bytes += data.size();
    while (!data.empty()) {
      const std::size_t nl = data.find('\n');
      const std::string_view piece = data.substr(0, nl);
      // A line counts its ending too; without a line feed yet, it must leave room for one.
      if (line.size() + piece.size() >= kMaxDotEnvLine) {
        return stop("line " + std::to_string(lines + 1) + " is longer than " +
                    std::to_string(kMaxDotEnvLine) + " bytes");
      }
      line.append(piece);
      if (nl == std::string_view::npos) break;
      if (lines == limits.max_lines) return stop(TooManyLines(limits));
      ApplyLine(DropCr(line), env);
      ++lines;
      line.clear();
      data.remove_prefix(nl + 1);
    }
    if (too_long) return stop("longer than " + std::to_string(limits.max_bytes) + " bytes");
  }
  if (in.bad()) return stop("read error");
  if (!line.empty()) {
    if (lines == limits.max_lines) return stop(TooManyLines(limits));
    ApplyLine(DropCr(line), env);
  }
  return {};
}

std::optional<std::string> LoadDotEnvFile(const std::filesystem::path& path, Environment& env,
                                          const DotEnvLimits& limits) {
  const std::string name = path.lexically_normal().string();
  // Without blocking: opening a FIFO would wait for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    return "skipped dotenv file " + name + ": " + std::strerror(errno);
  }
  FdReader reader(fd);  // closes the file
  struct stat st {};
  if (::fstat(fd, &st) != 0) return "skipped dotenv file " + name + ": " + std::strerror(errno);
  if (auto refused = Refusal(st)) return "skipped dotenv file " + name + ": " + *refused;
  std::istream in(&reader);
  if (auto read = LoadDotEnvFromReader(in, env, limits); !read) {
    if (reader.error() != 0) {
      return "dotenv file " + name + " read in part: " + std::strerror(reader.error());
    }
    return "dotenv file " + name + " read in part: " + read.error();
  }
  return std::nullopt;
}

std::vector<std::string> LoadDotEnvIfMissing(Environment& env, const std::filesystem::path& dir) {
  std::vector<std::string> notes;
  if (env.Lookup("DB_HOST")) return notes;
  for (const char* name : {".env.local", ".env", "backend/.env.local", "backend/.env"}) {
    if (auto note = LoadDotEnvFile(dir / name, env)) notes.push_back(*std::move(note));
  }
  return notes;
}

}  // namespace billing::config
