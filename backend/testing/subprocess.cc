/*
 * Spawns a program with its standard output and error sent to files in a temporary directory, and
 * reads them back once it has ended. Files, unlike a pipe nobody reads, do not block a child that
 * writes much, so nothing has to drain them meanwhile. Wait polls, kills at the deadline, reaps
 * and collects; the destructor calls it if nobody has, then removes the directory. The other
 * functions look at a process through /proc, and TempDir gives a test a directory for its own
 * files.
 */
#include "testing/subprocess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace billing::testing {
namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::vector<char*> CStrings(const std::vector<std::string>& v) {
  // The pointers lead into v's strings, so v must outlive the result and stay unchanged. The null
  // added last marks the end for posix_spawnp.
  std::vector<char*> out;
  for (const std::string& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// The fields of /proc/PID/stat after the command name (which may hold
// spaces and parentheses): state, ppid, ...
std::vector<std::string> StatFields(pid_t pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  std::vector<std::string> fields;
  // The last ')' ends the name even when the name holds one itself: "42 (a) b) S 1" gives S and 1.
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return fields;
  std::istringstream in(stat.substr(close + 1));
  for (std::string field; in >> field;) fields.push_back(field);
  return fields;
}

}  // namespace

std::map<int, std::string> Descriptors(pid_t pid) {
  std::map<int, std::string> out;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    std::error_code link_ec;
    const auto target = std::filesystem::read_symlink(entry.path(), link_ec);
    // A descriptor may close between the listing and the reading of its link; it is kept, as "?".
    out[std::stoi(entry.path().filename())] = link_ec ? "?" : target.string();
  }
  return out;
}

bool Ended(pid_t pid) {
  const std::vector<std::string> fields = StatFields(pid);
  return fields.empty() || fields[0] == "Z" || fields[0] == "X";
}

std::string ProcessState(pid_t pid) {
  const std::vector<std::string> fields = StatFields(pid);
  return fields.empty() ? "" : fields[0];
}

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/billing-test.XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void TempDir::Write(const std::string& relative, const std::string& content) const {
  const std::filesystem::path p = std::filesystem::path(path_) / relative;
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
  std::filesystem::permissions(p, std::filesystem::perms(0644));
}

Process::Process(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                 const std::string& cwd) {
  std::string tmpl = std::string("/tmp/billing-proc.XXXXXX");
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  dir_ = tmpl;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  const std::string out = dir_ + "/out", err = dir_ + "/err";
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  auto args = CStrings(argv);
  auto envp = CStrings(env);
  started_ = std::chrono::steady_clock::now();
  if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
}

Process::~Process() {
  // With a zero timeout the deadline has passed already: a child still running is killed on the
  // first round, one that has ended is just reaped.
  if (!waited_) Wait(std::chrono::milliseconds(0));
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

std::string Process::ErrorSoFar() const { return ReadFile(dir_ + "/err"); }

ProcessResult Process::Wait(std::chrono::milliseconds timeout) {
  ProcessResult r;
  waited_ = true;
  if (pid_ < 0) {
    r.status = 127;
    return r;
  }
  // Counted from the start, not from this call, so waiting for several processes in turn does not
  // add up their timeouts.
  const auto until = started_ + timeout;
  int status = 0;
  rusage usage{};
  for (;;) {
    // Checked before the deadline, so a process that has already ended is not marked timed out
    // however late Wait comes. After the kill the loop goes on until the child is reaped, and
    // timed_out keeps it from being killed twice.
    const pid_t done = ::wait4(pid_, &status, WNOHANG, &usage);
    if (done == pid_) break;
    if (done < 0 && errno != EINTR) break;
    if (std::chrono::steady_clock::now() >= until && !r.timed_out) {
      r.timed_out = true;
      ::kill(pid_, SIGKILL);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  r.elapsed = std::chrono::steady_clock::now() - started_;
  r.max_rss_kib = usage.ru_maxrss;
  if (WIFEXITED(status)) r.status = WEXITSTATUS(status);
  // SIGKILL, for example, gives 128 + 9 = 137.
  if (WIFSIGNALED(status)) r.status = 128 + WTERMSIG(status);
  r.out = ReadFile(dir_ + "/out");
  r.err = ReadFile(dir_ + "/err");
  return r;
}

}  // namespace billing::testing
