/*
 * Builds INSERT and UPDATE text from column lists and runs the inserts and owner-bound deletes of
 * the repositories. Each Insert overload supplies its record's defaults as a lambda, and
 * InsertWith applies them to a copy, runs the statement and hands the copy back on success. The
 * placeholder numbers made here must match the order in which ColumnValues lists the values.
 */
#include "repository/records_db.hpp"

#include <utility>

namespace repository {
namespace {

using platform::Time;

// An empty string counts as unset, so a caller can't store an empty value in a field defaulted
// this way.
void DefaultText(std::string& field, std::string_view value) {
  if (field.empty()) field = value;
}

// created_at (and updated_at) that hold the zero time take one reading of the clock.
void StampTimes(Time& created_at, Time* updated_at = nullptr) {
  // One reading serves both fields, so a record with neither time set gets created_at equal to
  // updated_at.
  Time now = Time::Now();
  if (created_at.IsZero()) created_at = now;
  if (updated_at != nullptr && updated_at->IsZero()) *updated_at = now;
}

// Inserts a copy prepared by `prepare` (the record's defaults) and hands it back only when the row was
// stored. A nil id is left out and the generated one read back.
template <class T, class Prepare>
platform::Status InsertWith(pg::Pool& db, const platform::Context& ctx, T& record, Prepare prepare,
                            const platform::SourceLocation& where) {
  // The defaults go into a copy, so a failed insert leaves the caller's record as it was, without
  // half-applied defaults.
  T row = record;
  prepare(row);
  const bool generate_id = row.id.IsNil();
  // Built once per instantiation, then reused. Only this form has RETURNING, since a given id is
  // already known.
  static const std::string returning_id = InsertSql<T>(false) + " RETURNING id";
  auto rows =
      db.Exec(ctx, generate_id ? returning_id : InsertSql<T>(true), ColumnValues(row, !generate_id), where);
  if (!rows.ok()) return rows.error();
  if (generate_id) {
    // Reading row 0 needs a returned row, so an empty result becomes an error before UuidAt is
    // called.
    if (rows->empty()) {
      return platform::Error("insert into " + std::string(Table<T>::kName) + " returned no id");
    }
    row.id = rows->UuidAt(0, 0);
  }
  // Reached only once the row is stored; from here the caller sees the defaults, times and id.
  record = std::move(row);
  return {};
}

}  // namespace

// ---- statements ----

namespace detail {

// Names and placeholders follow one order: for table t with names a and b the result is "INSERT
// INTO t (a, b) VALUES ($1, $2)".
std::string InsertStatement(std::string_view table, std::span<const std::string_view> names) {
  std::string sql = "INSERT INTO ";
  sql += table;
  sql += " (";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) sql += ", ";
    sql += names[i];
  }
  sql += ") VALUES (";
  for (std::size_t i = 1; i <= names.size(); ++i) {
    if (i > 1) sql += ", ";
    sql += '$';
    sql += std::to_string(i);
  }
  sql += ')';
  return sql;
}

std::string UpdateStatement(std::string_view table, std::span<const std::string_view> names,
                            std::string_view condition) {
  std::string sql = "UPDATE ";
  sql += table;
  sql += " SET ";
  // Starts at 1 because names[0] is the key, which the condition matches and SET leaves alone.
  // Numbering still counts it: names[1] takes $2, so the full ColumnValues list fits and the
  // condition can use $1.
  for (std::size_t i = 1; i < names.size(); ++i) {
    if (i > 1) sql += ", ";
    sql += names[i];
    sql += " = $";
    sql += std::to_string(i + 1);
  }
  sql += " WHERE ";
  sql += condition;
  return sql;
}

}  // namespace detail

// ---- inserts ----

platform::Status Insert(pg::Pool& db, const platform::Context& ctx, model::User& record,
                        platform::SourceLocation where) {
  return InsertWith(
      db, ctx, record,
      [](model::User& r) {
        DefaultText(r.subscription_tier, "Free");
        DefaultText(r.language_preference, "auto");
        StampTimes(r.created_at, &r.updated_at);
      },
      where);
}

platform::Status Insert(pg::Pool& db, const platform::Context& ctx, model::UserProductProfile& record,
                        platform::SourceLocation where) {
  return InsertWith(
      db, ctx, record,
      [](model::UserProductProfile& r) {
        DefaultText(r.key_features, "[]");
        DefaultText(r.competitors, "[]");
        DefaultText(r.relevance_keywords, "[]");
        r.is_active = true;  // false is the zero value, so the column default (true) applies
        StampTimes(r.created_at, &r.updated_at);
      },
      where);
}

platform::Status Insert(pg::Pool& db, const platform::Context& ctx, model::UserCustomStrategy& record,
                        platform::SourceLocation where) {
  return InsertWith(
      db, ctx, record,
      [](model::UserCustomStrategy& r) {
        DefaultText(r.few_shot_examples, "[]");
        // Overwrites a caller's false as well, so this insert can't create an inactive strategy.
        r.is_active = true;
        StampTimes(r.created_at);
      },
      where);
}

platform::Status Insert(pg::Pool& db, const platform::Context& ctx, model::CompetitorMonitor& record,
                        platform::SourceLocation where) {
  return InsertWith(
      db, ctx, record,
      [](model::CompetitorMonitor& r) {
        r.is_active = true;
        // This record has no updated_at to pass, so the pointer keeps its null default and only
        // created_at is stamped.
        StampTimes(r.created_at);
      },
      where);
}

platform::Status Insert(pg::Pool& db, const platform::Context& ctx, model::Tweet& record,
                        platform::SourceLocation where) {
  return InsertWith(
      db, ctx, record,
      [](model::Tweet& r) {
        DefaultText(r.crawl_queue, "normal");
        StampTimes(r.created_at);
      },
      where);
}

platform::Status Insert(pg::Pool& db, const platform::Context& ctx, model::GeneratedReply& record,
                        platform::SourceLocation where) {
  return InsertWith(
      db, ctx, record,
      [](model::GeneratedReply& r) {
        DefaultText(r.status, "draft");
        DefaultText(r.language, "en");
        StampTimes(r.created_at);
      },
      where);
}

platform::Status Insert(pg::Pool& db, const platform::Context& ctx, model::ReplyPerformance& record,
                        platform::SourceLocation where) {
  // check_time is the writer's to set; nothing here is stamped.
  return InsertWith(
      db, ctx, record, [](model::ReplyPerformance&) {}, where);
}

// ---- deletes ----

platform::Status DeleteOwned(pg::Pool& db, const platform::Context& ctx, std::string_view sql,
                             std::string_view id, std::string_view userID, platform::SourceLocation where) {
  // Values are bound by position: sql must use $1 for the id and $2 for the owner.
  auto rows = db.Exec(ctx, sql, {pg::Arg(id), pg::Arg(userID)}, where);
  if (!rows.ok()) {
    return rows.error();
  }
  // The number of deleted rows isn't looked at, so a caller can't tell a deletion from no match.
  return {};
}

}  // namespace repository
