/*
 * Finds out whether a billing run could do its work and renders the answer as text or JSON.
 * CheckFindings gathers one list: the settings, the connection and, once connected, the catalogue
 * facts as models::AssessRunRequirements judges them, then the hosts of a list and the metrics
 * file. A failed connection or query becomes a finding and does not end the check, so one pass
 * reports as much as it can. CheckText and CheckJson keep the order of the list they are given.
 */
#include "cmd/billing-cron/check.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "base/uuid.h"
#include "cmd/billing-cron/metrics.h"
#include "models/catalogue_facts.h"

namespace billing::cmd {
namespace {

using models::Finding;
using models::Severity;

// Leaves columns and holders empty, so CheckJson writes neither key for findings made here.
Finding Make(Severity severity, std::string topic, std::string subject, std::string message) {
  return Finding{.severity = severity,
                 .topic = std::move(topic),
                 .subject = std::move(subject),
                 .message = std::move(message)};
}

// What stands at a path that a run replaces: nothing, a file, a link, or
// something it cannot replace.
void LookAtTarget(const std::string& path, std::vector<Finding>& out) {
  // lstat looks at the link itself, as the rename replaces the link and not what it points to. A
  // dangling link is therefore still reported, where stat would find nothing.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;  // a run creates it
  const std::string shown = QuoteForLog(path);
  if (S_ISDIR(st.st_mode)) {
    out.push_back(Make(Severity::kFatal, "metrics", path,
                       shown + " is a directory: a run cannot replace it, and exits 1"));
  } else if (S_ISLNK(st.st_mode)) {
    out.push_back(Make(Severity::kNote, "metrics", path,
                       shown + " is a symbolic link: a run replaces the link with a regular "
                               "file and leaves its target as it is"));
  }
}

// A comma-separated list, as libpq reads DB_HOST and DB_PORT.
std::vector<std::string> SplitList(const std::string& text) {
  // Empty items are kept, so that positions in the host and port lists still match: "a,,b" gives
  // "a", "" and "b". An empty text gives one empty item, never an empty list.
  std::vector<std::string> items;
  std::size_t from = 0;
  for (;;) {
    const std::size_t comma = text.find(',', from);
    // Without a further comma the count is npos, which takes the rest of the text.
    items.push_back(text.substr(from, comma == std::string::npos ? comma : comma - from));
    if (comma == std::string::npos) break;
    from = comma + 1;
  }
  return items;
}

}  // namespace

// Runs being switched off is only a note and does not change the verdict; an organisation id that
// does not parse is fatal.
std::vector<Finding> SettingsFindings(const CheckSettings& settings) {
  std::vector<Finding> out;
  if (!settings.enabled) {
    out.push_back(Make(Severity::kNote, "settings", "BILLING_CRON_ENABLED",
                       "runs are switched off (BILLING_CRON_ENABLED=0): a run bills nothing"));
  }
  if (!CanonicalUuid(settings.org_id)) {
    out.push_back(Make(Severity::kFatal, "settings", "DEFAULT_ORG_ID",
                       "DEFAULT_ORG_ID=" + QuoteForLog(settings.org_id) +
                           " is not a UUID: the server refuses a run's first selection"));
  }
  // The subject is the variable's name, cut at the first "=" or space: "PGHOST=db1 is set but ..."
  // gives "PGHOST". A line with neither is its own subject.
  for (const std::string& line : settings.overridden) {
    out.push_back(
        Make(Severity::kWarning, "settings", line.substr(0, line.find_first_of("= ")), line));
  }
  return out;
}

std::vector<Finding> MetricsFindings(const std::string& path) {
  std::vector<Finding> out;
  if (path.empty()) return out;
  const std::filesystem::path file(path);
  std::string dir = file.parent_path().string();
  if (dir.empty()) dir = ".";
  // Checked as the run writes: a new file beside the target, then a rename.
  if (::access(dir.c_str(), W_OK | X_OK) != 0) {
    out.push_back(Make(Severity::kFatal, "metrics", path,
                       "a run cannot write the metrics file " + QuoteForLog(path) + ": directory " +
                           QuoteForLog(dir) + ": " + std::strerror(errno) + ": a run exits 1"));
    // The directory's finding is enough; the targets are not looked at.
    return out;
  }
  // The ok finding is added only when neither target gave one. A target that does not exist yet
  // gives none, so a first run passes, while a symbolic link leaves its note alone.
  const std::size_t before = out.size();
  LookAtTarget(path, out);
  LookAtTarget(LastSuccessPath(path), out);
  if (out.size() == before) {
    out.push_back(Make(Severity::kOk, "metrics", path,
                       "a run can write the metrics file " + QuoteForLog(path)));
  }
  return out;
}

// Each host gets a pool of its own from a copy of the settings, and all of them draw on the
// caller's one deadline. A host that cannot be reached or asked gives a warning and the loop moves
// on to the next.
std::vector<Finding> HostListFindings(const CheckSettings& settings, const pg::Deadline& deadline) {
  std::vector<Finding> out;
  const std::vector<std::string> hosts = SplitList(settings.db.host);
  if (hosts.size() < 2) return out;
  const std::vector<std::string> ports = SplitList(settings.db.port);
  // The database settings' own value, when it is not empty, goes before the one in CheckSettings.
  const std::string wanted = settings.db.target_session_attrs.empty()
                                 ? settings.target_session_attrs
                                 : settings.db.target_session_attrs;
  if (wanted != "read-write" && wanted != "primary") {
    out.push_back(Make(Severity::kWarning, "hosts", "DB_HOST",
                       "DB_HOST names " + std::to_string(hosts.size()) +
                           " hosts and PGTARGETSESSIONATTRS=" + QuoteForLog(wanted) +
                           " does not rule standbys out: a run may reach a standby, whose "
                           "refusals fail it; leave it unset, or set read-write"));
  }
  int primaries = 0;
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    config::DbConfig one = settings.db;
    one.host = hosts[i];
    // Ports pair with hosts by position when the counts match. Otherwise the setting is used as
    // given, so hosts "a,b" with port "5432" give a:5432 and b:5432.
    one.port = ports.size() == hosts.size() ? ports[i] : settings.db.port;
    // Any server will do here: with "read-write" a standby would be refused at connection and
    // could not be reported as one.
    one.target_session_attrs = "any";
    const std::string subject = one.host + ":" + one.port;
    auto pool = config::ConnectPool(deadline, one);
    if (!pool) {
      out.push_back(Make(Severity::kWarning, "hosts", subject,
                         "cannot connect: db: " + pool.error().message));
      continue;
    }
    auto row = (*pool)->QueryRow(deadline, "SELECT pg_is_in_recovery()");
    // A failed query and a failed scan end in the same error, so one branch below reports both.
    // standby means something only when read holds a value.
    bool standby = false;
    std::expected<void, pg::Error> read =
        row ? row->Scan(standby) : std::expected<void, pg::Error>(std::unexpected(row.error()));
    (*pool)->Close();
    if (!read) {
      out.push_back(Make(Severity::kWarning, "hosts", subject,
                         "cannot tell primary from standby: " + read.error().message));
    } else if (standby) {
      out.push_back(Make(Severity::kNote, "hosts", subject, "a standby (in recovery)"));
    } else {
      ++primaries;
      out.push_back(Make(Severity::kOk, "hosts", subject, "the primary: it takes writes"));
    }
  }
  // Hosts that could not be reached or read are not counted, so this also warns when the primary
  // was merely unreachable.
  if (primaries != 1) {
    out.push_back(Make(Severity::kWarning, "hosts", "DB_HOST",
                       std::to_string(primaries) +
                           " of the hosts take writes: a run goes to the first that does"));
  }
  return out;
}

