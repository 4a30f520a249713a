/*
 * Judges, from facts already read out of the database catalogue, whether a billing run could work,
 * and asks the server nothing itself. A fixed list of tables, columns and rights is walked side by
 * side with the facts, entry by entry at the same position, so both must be in the same order.
 * Each check appends to one shared list of findings, which keeps the order of the checks: server,
 * tables, invoice id, actor, lock. Rights are judged only for tables that are present and visible.
 * The finished list is handed to the caller, and a single fatal finding in it is enough to count
 * as stopping a run.
 */
#include "models/run_requirements.h"

#include <algorithm>

#include "base/text.h"
#include "base/uuid.h"

namespace billing::models {
namespace {

// The columns the run's statements name: the due-jobs and groups selections,
// the duplicate checks, the client lookup, the figures' reads and update, the
// date move (due_items.cc, billing_run.cc, job_figures.cc, create_invoice.cc) and the
// insert with its RETURNING id.
std::vector<TableNeed> MakeNeeds() {
  // Rights default to false, so an entry marks just what is used: billed_ytd_cents is written but
  // never read, and a role without SELECT on it raises no finding. The without texts end up as the
  // tail of a message, after "no column invoices.send_to_email: " for instance, so they must read
  // on from there. Moving an entry means moving its facts too, since the two are paired by
  // position.
  return {
      {.name = "jobs",
       .columns =
           {
               {.name = "id", .select = true},
               {.name = "org_id", .select = true},
               {.name = "client_id",
                .optional = true,
                .select = true,
                .without = "invoices carry no client"},
               {.name = "billing_type",
                .optional = true,
                .select = true,
                .without = "a run bills nothing and reports 0"},
               {.name = "recurring_amount_cents", .select = true},
               {.name = "currency", .select = true},
               {.name = "billing_cycle", .select = true},
               {.name = "agreed_fee_cents", .select = true},
               {.name = "is_locked", .select = true},
               {.name = "status", .select = true},
               {.name = "next_billing_on", .select = true, .update = true},
               {.name = "billed_ytd_cents", .update = true},
               {.name = "budget_left_cents", .update = true},
               {.name = "updated_at", .update = true},
           }},
      {.name = "invoices",
       .columns =
           {
               {.name = "id", .select = true},
               {.name = "org_id", .select = true, .insert = true},
               {.name = "client_id", .insert = true},
               {.name = "job_id", .select = true, .insert = true},
               {.name = "invoice_no", .insert = true},
               {.name = "period", .select = true, .insert = true},
               {.name = "amount_cents", .select = true, .insert = true},
               {.name = "currency", .insert = true},
               {.name = "raised_on", .insert = true},
               {.name = "due_on", .insert = true},
               {.name = "status", .select = true, .insert = true},
               {.name = "billing_trigger",
                .optional = true,
                .select = true,
                .insert = true,
                .without = "not written; earlier milestone invoices are found by their period"},
               {.name = "send_to_email",
                .optional = true,
                .insert = true,
                .without = "not written"},
               {.name = "line_description",
                .optional = true,
                .insert = true,
                .without = "not written"},
               {.name = "created_by_user_id",
                .optional = true,
                .insert = true,
                .without = "not written"},
               {.name = "updated_by_user_id",
                .optional = true,
                .insert = true,
                .without = "not written"},
               {.name = "invoice_kind",
                .optional = true,
                .select = true,
                .insert = true,
                .without = "not written; due recurring jobs are billed without the check for an "
                           "earlier invoice, and no milestone is ever billed"},
           }},
      {.name = "engagement_letter_billing_groups",
       .optional = true,
       .columns =
           {
               {.name = "org_id", .select = true},
               {.name = "job_id", .select = true},
               {.name = "name", .select = true},
               {.name = "billing_mode", .select = true},
               {.name = "services_json", .select = true},
               {.name = "milestones_json", .select = true},
           }},
  };
}

// The names keep the order given, so {"raised_on", "due_on"} reads "raised_on, due_on"; an empty
// list gives an empty string.
std::string Join(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

bool Contains(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Collects the findings, in order.
class Assessment {
 public:
  // Keeps a reference and two views, not copies, so the caller's facts and strings must outlive
  // the object. The role is quoted once here because most messages name it.
  Assessment(const CatalogueFacts& facts, std::string_view org_id, std::string_view actor)
      : facts_(facts), org_id_(org_id), actor_(actor), role_(QuoteForLog(facts.server.user)) {}

  // Callable on an rvalue only, because it moves the findings out and leaves nothing useful for a
  // second call.
  std::vector<Finding> Run() &&;

 private:
  // The reference points into out_ and the next finding added may invalidate it; use it at once,
  // to fill columns or holders, and do not keep it.
  Finding& Add(Severity severity, std::string topic, std::string subject, std::string message);

  // Looks up by name, unlike the walk in Run(), and gives nullptr when the facts hold no such
  // table, which callers must test.
  const TableFacts* FindTable(std::string_view name) const;

  void Server();

  void Table(const TableNeed& need, const TableFacts& t);

  void Columns(const TableNeed& need, const TableFacts& t);

  // One finding per right the table must give: whole, through column grants,
  // or missing on the columns named.
  void Rights(const TableNeed& need, const TableFacts& t);

  void InvoiceId();

  // An actor that is not a UUID fails every insert that records it.
  void Actor();

  void Lock();

  const CatalogueFacts& facts_;
  const std::string_view org_id_;
  const std::string_view actor_;
  const std::string role_;
  std::vector<Finding> out_;
};

std::vector<Finding> Assessment::Run() && {
  Server();
  const std::vector<TableNeed>& needs = RunTableNeeds();
  // Stops at the shorter of the two lists, so a need without facts at its position gets no finding
  // at all.
  for (std::size_t i = 0; i < needs.size() && i < facts_.tables.size(); ++i) {
    Table(needs[i], facts_.tables[i]);
  }
  InvoiceId();
  Actor();
  Lock();
  // out_ is a member, so without std::move the whole list would be copied.
  return std::move(out_);
}

Finding& Assessment::Add(Severity severity, std::string topic, std::string subject,
                         std::string message) {
  out_.push_back(Finding{.severity = severity,
                         .topic = std::move(topic),
                         .subject = std::move(subject),
                         .message = std::move(message)});
  return out_.back();
}

const TableFacts* Assessment::FindTable(std::string_view name) const {
  for (const TableFacts& t : facts_.tables) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

void Assessment::Server() {
  const ServerFacts& s = facts_.server;
  const std::string where = "PostgreSQL " + CutForLog(s.version) + ", database " +
                            QuoteForLog(s.database) + " as role " + role_;
  // Recovery is tested first because a standby's transactions are read-only as well: the other way
  // round, it would be reported as a mere setting.
  if (s.in_recovery) {
    Add(Severity::kFatal, "server", "server",
        where +
            ": the server is a standby (pg_is_in_recovery()): every insert would be refused "
            "(SQLSTATE 25006)");
  } else if (s.default_read_only || s.read_only) {
    // When both settings are on, the default is the one named, as the session's value normally
    // follows from it.
    Add(Severity::kFatal, "server", "server",
        where + ": transactions are read-only (" +
            (s.default_read_only ? "default_transaction_read_only" : "transaction_read_only") +
            " = on): every insert would be refused (SQLSTATE 25006)");
  } else {
    Add(Severity::kOk, "server", "server", where + ": a primary, transactions read-write");
  }
  // Stands apart from the chain above, so a standby without the type gets two fatal findings.
  if (!s.invoice_status_type) {
    Add(Severity::kFatal, "server", "invoice_status",
        "no type invoice_status with the value 'draft': every insert would be refused");
  }
}

// An absent or invisible table ends here with one finding; going on would add one for each of its
// columns and rights, all from the same cause.
void Assessment::Table(const TableNeed& need, const TableFacts& t) {
  const std::string name(need.name);
  if (!t.exists) {
    if (need.optional) {
      Add(Severity::kNote, "table", name,
          "no table " + name +
              " in schema public: no milestone "
              "billing");
    } else {
      Add(Severity::kFatal, "table", name,
          "no table " + name + " in schema public: a run fails (is DB_NAME right?)");
    }
    return;
  }
  // The table exists, but information_schema lists only what the role has some right on, so the
  // run's probe would not see it. For an optional table this is a warning, where real absence is
  // just a note.
  if (!t.visible) {
    if (need.optional) {
      Add(Severity::kWarning, "table", name,
          "role " + role_ + " has no right on table " + name +
              ": a run takes it for absent and bills no milestones");
    } else {
      Add(Severity::kFatal, "table", name,
          "role " + role_ + " has no right on table " + name +
              ": a run takes it for absent and fails");
    }
    return;
  }
  Add(Severity::kOk, "table", name, "table " + name + " is present");
  Columns(need, t);
  Rights(need, t);
  // Policies filter rows on top of the rights checked above, so a role with every grant may still
  // see none of the rows.
  if (t.row_security) {
    if (t.row_security_applies) {
      Add(Severity::kWarning, "row_security", name,
          "row-level security is enabled on " + name + " and applies to role " + role_ +
              ": its policies decide which rows a run sees and may write, which this check "
              "cannot tell");
    } else {
      Add(Severity::kNote, "row_security", name,
          "row-level security is enabled on " + name + " but does not apply to role " + role_ +
              " (its owner, a superuser or BYPASSRLS)");
    }
  }
}

// Missing required columns are gathered into one fatal finding for the table, while optional ones
// get a finding each, since each has its own consequence. A required column that exists but is
// invisible is not told here: Rights() still counts it and reports the right it lacks.
void Assessment::Columns(const TableNeed& need, const TableFacts& t) {
  const std::string table(need.name);
  std::vector<std::string> missing;
  for (std::size_t i = 0; i < need.columns.size() && i < t.columns.size(); ++i) {
    const ColumnNeed& c = need.columns[i];
    const ColumnFacts& f = t.columns[i];
    const std::string subject = table + "." + std::string(c.name);
    if (!c.optional) {
      if (!f.exists) missing.emplace_back(c.name);
      continue;
    }
    if (!f.exists) {
      Severity severity = Severity::kNote;
      // Without these two the run bills differently, or not at all, as their without texts say;
      // the other optional columns only cost a note.
      if (c.name == "billing_type" || c.name == "invoice_kind") severity = Severity::kWarning;
      Add(severity, "column", subject, "no column " + subject + ": " + std::string(c.without));
    } else if (!f.visible) {
      Add(Severity::kWarning, "column", subject,
          "role " + role_ + " has no right on column " + subject +
              ": a run takes it for absent: " + std::string(c.without));
    }
  }
  if (!missing.empty()) {
    const std::string consequence =
        table == "invoices" ? "every insert would be refused" : "a run fails";
    // The subject is the table, so the separate column names are also put in the finding's columns
    // field, for callers that do not want to parse the message.
    Add(Severity::kFatal, "column", table,
        "table " + table + " has no column " + Join(missing) +
            ", which a run names: " + consequence)
        .columns = missing;
  }
}

void Assessment::Rights(const TableNeed& need, const TableFacts& t) {
  const std::string table(need.name);
  // Pointers to members let one loop test all three rights: needed picks the flag in the need, the
  // other two the matching flags in the facts.
  struct Right {
    const char* name;
    bool ColumnNeed::*needed;
    bool ColumnFacts::*column_has;
    bool TableFacts::*table_has;
  };
  const Right rights[] = {
      {"SELECT", &ColumnNeed::select, &ColumnFacts::select, &TableFacts::select},
      {"INSERT", &ColumnNeed::insert, &ColumnFacts::insert, &TableFacts::insert},
      {"UPDATE", &ColumnNeed::update, &ColumnFacts::update, &TableFacts::update},
  };
  // Rights held on the whole table are merged into one finding, told first; the others wait in
  // partial and follow it in the order SELECT, INSERT, UPDATE.
  std::vector<std::string> whole;
  std::vector<Finding> partial;
  for (const Right& r : rights) {
    std::vector<std::string> needed, lacking;
    for (std::size_t i = 0; i < need.columns.size() && i < t.columns.size(); ++i) {
      const ColumnNeed& c = need.columns[i];
      const ColumnFacts& f = t.columns[i];
      // A column the run does not find is not used: its right does not matter.
      if (!(c.*r.needed) || !f.exists || (c.optional && !f.visible)) continue;
      needed.emplace_back(c.name);
      if (!(f.*r.column_has)) lacking.emplace_back(c.name);
    }
    // A right that no usable column needs is not mentioned: nothing in jobs is marked insert, so a
    // role without INSERT there hears nothing of it.
    if (needed.empty()) continue;
    if (t.*r.table_has) {
      whole.emplace_back(r.name);
      continue;
    }
    const std::string right(r.name);
    // Column grants cover each column the run uses, which is enough for PostgreSQL, so this is
    // still ok.
    if (lacking.empty()) {
      partial.push_back(Finding{.severity = Severity::kOk,
                                .topic = "privilege",
                                .subject = table,
                                .message = "role " + role_ + " has " + right +
                                           " on the columns of " + table + " that a run uses (" +
                                           Join(needed) + "), not on the whole table"});
      continue;
    }
    Severity severity = Severity::kFatal;
    std::string consequence;
    // Only jobs has columns marked update. Lacking billed_ytd_cents alone is a warning, as just
    // the figures suffer; lacking updated_at as well makes it fatal, because the date move is then
    // taken to fail too.
    if (right == "UPDATE") {
      if (Contains(lacking, "next_billing_on") || Contains(lacking, "updated_at")) {
        consequence =
            "every due recurring job would be refused (its next billing date cannot "
            "move)";
      } else {
        severity = Severity::kWarning;
        consequence = "the invoices stand, but jobs' billed totals and budgets left are not kept";
      }
    } else if (right == "INSERT") {
      consequence = "every insert would be refused";
    } else if (table == "jobs") {
      consequence = "the due jobs cannot be selected: a run fails";
    } else if (table == "invoices") {
      consequence = "the checks for earlier invoices fail: every due item would be refused";
    } else {
      // Left for the billing groups table. It is fatal although the table is optional: Table()
      // found it visible, so a run would not treat it as absent but would query it.
      consequence = "the billing groups cannot be selected: a run fails after the recurring jobs";
    }
    std::string message = "role " + role_ + " lacks " + right + " on " + table;
    // With four columns needed and one lacking, the message says the right is there on some
    // columns only; with all four lacking, that remark is left out.
    if (lacking.size() < needed.size()) {
      message += " (it has it on some columns only) for the columns a run ";
    } else {
      message += " for the columns a run ";
    }
    message += right == "SELECT" ? "reads: " : "writes: ";
    message += Join(lacking) + ": " + consequence;
    partial.push_back(Finding{.severity = severity,
                              .topic = "privilege",
                              .subject = table,
                              .message = std::move(message),
                              .columns = lacking});
  }
  if (!whole.empty()) {
    Add(Severity::kOk, "privilege", table,
        "role " + role_ + " has " + Join(whole) + " on " + table);
  }
  for (Finding& f : partial) out_.push_back(std::move(f));
}

// The insert does not supply the id, so whatever fills it must work for this role. An absent or
// invisible table, or a missing id column, is already reported and adds nothing here.
void Assessment::InvoiceId() {
  const TableFacts* invoices = FindTable("invoices");
  if (invoices == nullptr || !invoices->exists || !invoices->visible) return;
  const IdDefaultFacts& id = facts_.invoice_id;
  if (!id.column_exists) return;  // told with the table's columns
  // Must come before the test for an empty default: PostgreSQL stores no default expression for an
  // identity column, which would otherwise be reported as having none.
  if (id.identity) {
    Add(Severity::kOk, "sequence", "invoices.id",
        "invoices.id is an identity column: its sequence needs no right of the role");
    return;
  }
  // Only a warning, because a trigger could set the id and these facts do not show triggers.
  if (id.default_expression.empty()) {
    Add(Severity::kWarning, "sequence", "invoices.id",
        "invoices.id has no default: every insert would be refused unless a trigger fills it");
    return;
  }
  const std::string expression = QuoteForLog(id.default_expression);
  if (id.sequences.empty()) {
    Add(Severity::kOk, "sequence", "invoices.id",
        "invoices.id defaults to " + expression + ", which draws on no sequence");
    return;
  }
  // Each sequence gets its own finding, and one the role may not use is enough to make the insert
  // fail.
  for (const IdDefaultFacts::Sequence& s : id.sequences) {
    const std::string name = QuoteForLog(s.name);
    if (s.usable) {
      Add(Severity::kOk, "sequence", "invoices.id",
          "role " + role_ + " may use sequence " + name + " behind invoices.id's default " +
              expression);
    } else {
      Add(Severity::kFatal, "sequence", "invoices.id",
          "role " + role_ + " lacks USAGE on sequence " + name + " behind invoices.id's default " +
              expression + ": every insert would be refused");
    }
  }
}

void Assessment::Actor() {
  // A blank setting is not a fault, and neither is a value that CanonicalUuid accepts.
  if (TrimSpace(actor_).empty() || CanonicalUuid(actor_)) return;
  const TableFacts* invoices = FindTable("invoices");
  if (invoices == nullptr) return;
  bool recorded = false;
  for (const ColumnFacts& c : invoices->columns) {
    // The run leaves out optional columns its probe does not find, so a malformed actor does harm
    // only if at least one of these two exists and is visible.
    if ((c.name == "created_by_user_id" || c.name == "updated_by_user_id") && c.exists &&
        c.visible) {
      recorded = true;
    }
  }
  if (!recorded) return;
  Add(Severity::kFatal, "settings", "BILLING_CRON_ACTOR_USER_ID",
      "BILLING_CRON_ACTOR_USER_ID=" + QuoteForLog(actor_) +
          " is not a UUID, and invoices records the actor: every insert would be refused");
}

void Assessment::Lock() {
  const std::string org = QuoteForLog(org_id_);
  std::vector<LockHolder> holders, waiters;
  // Splits the sessions by granted and keeps their order within each group.
  for (const LockHolder& h : facts_.lock) (h.granted ? holders : waiters).push_back(h);
  if (holders.empty() && waiters.empty()) {
    Add(Severity::kOk, "lock", "run lock", "no session holds the run lock of org " + org);
    return;
  }
  std::string message = "the run lock of org " + org;
  // Waiters without a holder can occur, as the facts may catch the lock between two sessions: the
  // text then reads "is free, but 1 session(s) wait for it: ...".
  if (holders.empty()) {
    message += " is free, but";
  } else {
    message += " is held by ";
    for (std::size_t i = 0; i < holders.size(); ++i) {
      if (i > 0) message += "; ";
      message += DescribeLockHolder(holders[i]);
    }
    message += ": a run now waits for it, up to its deadline";
  }
  if (!waiters.empty()) {
    // After the list of holders a semicolon parts the two halves; after "but" a space is enough.
    message += (holders.empty() ? " " : "; ") + std::to_string(waiters.size()) +
               " session(s) wait for it: ";
    for (std::size_t i = 0; i < waiters.size(); ++i) {
      if (i > 0) message += "; ";
      message += DescribeLockHolder(waiters[i]);
    }
  }
  // A note even when the lock is held, so a busy lock alone never makes StopsARun() true. The
  // holders field receives the waiters too, told apart by their granted flag.
  Add(Severity::kNote, "lock", "run lock", std::move(message)).holders = facts_.lock;
}

}  // namespace

// Built on the first call, which C++ makes thread-safe, and kept until the program ends, so
// callers may hold on to the reference.
const std::vector<TableNeed>& RunTableNeeds() {
  static const std::vector<TableNeed> needs = MakeNeeds();
  return needs;
}

std::string_view SeverityName(Severity severity) {
  switch (severity) {
    case Severity::kOk:
      return "ok";
    case Severity::kNote:
      return "note";
    case Severity::kWarning:
      return "warning";
    case Severity::kFatal:
      // Falls out to the return below, so every path returns a value; with no default label,
      // compilers can warn when a new severity is not handled.
      break;
  }
  return "fatal";
}

std::vector<Finding> AssessRunRequirements(const CatalogueFacts& facts, std::string_view org_id,
                                           std::string_view actor_user_id) {
  // The temporary lives until the end of this expression, so the references and views it holds
  // stay valid throughout Run().
  return Assessment(facts, org_id, actor_user_id).Run();
}

// Warnings and notes do not count, and an empty list gives false.
bool StopsARun(const std::vector<Finding>& findings) {
  return std::any_of(findings.begin(), findings.end(),
                     [](const Finding& f) { return f.severity == Severity::kFatal; });
}

}  // namespace billing::models
