/*
 * Turns the cells of a libpq result into texts, integers and booleans, and reports one that does
 * not fit as a client error. Each Read has CheckCell vet the position and NULL, views the bytes
 * through ValueAt and converts them; the caller's target is assigned only once all of that has
 * succeeded.
 */
#include "pg/result.h"

#include <charconv>

#include "base/text.h"
#include "pg/conn.h"

namespace billing::pg {
namespace {

// The view borrows memory that the PGresult owns, so it must be copied or parsed while the result
// lives.
std::string_view ValueAt(const PGresult* r, int row, int col) {
  return {PQgetvalue(r, row, col), static_cast<std::size_t>(PQgetlength(r, row, col))};
}

std::expected<void, Error> CheckCell(const PGresult* r, int row, int col, bool null_ok) {
  if (row < 0 || row >= PQntuples(r) || col < 0 || col >= PQnfields(r)) {
    return std::unexpected(Error::Client("no column " + std::to_string(col + 1) + " in row"));
  }
  // Has to follow the range check: PQfname returns null for a column out of range, and no string
  // can be built from that.
  if (!null_ok && PQgetisnull(r, row, col)) {
    return std::unexpected(
        Error::Client(std::string("cannot read NULL of column \"") + PQfname(r, col) + "\""));
  }
  return {};
}

}  // namespace

// Defined here because unique_ptr needs the complete Handle to destroy it, and the header only
// declares it.
Result::Result() noexcept = default;
Result::Result(std::unique_ptr<Handle> handle) noexcept : handle_(std::move(handle)) {}
Result::~Result() = default;
Result::Result(Result&&) noexcept = default;
Result& Result::operator=(Result&&) noexcept = default;

int Result::RowCount() const { return handle_ ? PQntuples(handle_->get()) : 0; }
int Result::ColumnCount() const { return handle_ ? PQnfields(handle_->get()) : 0; }

// An UPDATE of three rows gives the text "3"; a command without a count gives an empty text, which
// does not parse and becomes 0.
std::int64_t Result::AffectedRows() const {
  if (!handle_) return 0;
  const std::string_view text = PQcmdTuples(handle_->get());
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  return ec == std::errc() && end == text.data() + text.size() ? n : 0;
}

std::expected<void, Error> Result::Read(int row, int col, std::string& out) const {
  const PGresult* r = Raw(*this);
  if (auto ok = CheckCell(r, row, col, false); !ok) return ok;
  out.assign(ValueAt(r, row, col));
  return {};
}

std::expected<void, Error> Result::Read(int row, int col, std::int64_t& out) const {
  const PGresult* r = Raw(*this);
  if (auto ok = CheckCell(r, row, col, false); !ok) return ok;
  const std::string_view v = ValueAt(r, row, col);
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // The number must fill the whole text: "12x" stops at the x, and a value beyond 64 bits sets ec.
  if (ec != std::errc() || end != v.data() + v.size()) {
    return std::unexpected(Error::Client("cannot read \"" + CutForLog(v) + "\" of column \"" +
                                         PQfname(r, col) + "\" as a 64-bit integer"));
  }
  out = n;
  return {};
}

std::expected<void, Error> Result::Read(int row, int col, bool& out) const {
  const PGresult* r = Raw(*this);
  if (auto ok = CheckCell(r, row, col, false); !ok) return ok;
  const std::string_view v = ValueAt(r, row, col);
  if (v != "t" && v != "f") {
    return std::unexpected(Error::Client("cannot read \"" + CutForLog(v) + "\" of column \"" +
                                         PQfname(r, col) + "\" as a boolean"));
  }
  out = v == "t";
  return {};
}

std::expected<void, Error> Result::Read(int row, int col, Bytes& out) const {
  const PGresult* r = Raw(*this);
  // NULL is let through and leaves data empty, just as an empty value does.
  if (auto ok = CheckCell(r, row, col, true); !ok) return ok;
  out.data.assign(ValueAt(r, row, col));
  return {};
}

}  // namespace billing::pg
