// Which organisations have work for a run of every organisation, and what is
// overdue and not billed, whatever ran: two questions about the whole
// database, each one statement (in a transaction of its own that turns the
// server's JIT compilation off).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "models/schema_answers.h"
#include "pg/deadline.h"
#include "pg/error.h"
#include "pg/pool.h"

namespace billing::models {

// An organisation the list names, and what it says of its work today.
struct OrgWork {
  std::string org_id;
  // A recurring job is due by the recurring selection's own rule.
  bool recurring = false;
  // A due milestone may be there to bill (see OrganisationsWithWork).
  bool milestones = false;
};
// The list's word on each organisation, by id as listed.
using KnownWork = std::unordered_map<std::string, OrgWork>;

// The organisations with work today (the UTC date, YYYY-MM-DD), each once,
// in their ids' order (canonical text): those with a recurring job due, and
// those that may have a milestone to bill. The list may name more
// organisations than have work, never fewer:
// - where the groups' columns are both jsonb, an organisation is named when
//   a one-time group on an active, unlocked job bills something (its
//   services add up to more than 0) and has a milestone with a label, due by
//   today (its due date compared as ten-character ISO text, COLLATE "C"),
//   with no milestone invoice of its job and label yet (the duplicate check's
//   own rule); and whenever the group holds what SQL cannot read the way the
//   command does: a document that is not an array, a key that names a field
//   in another case (or not in ASCII), a value of another type than the
//   field's, an element that is not an object, a label whose ends are not
//   ASCII (the command trims Unicode white space), a due date not in the
//   plain form, a job status that is not ASCII;
// - where they are not jsonb, one invalid document cast to jsonb would fail
//   the list for everyone: every organisation with a one-time group on an
//   active, unlocked job is named, and its own run finds what is due.
// Without jobs.billing_type no organisation has work. When the statement
// fails because the schema moved (see SaysSchemaMoved), the catalogue is
// asked again, once, and the list asked again.
[[nodiscard]] std::expected<std::vector<OrgWork>, pg::Error> OrganisationsWithWork(
    const pg::Deadline& deadline, pg::Pool& pool, std::string_view today, SharedSchema& schema);

// Due items left unbilled whose due date is before today: recurring jobs due
// by the selection's rule but for the date (not those the duplicate rule holds
// back: a draft of this period, when invoices has invoice_kind), and the
// milestones SQL can read as the command does (as the list reads them, every
// element of the group plain, the date a real one; none without
// invoice_kind, where no milestone is ever billed).
struct Backlog {
  std::int64_t items = 0;
  std::string oldest;  // the oldest due date, YYYY-MM-DD; empty when there is none
};
// today: YYYY-MM-DD and period: YYYY-MM, as a run takes them. Asked again as
// the list is when the schema moved.
//
// Given the run's list, only the groups of the organisations it named with
// milestone work are read (every group's documents cost the most of the
// question): an overdue milestone SQL can read is a due one, so the list
// names its organisation, unless it became due while the run went on (its
// date moved back, its invoice deleted); the next run tells of that one.
[[nodiscard]] std::expected<Backlog, pg::Error> ReadBacklog(const pg::Deadline& deadline,
                                                            pg::Pool& pool, std::string_view today,
                                                            std::string_view period,
                                                            SharedSchema& schema,
                                                            const KnownWork* listed = nullptr);

// A PostgreSQL text array literal of the items, each quoted.
std::string TextArrayLiteral(const std::vector<std::string>& items);

// The organisations in the order one instance of several walks them: the
// whole list, started at an offset, so that instances started together do
// not queue for the same organisation's lock. "INDEX/COUNT" (such as "2/3")
// starts at that share of the list; any other name at a place its hash gives.
std::vector<std::string> InInstanceOrder(std::vector<std::string> orgs, std::string_view instance);

}  // namespace billing::models
