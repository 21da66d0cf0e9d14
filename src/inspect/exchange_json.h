#pragma once
// The JSON forms of a captured exchange that the inspector's API serves.
#include <chrono>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "inspect/exchange.h"

namespace quarvel {

// RFC 3339 in UTC with milliseconds: "2024-05-01T12:00:00.123Z".
std::string rfc3339Millis(std::chrono::system_clock::time_point t);

std::string base64Encode(std::string_view bytes);
// False on anything but padded standard base64.
bool base64Decode(std::string_view text, std::string& out);

// id, tunnel, time, method, path, status, duration_ms, request_bytes, response_bytes, replay_of.
nlohmann::ordered_json exchangeSummary(const Exchange& e);
// The summary plus the connection, and request and response with headers and base64 bodies.
nlohmann::ordered_json exchangeDetail(const Exchange& e);

// Serialises text from the network: bytes that are not UTF-8 become U+FFFD instead of failing.
std::string dumpJson(const nlohmann::ordered_json& j);

}  // namespace quarvel
