/*
 * Runs tables of command lines through ParseArgs and compares the record or the exact wording of
 * the refusal, then checks how ReplyInsteadOfRunning splits its answers between the two streams.
 * Most tests go through the Parse helper; the one for main's argc and argv calls ParseArgs
 * directly. Nothing is printed or billed here, since both functions only return values. A change
 * to a message or to the usage text has to be made here as well.
 */
#include "cmd/billing-cron/args.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace billing::cmd {
namespace {

// Gives the braced lists in the tests a vector for the span to refer to, alive for the whole call.
// The result owns its strings, so it may outlive that vector.
std::expected<Args, UsageError> Parse(const std::vector<std::string_view>& args) {
  return ParseArgs(args);
}

// Help is paired with version in both orders, to show that the winner does not depend on which
// comes last. A repeated "--version" is accepted.
TEST(ParseArgs, WhatEachCommandLineAsksFor) {
  const struct {
    std::vector<std::string_view> args;
    Action action;
  } cases[] = {
      {{}, Action::kRun},
      {{"-h"}, Action::kHelp},
      {{"--help"}, Action::kHelp},
      {{"--version"}, Action::kVersion},
      {{"--version", "--help"}, Action::kHelp},
      {{"-h", "--version"}, Action::kHelp},
      {{"--version", "--version"}, Action::kVersion},
  };
  for (const auto& c : cases) {
    const auto args = Parse(c.args);
    // Stops the test at a refusal, because args-> below needs a value.
    ASSERT_TRUE(args.has_value()) << ::testing::PrintToString(c.args) << ": "
                                  << args.error().message;
    EXPECT_EQ(args->action, c.action) << ::testing::PrintToString(c.args);
  }
}

// A bad argument is tried before and after a good one, since asking for help or the version must
// not hide it. Abbreviated names, upper case and joined short options are refused as well.
TEST(ParseArgs, RefusesAnythingElseWhereverItStands) {
  // Has 102 bytes, so the expected message shows the first 64: the two hyphens and 62 letters,
  // then the dots. It is declared before the table because the table holds a view of it.
  const std::string long_option = "--" + std::string(100, 'x');
  const struct {
    std::vector<std::string_view> args;
    std::string message;
  } cases[] = {
      {{"--bogus"}, "unknown option '--bogus'"},
      {{"--help", "--bogus"}, "unknown option '--bogus'"},
      {{"--bogus", "--version"}, "unknown option '--bogus'"},
      {{"-x"}, "unknown option '-x'"},
      {{"-hv"}, "unknown option '-hv'"},
      {{"--HELP"}, "unknown option '--HELP'"},
      {{"--he"}, "unknown option '--he'"},
      {{"--"}, "unknown option '--'"},
      {{"--dry-run=yes"}, "option '--dry-run' takes no value"},
      {{"--format=json"}, "option '--format' goes with '--dry-run' or '--check'"},
      {{"--check=yes"}, "option '--check' takes no value"},
      {{"--check", "--dry-run"}, "options '--check' and '--dry-run' do not go together"},
      {{"--dry-run", "--format"}, "option '--format' takes text or json, not ''"},
      {{"--dry-run", "--format=JSON"}, "option '--format' takes text or json, not 'JSON'"},
      {{"-h=1"}, "unknown option '-h=1'"},
      {{"--help="}, "option '--help' takes no value"},
      {{"--version=2"}, "option '--version' takes no value"},
      {{"run"}, "unexpected argument 'run': the command takes options only"},
      {{"-"}, "unexpected argument '-': the command takes options only"},
      {{""}, "unexpected argument '': the command takes options only"},
      // What the message shows cannot forge a line, colour a terminal or flood it.
      {{"a\nb"}, "unexpected argument 'a\\x0ab': the command takes options only"},
      {{"--\x1b[31mred"}, "unknown option '--\\x1b[31mred'"},
      {{"--caf\xC3\xA9"}, "unknown option '--caf\\xc3\\xa9'"},
      {{"it's\\"}, "unexpected argument 'it\\'s\\\\': the command takes options only"},
      {{long_option}, "unknown option '--" + std::string(62, 'x') + "...'"},
  };
  for (const auto& c : cases) {
    const auto args = Parse(c.args);
    ASSERT_FALSE(args.has_value()) << ::testing::PrintToString(c.args);
    // Compares the message as a whole, so the escapes and the choice between "unknown option" and
    // "unexpected argument" are both pinned down.
    EXPECT_EQ(args.error().message, c.message);
  }
}

// Which organisations a run bills: DEFAULT_ORG_ID's, every one with work,
// or those named; what does not go together is refused.
TEST(ParseArgs, TheOrganisations) {
  {
    // Mixes both ways of naming organisations with another option in between. The ids must come
    // out in order and unchanged, braces and letter case included, and "-" is merely stored:
    // parsing does not read standard input.
    const auto args = Parse({"--org=a", "--dry-run", "--org={B}", "--orgs-from=-"});
    ASSERT_TRUE(args.has_value()) << args.error().message;
    EXPECT_EQ(args->orgs, (std::vector<std::string>{"a", "{B}"}));
    EXPECT_EQ(args->orgs_file, "-");
    EXPECT_TRUE(args->ManyOrgs());
    EXPECT_TRUE(args->dry_run);
  }
  EXPECT_TRUE(Parse({"--all-orgs"})->ManyOrgs());
  EXPECT_FALSE(Parse({"--dry-run"})->ManyOrgs());
  // "--org" and "--org=" share one message, as a missing value is treated like an empty one. The
  // clash with "--all-orgs" is tried in both orders, because it is found only after all arguments
  // are read.
  const struct {
    std::vector<std::string_view> args;
    const char* message;
  } refused[] = {
      {{"--all-orgs", "--org=a"}, "option '--all-orgs' does not go with '--org' or '--orgs-from'"},
      {{"--orgs-from=x", "--all-orgs"},
       "option '--all-orgs' does not go with '--org' or '--orgs-from'"},
      {{"--org"}, "option '--org' takes an organisation id: --org=ID"},
      {{"--org="}, "option '--org' takes an organisation id: --org=ID"},
      {{"--orgs-from"}, "option '--orgs-from' takes a path: --orgs-from=PATH"},
      {{"--orgs-from=a", "--orgs-from=b"}, "option '--orgs-from' is given twice"},
      {{"--all-orgs=yes"}, "option '--all-orgs' takes no value"},
      {{"--check", "--all-orgs"},
       "option '--check' checks DEFAULT_ORG_ID's run: it takes no organisations"},
  };
  for (const auto& c : refused) {
    const auto args = Parse(c.args);
    ASSERT_FALSE(args.has_value()) << ::testing::PrintToString(c.args);
    EXPECT_EQ(args.error().message, c.message);
  }
}

// The format may come before the option it belongs to, and the last of two formats wins.
TEST(ParseArgs, TheDryRunTheCheckAndTheirFormat) {
  const struct {
    std::vector<std::string_view> args;
    bool dry_run;
    Format format;
    // The default lets the rows without "--check" leave this field out.
    bool check = false;
  } cases[] = {
      {{}, false, Format::kText},
      {{"--dry-run"}, true, Format::kText},
      {{"--dry-run", "--format=json"}, true, Format::kJson},
      {{"--format=json", "--dry-run"}, true, Format::kJson},
      {{"--dry-run", "--format=json", "--format=text"}, true, Format::kText},
      {{"--check"}, false, Format::kText, true},
      {{"--format=json", "--check"}, false, Format::kJson, true},
  };
  for (const auto& c : cases) {
    const auto args = Parse(c.args);
    ASSERT_TRUE(args.has_value()) << ::testing::PrintToString(c.args);
    // Dry run and check are flags on a run, not actions of their own, so the action must stay
    // kRun.
    EXPECT_EQ(args->action, Action::kRun);
    EXPECT_EQ(args->dry_run, c.dry_run) << ::testing::PrintToString(c.args);
    EXPECT_EQ(args->check, c.check) << ::testing::PrintToString(c.args);
    EXPECT_EQ(args->format, c.format) << ::testing::PrintToString(c.args);
  }
}

TEST(ParseArgs, FromMainSkipsTheProgramName) {
  const char* const help[] = {"--version", "--help", nullptr};
  // With argc 2 only index 1 is read, which is "--help".
  EXPECT_EQ(ParseArgs(2, help)->action, Action::kHelp);
  // The path would be refused as an unexpected argument if it were read, so a value here shows
  // that index 0 is skipped. The loop is bounded by argc and does not look at the closing null.
  const char* const none[] = {"/usr/bin/billing-cron", nullptr};
  EXPECT_EQ(ParseArgs(1, none)->action, Action::kRun);
}

TEST(ReplyInsteadOfRunning, AnswersOnTheRightStreamWithTheRightStatus) {
  // A default Args stands for a command line without arguments, and an empty reply tells the
  // caller to go on with the run.
  EXPECT_FALSE(ReplyInsteadOfRunning(Args{}, "1.2.3", "abc").has_value());

  const auto help = ReplyInsteadOfRunning(Args{.action = Action::kHelp}, "1.2.3", "abc");
  ASSERT_TRUE(help.has_value());
  EXPECT_EQ(help->status, 0);
  // Only the start and the end of the help are fixed, so the descriptions between them can change
  // without touching this test.
  EXPECT_TRUE(
      help->out.starts_with("usage: billing-cron [--dry-run | --check] [--format=text|json]\n"
                            "       billing-cron [--dry-run] [--format=text|json]\n"
                            "                    --all-orgs | --org=ID... | --orgs-from=PATH\n"
                            "       billing-cron --help | --version\n"))
      << help->out;
  EXPECT_TRUE(help->out.ends_with("See billing-cron(1).\n")) << help->out;
  EXPECT_EQ(help->err, "");

  const auto version = ReplyInsteadOfRunning(Args{.action = Action::kVersion}, "1.2.3", "abc");
  ASSERT_TRUE(version.has_value());
  EXPECT_EQ(version->status, 0);
  EXPECT_EQ(version->out, "billing-cron 1.2.3 (commit abc)\n");
  EXPECT_EQ(version->err, "");

  // Builds the refusal by hand, which keeps this check apart from the parser.
  const auto refused = ReplyInsteadOfRunning(
      std::unexpected(UsageError{.message = "unknown option '--x'"}), "1.2.3", "abc");
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->status, kExitUsage);
  EXPECT_EQ(refused->out, "");
  // Full equality also shows that a refusal carries the short usage and not the long help.
  EXPECT_EQ(refused->err,
            "billing-cron: unknown option '--x'\n"
            "usage: billing-cron [--dry-run | --check] [--format=text|json]\n"
            "       billing-cron [--dry-run] [--format=text|json]\n"
            "                    --all-orgs | --org=ID... | --orgs-from=PATH\n"
            "       billing-cron --help | --version\n");
}

}  // namespace
}  // namespace billing::cmd
