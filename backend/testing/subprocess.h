// Runs a program the way a scheduler would: its own environment, working
// directory and output files, with a time limit.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace billing::testing {

struct ProcessResult {
  int status = -1;  // the exit status, or 128 + the signal that ended it
  bool timed_out = false;
  std::string out;
  std::string err;
  std::chrono::steady_clock::duration elapsed{};
  long max_rss_kib = 0;  // the most memory it held at once (resident, in KiB)
};

class Process {
 public:
  // Starts argv[0] (a path) with exactly the given environment ("NAME=value" entries).
  // A start failure shows as status 127 on Wait.
  Process(const std::vector<std::string>& argv, const std::vector<std::string>& env,
          const std::string& cwd = "");
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  // What it has written to standard error so far.
  std::string ErrorSoFar() const;
  // Waits for the end (killing the process after the timeout) and collects its output.
  ProcessResult Wait(std::chrono::milliseconds timeout = std::chrono::minutes(2));

 private:
  pid_t pid_ = -1;
  std::string dir_;  // holds the output files
  std::chrono::steady_clock::time_point started_;
  bool waited_ = false;
};

inline ProcessResult Run(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                         const std::string& cwd = "",
                         std::chrono::milliseconds timeout = std::chrono::minutes(2)) {
  return Process(argv, env, cwd).Wait(timeout);
}

// The descriptors a process holds, each with what it refers to ("/dev/null",
// "pipe:[123]", "socket:[456]").
std::map<int, std::string> Descriptors(pid_t pid);
// Whether the process has ended: gone, or a zombie waiting to be reaped.
bool Ended(pid_t pid);
// The state of a process as /proc shows it ("R" running, "S" sleeping, "Z"
// ended and not yet reaped, ...); "" when it is gone.
std::string ProcessState(pid_t pid);

// A new empty directory under TMPDIR, removed by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // Writes a file below the directory, creating parent directories; the file
  // is readable by all and writable by its owner alone, whatever the umask.
  void Write(const std::string& relative, const std::string& content) const;

 private:
  std::string path_;
};

}  // namespace billing::testing
