/*
 * Parses the request body once in the constructor, then lets callers chain typed reads that each
 * go through field(). Only the first failure is recorded. Once error_ is set, field() returns
 * null, so the rest of a chain leaves its outputs untouched and error() still names the first
 * problem.
 */
#include "json_body.h"

#include <algorithm>

namespace devservice {

JsonBody::JsonBody(const std::string& text, bool emptyIsObject) {
  if (text.empty() && emptyIsObject) {
    obj_ = nlohmann::json::object();
    return;
  }
  // With exceptions off, bad JSON parses to a discarded value, which is not an object, so
  // malformed text and valid non-object JSON such as [1] both get the same message.
  obj_ = nlohmann::json::parse(text, nullptr, false);
  if (!obj_.is_object()) fail("request body must be a JSON object");
}

void JsonBody::fail(std::string why) {
  // Keeps the first message: a later failure never overwrites it.
  if (error_.ok()) error_ = quarvel::Error::msg(std::move(why));
}

const nlohmann::json* JsonBody::field(const char* key, bool required) {
  if (!ok()) return nullptr;
  auto it = obj_.find(key);
  if (it == obj_.end() || it->is_null()) {
    if (required) fail(std::string(key) + " is required");
    return nullptr;
  }
  return &*it;
}

JsonBody& JsonBody::text(const char* key, std::string& out, bool required) {
  if (const auto* v = field(key, required)) {
    if (v->is_string()) out = v->get<std::string>();
    else fail(std::string(key) + " must be a string");
  }
  return *this;
}

JsonBody& JsonBody::integer(const char* key, int64_t& out, int64_t min, int64_t max, bool required) {
  const auto* v = field(key, required);
  if (!v) return *this;
  // An unsigned value such as 9223372036854775808 would wrap when read as int64_t, so unsigned
  // numbers above INT64_MAX are refused before the range check.
  bool fits = v->is_number_integer() && (!v->is_number_unsigned() || v->get<uint64_t>() <= uint64_t(INT64_MAX));
  if (fits && v->get<int64_t>() >= min && v->get<int64_t>() <= max) out = v->get<int64_t>();
  else fail(std::string(key) + " must be an integer from " + std::to_string(min) + " to " + std::to_string(max));
  return *this;
}

JsonBody& JsonBody::texts(const char* key, std::vector<std::string>& out, bool required) {
  const auto* v = field(key, required);
  if (!v) return *this;
  // Every item is checked before out is touched, so a mixed list like ["a", 1] fails and leaves
  // out as it was.
  if (!v->is_array() || !std::all_of(v->begin(), v->end(), [](const auto& item) { return item.is_string(); })) {
    fail(std::string(key) + " must be a list of strings");
    return *this;
  }
  out.clear();
  for (const auto& item : *v) out.push_back(item.get<std::string>());
  return *this;
}

std::string dumpJson(const nlohmann::json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

}  // namespace devservice
