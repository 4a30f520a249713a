// The command line: what the command is asked to do, and what it answers when
// it is asked for something other than a run. Pure: no input or output here;
// main prints the answer.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace billing::cmd {

inline constexpr int kExitUsage = 2;

enum class Action {
  kRun,      // no arguments: bill as the environment says
  kHelp,     // -h, --help
  kVersion,  // --version
};

// How a dry run shows what it would bill, and a check what it found.
enum class Format { kText, kJson };

// A command line that was understood. Options that change a run join this
// record, each with the default that matches a run without arguments.
struct Args {
  Action action = Action::kRun;
  bool dry_run = false;           // --dry-run: everything a run does, then rolled back
  bool check = false;             // --check: what would stop a run, found without one
  Format format = Format::kText;  // --format=text|json, with --dry-run or --check
  // Which organisations a run bills: DEFAULT_ORG_ID's alone unless one of these says.
  bool all_orgs = false;          // --all-orgs: every organisation that has work
  std::vector<std::string> orgs;  // --org=ID, each time given
  std::string orgs_file;          // --orgs-from=PATH: one id a line ("-": standard input)
  bool ManyOrgs() const { return all_orgs || !orgs.empty() || !orgs_file.empty(); }
};

// Why a command line was refused, for example "unknown option '--bogus'".
struct UsageError {
  std::string message;
};

// Reads the arguments that follow the program name. Every argument is checked
// before anything is decided, so an unknown one is refused even beside --help;
// --help wins over --version, whatever their order.
std::expected<Args, UsageError> ParseArgs(std::span<const std::string_view> args);
// The same, from main's argc and argv (argv[0] is the program name).
std::expected<Args, UsageError> ParseArgs(int argc, const char* const* argv);

// What the command prints and its exit status when it answers instead of running.
struct Reply {
  int status = 0;
  std::string out;  // for standard output
  std::string err;  // for standard error
};

// The reply to --help, --version or a refused command line; nothing for a run.
std::optional<Reply> ReplyInsteadOfRunning(const std::expected<Args, UsageError>& args,
                                           std::string_view version, std::string_view commit);

}  // namespace billing::cmd
