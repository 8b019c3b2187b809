#pragma once
// The JSON form of the records, generated from their tables (model/record_tables.hpp): an object whose
// keys are the column names in table order; UUIDs canonical, times RFC 3339, JSON-text fields as JSON
// strings, reals as numbers; `password_hash` is never written. Encoding fails (nullopt, writer not
// ok) only for a NaN or infinite real. Decoding reads a request body into one of the records clients
// send: fields whose keys are missing keep their values.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/records.hpp"
#include "platform/error.hpp"
#include "platform/json/writer.hpp"

namespace model {

void WriteJson(platform::json::Writer& w, const User& v);
void WriteJson(platform::json::Writer& w, const UserProductProfile& v);
void WriteJson(platform::json::Writer& w, const UserCustomStrategy& v);
void WriteJson(platform::json::Writer& w, const CompetitorMonitor& v);
void WriteJson(platform::json::Writer& w, const Tweet& v);
void WriteJson(platform::json::Writer& w, const GeneratedReply& v);
void WriteJson(platform::json::Writer& w, const ReplyPerformance& v);

std::optional<std::string> ToJson(const User& v);
std::optional<std::string> ToJson(const UserProductProfile& v);
std::optional<std::string> ToJson(const UserCustomStrategy& v);
std::optional<std::string> ToJson(const CompetitorMonitor& v);
std::optional<std::string> ToJson(const Tweet& v);
std::optional<std::string> ToJson(const GeneratedReply& v);
std::optional<std::string> ToJson(const ReplyPerformance& v);

// Lists: "[]" when empty, never null.
std::optional<std::string> ToJson(const std::vector<User>& v);
std::optional<std::string> ToJson(const std::vector<UserProductProfile>& v);
std::optional<std::string> ToJson(const std::vector<UserCustomStrategy>& v);
std::optional<std::string> ToJson(const std::vector<CompetitorMonitor>& v);
std::optional<std::string> ToJson(const std::vector<Tweet>& v);
std::optional<std::string> ToJson(const std::vector<GeneratedReply>& v);
std::optional<std::string> ToJson(const std::vector<ReplyPerformance>& v);

platform::Status FromJson(std::string_view body, UserProductProfile& out);
platform::Status FromJson(std::string_view body, UserCustomStrategy& out);
platform::Status FromJson(std::string_view body, CompetitorMonitor& out);

}  // namespace model
