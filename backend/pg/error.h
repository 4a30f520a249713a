// The one error type of the PostgreSQL layer.
#pragma once

#include <string>
#include <string_view>

namespace billing::pg {

enum class ErrorKind {
  kNoRows,          // a one-row query found no row
  kDeadline,        // the deadline passed before or while the call ran
  kConnectionLost,  // no usable connection: cannot connect, or the connection broke
  kServer,          // the server refused the statement
  kClient,          // refused on our side: bad settings, a value that does not fit its target
  kInterrupted,     // a stop was asked for (a signal) and the wait ended for it
  kSkipped,         // not run: an earlier statement of its transaction failed
  kLocked,          // a lock that was only tried for is held by another session
};

struct Error {
  ErrorKind kind = ErrorKind::kClient;
  std::string sqlstate;  // five characters when the server gave one, else empty
  std::string message;   // one line, never a password

  bool lost() const { return kind == ErrorKind::kConnectionLost; }
  // The call ended for want of time or because a stop was asked for.
  bool ended() const { return kind == ErrorKind::kDeadline || kind == ErrorKind::kInterrupted; }

  static Error NoRows() { return {ErrorKind::kNoRows, "", "no rows in result set"}; }
  static Error DeadlinePassed() { return {ErrorKind::kDeadline, "", "deadline exceeded"}; }
  static Error Interrupted() { return {ErrorKind::kInterrupted, "", "stopped by a signal"}; }
  static Error Skipped() {
    return {ErrorKind::kSkipped, "", "not run: an earlier statement of its transaction failed"};
  }
  static Error Client(std::string message) { return {ErrorKind::kClient, "", std::move(message)}; }
  static Error Lost(std::string message) {
    return {ErrorKind::kConnectionLost, "", std::move(message)};
  }
};

// The SQLSTATEs the program tells apart by name.
namespace sqlstate {
inline constexpr std::string_view kInvalidText = "22P02";        // invalid_text_representation
inline constexpr std::string_view kUniqueViolation = "23505";    // unique_violation
inline constexpr std::string_view kReadOnly = "25006";           // read_only_sql_transaction
inline constexpr std::string_view kFailedTransaction = "25P02";  // in_failed_sql_transaction
inline constexpr std::string_view kUndefinedColumn = "42703";    // undefined_column
inline constexpr std::string_view kUndefinedTable = "42P01";     // undefined_table
inline constexpr std::string_view kLockNotAvailable = "55P03";   // lock_not_available
inline constexpr std::string_view kQueryCanceled = "57014";      // query_canceled
}  // namespace sqlstate

// Whether a SQLSTATE says the connection itself is gone: class 08 (connection
// exception) or 57P01..57P03 (shutdown, crash shutdown, cannot connect now).
bool IsConnectionSqlState(std::string_view sqlstate);

// Whether an error says a prepared statement's plan no longer fits the schema
// (the statement was dropped, or its result type changed): the statement can
// run again, prepared afresh.
bool IsStalePlan(const Error& e);

// Whether the server asks for the transaction to be tried again: a
// serialization failure (40001) or a deadlock (40P01).
bool IsRetryableTransaction(const Error& e);

// Folds libpq's multi-line texts (a hint after a newline and a tab, DETAIL and
// CONTEXT lines) into one line.
std::string OneLine(std::string_view text);

// The text with every stretch between double quotes, and every stretch
// outside them, cut to kMaxEchoedBytes (CutForLog): the server and libpq
// quote the values they echo (a parameter, a host or user name).
std::string CutEchoes(std::string_view text);

// Masks the password where a connection string would hold it: its quoted
// form (QuoteConnValue) right after the "password" keyword and "=". The text
// is never searched for the password as such, so that a message cannot give
// it away by what was masked ("pass" in "password authentication failed"). An
// empty secret leaves the text as it is.
std::string MaskSecret(std::string text, std::string_view secret);

}  // namespace billing::pg
