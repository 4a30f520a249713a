// What a billing run needs of the database, and what the catalogue says of
// it: the preflight check's rules. The facts are read elsewhere
// (catalogue_facts.h); turning them into findings is pure, so that every rule
// is tested without a server.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "models/lock_holder.h"

namespace billing::models {

// What a run does with one column of a table.
struct ColumnNeed {
  std::string_view name;
  bool optional = false;  // the run asks the catalogue first and does without it
  bool select = false;    // read, compared or returned
  bool insert = false;    // written by the insert of an invoice
  bool update = false;    // written by an update of a job
  // For an optional column: what a run does without it.
  std::string_view without;
};

struct TableNeed {
  std::string_view name;
  bool optional = false;
  std::vector<ColumnNeed> columns;
};

// jobs, invoices and engagement_letter_billing_groups, with the columns the
// run's statements name. Kept in step with the statements of the run.
const std::vector<TableNeed>& RunTableNeeds();

// What the catalogue says of a column, for the role the check connected as.
struct ColumnFacts {
  std::string name;
  bool exists = false;   // in the catalogue, whatever the role may do with it
  bool visible = false;  // the run's own probe (information_schema) finds it
  // The role's rights on the column, the table's included.
  bool select = false;
  bool insert = false;
  bool update = false;
};

struct TableFacts {
  std::string name;
  bool exists = false;   // public.<name> is in the catalogue
  bool visible = false;  // the run's own probe finds it: the role has some right on it
  // The role's rights on the whole table.
  bool select = false;
  bool insert = false;
  bool update = false;
  bool row_security = false;          // row-level security is enabled on it
  bool row_security_applies = false;  // and applies to the role (row_security_active)
  std::vector<ColumnFacts> columns;   // those of its TableNeed, in that order
};

// What fills invoices.id, which the insert leaves to the table.
struct IdDefaultFacts {
  bool column_exists = false;
  bool identity = false;           // GENERATED ... AS IDENTITY: needs no right on its sequence
  std::string default_expression;  // empty when there is no default
  struct Sequence {
    std::string name;
    bool usable = false;  // USAGE or UPDATE: what nextval() asks for
  };
  std::vector<Sequence> sequences;  // the sequences the default draws from
};

struct ServerFacts {
  std::string version;               // server_version
  std::string database;              // current_database()
  std::string user;                  // current_user
  bool read_only = false;            // transaction_read_only, outside a transaction
  bool default_read_only = false;    // default_transaction_read_only
  bool in_recovery = false;          // pg_is_in_recovery(): a standby
  bool invoice_status_type = false;  // the type invoice_status exists, with the value 'draft'
};

struct CatalogueFacts {
  ServerFacts server;
  std::vector<TableFacts> tables;  // in the order of RunTableNeeds()
  IdDefaultFacts invoice_id;
  std::vector<LockHolder> lock;  // holders of the organisation's run lock, then waiters
};

enum class Severity {
  kOk,       // checked, and as a run needs it
  kNote,     // worth knowing; a run goes on as documented
  kWarning,  // a run goes on, but something is lost or cannot be checked
  kFatal,    // a run fails, or refuses the items it would bill
};

std::string_view SeverityName(Severity severity);  // "ok", "note", "warning", "fatal"

struct Finding {
  Severity severity = Severity::kOk;
  std::string topic;    // "server", "settings", "table", "column", "privilege", "sequence",
                        // "row_security", "lock", "connection", "metrics"
  std::string subject;  // what it is about: "jobs", "invoices.id", "run lock"...
  std::string message;  // one line, values from outside cut and quoted
  std::vector<std::string> columns;  // the columns concerned, when there are any
  std::vector<LockHolder> holders;   // the lock's sessions, for the lock finding
};

// The findings for the facts, in order: the server, each table (presence,
// columns, rights, row-level security), invoices.id, the lock. org_id is the
// organisation as the lock takes it (canonical), actor_user_id the setting.
std::vector<Finding> AssessRunRequirements(const CatalogueFacts& facts, std::string_view org_id,
                                           std::string_view actor_user_id);

// Whether any finding stops a run (exit status 1 of the check).
bool StopsARun(const std::vector<Finding>& findings);

}  // namespace billing::models