// A fatal finding does not stop the later parts: hosts and metrics are looked at even without a
// connection. The order of the calls is the order of the output.
std::vector<Finding> CheckFindings(const CheckSettings& settings, const pg::Deadline& deadline) {
  std::vector<Finding> out = SettingsFindings(settings);
  const config::DbConfig& db = settings.db;
  const std::string target = "host " + QuoteForLog(db.host) + " port " + QuoteForLog(db.port) +
                             " dbname " + QuoteForLog(db.name) + " user " + QuoteForLog(db.user) +
                             " sslmode " + QuoteForLog(db.ssl_mode);
  auto pool = config::ConnectPool(deadline, db);
  if (!pool) {
    out.push_back(Make(Severity::kFatal, "connection", "database",
                       "cannot connect to " + target + ": db: " + pool.error().message));
  } else {
    out.push_back(Make(Severity::kOk, "connection", "database", "connected to " + target));
    // An id that is not a UUID is passed on as given, so the catalogue is still assessed;
    // SettingsFindings has already reported the id as fatal.
    const std::string org = CanonicalUuid(settings.org_id).value_or(settings.org_id);
    auto facts = models::ReadCatalogueFacts(deadline, **pool, org);
    (*pool)->Close();
    if (!facts) {
      out.push_back(Make(Severity::kFatal, "connection", "catalogue",
                         "reading the catalogue failed: " + facts.error().message));
    } else {
      for (Finding& f : models::AssessRunRequirements(*facts, org, settings.actor_user_id)) {
        out.push_back(std::move(f));
      }
    }
  }
  for (Finding& f : HostListFindings(settings, deadline)) out.push_back(std::move(f));
  for (Finding& f : MetricsFindings(settings.metrics_path)) out.push_back(std::move(f));
  return out;
}

