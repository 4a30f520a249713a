/*
 * Turns a command line into a record of what to do or a reason for refusing it, and then into the
 * text and status to answer with when no run is wanted. One pass fills the record and stops at the
 * first bad argument. Which options go together is judged after that pass, so their order does not
 * matter there. Text taken from the command line goes through Quoted before it enters a message.
 * ReplyInsteadOfRunning takes the outcome, and an empty result from it means that the run goes
 * ahead.
 */
#include "cmd/billing-cron/args.h"

#include <cstddef>
#include <cstdio>
#include <vector>

namespace billing::cmd {
namespace {

// Used twice: at the head of the help, and alone after the message of a refused command line.
constexpr std::string_view kUsage =
    "usage: billing-cron [--dry-run | --check] [--format=text|json]\n"
    "       billing-cron [--dry-run] [--format=text|json]\n"
    "                    --all-orgs | --org=ID... | --orgs-from=PATH\n"
    "       billing-cron --help | --version\n";

// Starts with a newline because it is printed straight after kUsage, which leaves a blank line
// between the two.
constexpr std::string_view kHelp =
    "\n"
    "Raises the draft invoices of one organisation that have fallen due, prints\n"
    "one summary line and ends. Without arguments it runs; its settings come from\n"
    "the environment and dotenv files (DEFAULT_ORG_ID, DB_HOST, DB_PORT, DB_USER,\n"
    "DB_PASSWORD, DB_NAME, DB_SSLMODE, BILLING_CRON_ENABLED, ...). The DB_ settings\n"
    "win over libpq's PG variables, which are named when they give way; with\n"
    "DB_SSLMODE unset, PGSSLMODE applies.\n"
    "\n"
    "  --dry-run      do everything a run does, the server checking every write,\n"
    "                 then roll each invoice back: nothing is written. Prints what\n"
    "                 would be billed, one line per invoice (invoice numbers come\n"
    "                 from the clock and are indicative), and does not wait for\n"
    "                 another run of the organisation\n"
    "  --check        find what would stop a run, without one: connect as a run\n"
    "                 does, then check the server (read-only, a standby), the\n"
    "                 tables and optional columns, the role's rights on what a\n"
    "                 run reads and writes, row-level security, who holds the\n"
    "                 organisation's lock, and the metrics file's place. Takes no\n"
    "                 lock and writes nothing; one line per finding. Exit 0 when\n"
    "                 nothing found stops a run, 1 otherwise\n"
    "  --format=FMT   with --dry-run or --check: text (the default) or json\n"
    "  --all-orgs     bill every organisation that has work (a recurring job due,\n"
    "                 or a one-time billing group on an active job), instead of\n"
    "                 DEFAULT_ORG_ID's: one summary line per organisation, then a\n"
    "                 line with the totals. BILLING_CRON_SESSIONS sessions bill at\n"
    "                 once; an organisation whose lock another run holds is skipped\n"
    "  --org=ID       bill this organisation; may be given again for more\n"
    "  --orgs-from=PATH  bill the organisations listed in the file, one id a line\n"
    "                 (blank lines and lines starting with # skipped); - reads\n"
    "                 standard input\n"
    "  -h, --help     print this help and exit\n"
    "  --version      print the version and the commit it was built from, and exit\n"
    "\n"
    "Logs go to standard error, one line each; BILLING_CRON_LOG_FORMAT=json makes\n"
    "each a JSON object. Under systemd each line carries its syslog priority.\n"
    "\n"
    "Exit status: 0 the run finished or is switched off (--check: nothing found\n"
    "stops a run), 1 it failed (--check: something stops a run), 2 the command\n"
    "line was refused. See billing-cron(1).\n";

// An argument as an error message shows it: quoted, with every byte that is
// not printable ASCII escaped (no control character reaches the terminal or
// a log), and cut short when long.
std::string Quoted(std::string_view arg) {
  // Counts bytes of the argument, not of the output: 64 bytes are shown whole, and a 65th brings
  // the dots instead. As one byte can grow to four characters, the result can reach 261 with
  // quotes and dots.
  constexpr std::size_t kMaxShown = 64;
  std::string out = "'";
  for (std::size_t i = 0; i < arg.size(); ++i) {
    if (i == kMaxShown) {
      out += "...";
      break;
    }
    // Where char is signed, a byte such as 0xC3 would be negative and print as ffffffc3; unsigned,
    // it prints as c3.
    const unsigned char c = static_cast<unsigned char>(arg[i]);
    // Escaping the quote and the backslash keeps a quote inside the argument apart from the
    // closing one, and a typed \x0a apart from an escaped newline.
    if (c == '\\' || c == '\'') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      // Exactly \xNN and the terminating null.
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      out += escaped;
    }
  }
  return out + "'";
}

// The result converts to the std::expected that ParseArgs returns, so a refusal there is a single
// return statement.
std::unexpected<UsageError> Refuse(std::string message) {
  return std::unexpected(UsageError{.message = std::move(message)});
}

}  // namespace

