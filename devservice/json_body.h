#pragma once
// Reads the fields of a JSON request body with type checks. After the first problem every
// further read is skipped and error() tells what was wrong, for a 400 answer.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "state/error.h"

namespace devservice {

class JsonBody {
 public:
  // An empty text is an empty object when emptyIsObject is set; otherwise it must be a JSON object.
  explicit JsonBody(const std::string& text, bool emptyIsObject = false);

  bool ok() const { return error_.ok(); }
  const quarvel::Error& error() const { return error_; }

  // Each leaves `out` unchanged when the key is absent (or null) and not required.
  JsonBody& text(const char* key, std::string& out, bool required = false);
  JsonBody& integer(const char* key, int64_t& out, int64_t min, int64_t max, bool required = false);
  JsonBody& texts(const char* key, std::vector<std::string>& out, bool required = false);

 private:
  const nlohmann::json* field(const char* key, bool required);
  void fail(std::string why);

  nlohmann::json obj_;
  quarvel::Error error_;
};

// The JSON text of an answer; bytes that are not UTF-8 are replaced, never thrown on.
std::string dumpJson(const nlohmann::json& j);

}  // namespace devservice
