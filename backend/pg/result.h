// Statement parameters and results as the rest of the program sees them:
// texts, integers and booleans, never libpq's own types.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pg/error.h"

namespace billing::pg {

// A statement parameter. Texts and integers alike go out as untyped text, so
// the server gives each the type its place in the statement implies. A null
// pointer stands for SQL NULL.
class Param {
 public:
  Param(std::string_view text) : text_(std::string(text)) {}  // NOLINT(google-explicit-constructor)
  Param(const std::string& text) : text_(text) {}             // NOLINT(google-explicit-constructor)
  Param(const char* text) {                                   // NOLINT(google-explicit-constructor)
    if (text != nullptr) text_ = text;
  }
  Param(std::int64_t n) : text_(std::to_string(n)) {}  // NOLINT(google-explicit-constructor)

  bool is_null() const { return !text_.has_value(); }
  // The text sent, or nullopt for SQL NULL.
  std::optional<std::string_view> text() const {
    if (!text_) return std::nullopt;
    return std::string_view(*text_);
  }
  // The text as libpq takes it: null for SQL NULL.
  const char* c_str() const { return text_ ? text_->c_str() : nullptr; }

 private:
  std::optional<std::string> text_;
};
using Params = std::vector<Param>;

// A read target that takes a value as the server renders it; NULL reads as empty.
struct Bytes {
  std::string data;
};

// One result of a statement: rows, a command status or an error.
class Result {
 public:
  class Handle;  // the library's result, known only inside this layer

  Result() noexcept;
  explicit Result(std::unique_ptr<Handle> handle) noexcept;
  ~Result();
  Result(Result&&) noexcept;
  Result& operator=(Result&&) noexcept;

  explicit operator bool() const { return handle_ != nullptr; }
  Handle* handle() const { return handle_.get(); }

  int RowCount() const;
  int ColumnCount() const;
  // How many rows an INSERT, UPDATE or DELETE touched; 0 for anything else.
  std::int64_t AffectedRows() const;

  // Reads column col of row into a typed target. NULL into a text, an integer
  // or a boolean is a read failure, as is a value that does not fit the target.
  std::expected<void, Error> Read(int row, int col, std::string& out) const;
  std::expected<void, Error> Read(int row, int col, std::int64_t& out) const;
  std::expected<void, Error> Read(int row, int col, bool& out) const;
  std::expected<void, Error> Read(int row, int col, Bytes& out) const;

  // Reads the columns of one row, in order, into the targets.
  template <class... T>
  std::expected<void, Error> ScanRow(int row, T&... out) const {
    if (ColumnCount() != static_cast<int>(sizeof...(T))) {
      return std::unexpected(Error::Client("expected " + std::to_string(sizeof...(T)) +
                                           " columns, got " + std::to_string(ColumnCount())));
    }
    std::expected<void, Error> status;
    int col = 0;
    (void)((status = Read(row, col++, out)).has_value() && ...);
    return status;
  }

 private:
  std::unique_ptr<Handle> handle_;
};

// The first row of a statement's result; the connection has already gone back.
class Row {
 public:
  explicit Row(Result r) : result_(std::move(r)) {}
  template <class... T>
  std::expected<void, Error> Scan(T&... out) const {
    return result_.ScanRow(0, out...);
  }

 private:
  Result result_;
};

}  // namespace billing::pg
