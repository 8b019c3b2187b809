#pragma once
// What statements take and give: positional text parameters, the owned libpq results and the rows
// read from them, and the tags of the errors callers test for.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/time.hpp"
#include "platform/uuid.hpp"

typedef struct pg_result PGresult;

namespace platform::pg {

// Tags of the errors callers test for (Error::Is).
inline constexpr std::string_view kNotFound = "pg.not_found";                // "record not found"
inline constexpr std::string_view kUniqueViolation = "pg.unique_violation";  // SQLSTATE 23505
inline constexpr std::string_view kInvalidText = "pg.invalid_text";          // SQLSTATE 22P02 (e.g. bad uuid)
inline constexpr std::string_view kValueTooLong = "pg.value_too_long";       // SQLSTATE 22001
inline constexpr std::string_view kUndefinedTable = "pg.undefined_table";    // SQLSTATE 42P01
inline constexpr std::string_view kConnection = "pg.connection";             // server unreachable or gone
inline constexpr std::string_view kCancelled = "pg.cancelled";               // the context ended the statement
inline constexpr std::string_view kServer = "pg.server";                     // any other error the server reported

// One positional parameter in text form; nullopt sends NULL.
using Param = std::optional<std::string>;
Param Arg(std::string_view text);
Param Arg(const char* text);
Param Arg(const std::string& text);
Param Arg(std::int64_t value);
Param Arg(int value);
Param Arg(double value);
Param Arg(bool value);
Param Arg(const Uuid& value);
Param Arg(const Time& value);

// One libpq result, cleared when its owner lets go of it.
struct ClearResult {
  void operator()(PGresult* result) const;
};
using ResultPtr = std::unique_ptr<PGresult, ClearResult>;

// The rows of one statement. Text accessors return "" for NULL; typed ones the zero value.
class Rows {
 public:
  Rows() = default;
  explicit Rows(ResultPtr result);

  int size() const;
  bool empty() const { return size() == 0; }
  int column(std::string_view name) const;  // -1 when absent
  bool IsNull(int row, int col) const;
  std::string_view Text(int row, int col) const;
  std::int64_t Int(int row, int col) const;
  double Double(int row, int col) const;
  bool Bool(int row, int col) const;
  Time TimeAt(int row, int col) const;
  Uuid UuidAt(int row, int col) const;
  std::int64_t affected() const;  // rows changed by INSERT, UPDATE or DELETE

 private:
  std::shared_ptr<PGresult> result_;
};

}  // namespace platform::pg