// Only fatal findings are counted, so warnings and notes leave the verdict at "nothing found stops
// a run". Subjects and messages are cut for the log here, while CheckJson writes them whole.
std::string CheckText(const std::vector<Finding>& findings, std::string_view org_id) {
  std::string out;
  int stopping = 0;
  for (const Finding& f : findings) {
    if (f.severity == Severity::kFatal) ++stopping;
    out += std::string(models::SeverityName(f.severity)) + ": " + CutForLog(f.subject) + ": " +
           CutForLog(f.message, kMaxLoggedMessageBytes) + "\n";
  }
  out += "billing-cron: check for org " + CutForLog(org_id) + ": ";
  out += stopping == 0 ? std::string("nothing found stops a run")
                       : std::to_string(stopping) + " finding(s) stop a run";
  return out + "\n";
}

std::string CheckJson(const std::vector<Finding>& findings, std::string_view org_id) {
  // ordered_json keeps keys in the order they are set, where plain json would sort them.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const Finding& f : findings) {
    nlohmann::ordered_json entry;
    entry["severity"] = models::SeverityName(f.severity);
    entry["topic"] = f.topic;
    entry["subject"] = f.subject;
    entry["message"] = f.message;
    if (!f.columns.empty()) entry["columns"] = f.columns;
    if (!f.holders.empty()) {
      nlohmann::ordered_json holders = nlohmann::ordered_json::array();
      for (const models::LockHolder& h : f.holders) {
        nlohmann::ordered_json holder;
        holder["pid"] = h.pid;
        holder["granted"] = h.granted;
        holder["visible"] = h.visible;
        holder["application_name"] = h.application_name;
        // The user, client and session start are written only for a visible holder. A reader of
        // the JSON should test "visible" before using them.
        if (h.visible) {
          holder["user"] = h.user;
          holder["client"] = h.client;
          holder["session_start"] = h.session_start;
        }
        holders.push_back(std::move(holder));
      }
      entry["holders"] = std::move(holders);
    }
    list.push_back(std::move(entry));
  }
  nlohmann::ordered_json doc;
  doc["check"] = true;
  doc["org_id"] = std::string(org_id);
  doc["stops_a_run"] = models::StopsARun(findings);
  doc["findings"] = std::move(list);
  // The replace handler matters: with the default one, dump throws on text that is not valid
  // UTF-8, and the whole report would be lost.
  return doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

}  // namespace billing::cmd
