#pragma once
// The control-API request function: one shared HTTP client, JSON in and out.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "state/error.h"

namespace quarvel {

// Where control-API calls go and who makes them: the base URL, the authtoken, and the agent
// key's fingerprint (empty: no key header).
struct ApiTarget {
  std::string base;
  std::string token;
  std::string fingerprint;
};

inline constexpr long kApiTimeoutMs = 10'000;
inline constexpr size_t kMaxAnswerBytes = 1 << 20;

// Sends method + base + path with the authtoken and key headers and gives the answer's
// HTTP status, or why no answer arrived. `body` (may be null) is sent as compact JSON with
// sorted keys. When `answer` is given and the answer decodes as a JSON object, it is stored
// there; otherwise `answer` is left as it was.
Result<int> api(const ApiTarget& target, std::string_view method, const std::string& path,
                const nlohmann::json* body, nlohmann::json* answer);

// The failure text of an answer: its "message", else "HTTP <status>".
std::string failureText(int status, const nlohmann::json& answer);

// Lenient field access: exact key first, then without regard to letter case; a missing key
// or one of another type gives the zero value.
const nlohmann::json* jsonField(const nlohmann::json& obj, std::string_view key);
std::string jsonString(const nlohmann::json& obj, std::string_view key);
int64_t jsonInt(const nlohmann::json& obj, std::string_view key);
bool jsonBool(const nlohmann::json& obj, std::string_view key);

}  // namespace quarvel
