/*
 * Turns C++ values into the text parameters libpq sends, and reads the text cells of its results
 * back into C++ values. The typed readers go through IsNull first, directly or by way of Text, so
 * a NULL cell or a Rows without a result yields a zero value and libpq is not asked for the cell.
 */
#include "platform/pg/result.hpp"

#include <cmath>
#include <cstdlib>

#include <fmt/format.h>
#include <libpq-fe.h>

namespace platform::pg {

// ---- parameters ----

Param Arg(std::string_view text) { return std::string(text); }
// Without this overload a string literal would pick Arg(bool), since pointer to bool is a built-in
// conversion and beats the one to string_view.
Param Arg(const char* text) { return std::string(text); }
Param Arg(const std::string& text) { return text; }
Param Arg(std::int64_t value) { return std::to_string(value); }
Param Arg(int value) { return std::to_string(value); }
Param Arg(double value) {
  if (std::isnan(value)) return std::string("NaN");
  if (std::isinf(value)) return std::string(value > 0 ? "Infinity" : "-Infinity");
  return fmt::format("{}", value);  // shortest form that reads back
}
Param Arg(bool value) { return std::string(value ? "true" : "false"); }
Param Arg(const Uuid& value) { return value.String(); }
Param Arg(const Time& value) { return value.PgText(); }

// ---- rows ----

void ClearResult::operator()(PGresult* result) const { PQclear(result); }

// The shared pointer takes over the ClearResult deleter, so copies of a Rows share one result and
// the last one clears it.
Rows::Rows(ResultPtr result) : result_(std::move(result)) {}

int Rows::size() const { return result_ ? PQntuples(result_.get()) : 0; }

int Rows::column(std::string_view name) const {
  if (!result_) return -1;
  int n = PQnfields(result_.get());
  for (int i = 0; i < n; ++i) {
    if (name == PQfname(result_.get(), i)) return i;
  }
  return -1;
}

bool Rows::IsNull(int row, int col) const { return !result_ || PQgetisnull(result_.get(), row, col) != 0; }

std::string_view Rows::Text(int row, int col) const {
  if (IsNull(row, col)) return {};
  // The view borrows the result's memory and must not outlive the last Rows sharing it.
  return std::string_view(PQgetvalue(result_.get(), row, col),
                          static_cast<std::size_t>(PQgetlength(result_.get(), row, col)));
}

std::int64_t Rows::Int(int row, int col) const {
  if (IsNull(row, col)) return 0;
  return std::strtoll(PQgetvalue(result_.get(), row, col), nullptr, 10);
}

double Rows::Double(int row, int col) const {
  if (IsNull(row, col)) return 0;
  return std::strtod(PQgetvalue(result_.get(), row, col), nullptr);
}

bool Rows::Bool(int row, int col) const {
  std::string_view t = Text(row, col);
  return t == "t" || t == "true";
}

Time Rows::TimeAt(int row, int col) const {
  if (IsNull(row, col)) return Time();
  return Time::ParsePg(Text(row, col)).value_or(Time());
}

Uuid Rows::UuidAt(int row, int col) const {
  if (IsNull(row, col)) return Uuid();
  return Uuid::Parse(Text(row, col)).value_or(Uuid());
}

std::int64_t Rows::affected() const {
  if (!result_) return 0;
  // PQcmdTuples gives "" for a command without a row count, which strtoll reads as 0.
  return std::strtoll(PQcmdTuples(result_.get()), nullptr, 10);
}

}  // namespace platform::pg