std::expected<Args, UsageError> ParseArgs(std::span<const std::string_view> args) {
  bool help = false;
  bool version = false;
  Args parsed;
  bool format_given = false;
  for (const std::string_view arg : args) {
    // A long option may carry a value after '=' ("--name=value"); each option
    // says whether it takes one.
    const std::size_t equals = arg.starts_with("--") ? arg.find('=') : std::string_view::npos;
    // Without '=' the count is npos, so the name is the whole argument.
    const std::string_view name = arg.substr(0, equals);
    const bool has_value = equals != std::string_view::npos;
    // Only names that start with "--" are split at '=', so "-h=1" does not match here and ends as
    // an unknown option.
    if (name == "-h" || name == "--help") {
      if (has_value) return Refuse("option '--help' takes no value");
      help = true;
    } else if (name == "--version") {
      if (has_value) return Refuse("option '--version' takes no value");
      version = true;
    } else if (name == "--dry-run") {
      if (has_value) return Refuse("option '--dry-run' takes no value");
      parsed.dry_run = true;
    } else if (name == "--check") {
      if (has_value) return Refuse("option '--check' takes no value");
      parsed.check = true;
    } else if (name == "--format") {
      // A missing value and an empty one both become an empty view, so "--format" and "--format="
      // get the same refusal.
      const std::string_view value = has_value ? arg.substr(equals + 1) : std::string_view();
      if (value == "text") {
        parsed.format = Format::kText;
      } else if (value == "json") {
        parsed.format = Format::kJson;
      } else {
        return Refuse("option '--format' takes text or json, not " + Quoted(value));
      }
      // Needed because the default format is also kText: the record alone cannot tell
      // "--format=text" from no option. When the option is repeated, the last value stands.
      format_given = true;
    } else if (name == "--all-orgs") {
      if (has_value) return Refuse("option '--all-orgs' takes no value");
      parsed.all_orgs = true;
    } else if (name == "--org") {
      const std::string_view value = has_value ? arg.substr(equals + 1) : std::string_view();
      if (value.empty()) return Refuse("option '--org' takes an organisation id: --org=ID");
      // Ids are copied in the order given, with no check of their form and with duplicates kept.
      parsed.orgs.emplace_back(value);
    } else if (name == "--orgs-from") {
      const std::string_view value = has_value ? arg.substr(equals + 1) : std::string_view();
      if (value.empty()) return Refuse("option '--orgs-from' takes a path: --orgs-from=PATH");
      // An empty path was refused just above, so a non-empty orgs_file means that the option was
      // already seen.
      if (!parsed.orgs_file.empty()) return Refuse("option '--orgs-from' is given twice");
      parsed.orgs_file = value;
    } else if (name.size() > 1 && name.starts_with('-')) {
      // Shows the name only, so "--bogus=1" is reported as '--bogus'.
      return Refuse("unknown option " + Quoted(name));
    } else {
      return Refuse("unexpected argument " + Quoted(arg) + ": the command takes options only");
    }
  }
  // The rules on combinations hold even beside --help or --version: "--help --check --dry-run" is
  // refused.
  if (parsed.check && parsed.dry_run) {
    return Refuse("options '--check' and '--dry-run' do not go together");
  }
  if (parsed.all_orgs && (!parsed.orgs.empty() || !parsed.orgs_file.empty())) {
    return Refuse("option '--all-orgs' does not go with '--org' or '--orgs-from'");
  }
  if (parsed.check && parsed.ManyOrgs()) {
    return Refuse("option '--check' checks DEFAULT_ORG_ID's run: it takes no organisations");
  }
  // Help and version are let off this rule, so "--help --format=json" still prints the help.
  if (format_given && !parsed.dry_run && !parsed.check && !help && !version) {
    return Refuse("option '--format' goes with '--dry-run' or '--check'");
  }
  if (help) {
    parsed.action = Action::kHelp;
  } else if (version) {
    parsed.action = Action::kVersion;
  }
  return parsed;
}

// The views in the local vector point into argv. The returned Args holds its own strings, so it
// does not depend on either.
std::expected<Args, UsageError> ParseArgs(int argc, const char* const* argv) {
  std::vector<std::string_view> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return ParseArgs(args);
}

std::optional<Reply> ReplyInsteadOfRunning(const std::expected<Args, UsageError>& args,
                                           std::string_view version, std::string_view commit) {
  // Must come before the switch, since args-> may be used only when a value is present.
  if (!args) {
    return Reply{.status = kExitUsage,
                 .err = "billing-cron: " + args.error().message + "\n" + std::string(kUsage)};
  }
  // Has no default label, so a compiler that warns about switches can point out an Action added
  // without a case.
  switch (args->action) {
    case Action::kRun:
      return std::nullopt;
    case Action::kHelp:
      return Reply{.status = 0, .out = std::string(kUsage) + std::string(kHelp)};
    case Action::kVersion:
      return Reply{.status = 0,
                   .out = "billing-cron " + std::string(version) + " (commit " +
                          std::string(commit) + ")\n"};
  }
  // Reached only when action holds a value outside the three enumerators.
  return std::nullopt;
}

}  // namespace billing::cmd
