/*
 * Wraps the service's account calls. Each one sends a single request through api and treats a
 * transport error, or any status other than 200, as failure. The JSON answer is then read into
 * plain structs, and decodeEndpoint reads each endpoint object field by field.
 */
#include "api/endpoints.h"

#include "api/client.h"

namespace quarvel {
namespace {

remoteEndpoint decodeEndpoint(const nlohmann::json& obj) {
  // Each field is read by key, and local_port is narrowed to int.
  return remoteEndpoint{jsonString(obj, "slug"), jsonString(obj, "local_host"), int(jsonInt(obj, "local_port")),
                        jsonBool(obj, "pinned"), jsonString(obj, "pinned_to")};
}

}  // namespace

std::string localHostOf(const remoteEndpoint& e) { return e.LocalHost.empty() ? "localhost" : e.LocalHost; }

Result<Account> whoAmI(const ApiTarget& target) {
  nlohmann::json answer = nlohmann::json::object();
  Result<int> status = api(target, "GET", "/api/agent/me", nullptr, &answer);
  if (!status.ok()) return status.error();
  // When the service answers with another status, the error text comes from failureText, built
  // from the code and the answer body.
  if (status.value() != 200) return Error::msg(failureText(status.value(), answer));
  return Account{jsonString(answer, "username"), jsonString(answer, "email")};
}

Result<std::vector<remoteEndpoint>> listEndpoints(const ApiTarget& target, bool all) {
  nlohmann::json answer = nlohmann::json::object();
  Result<int> status = api(target, "GET", all ? "/api/agent/endpoints?all=1" : "/api/agent/endpoints", nullptr, &answer);
  if (!status.ok()) return status.error();
  if (status.value() != 200) return Error::msg(failureText(status.value(), answer));
  std::vector<remoteEndpoint> out;
  // An answer with no array under "endpoints" gives an empty list rather than an error.
  if (const nlohmann::json* list = jsonField(answer, "endpoints"); list && list->is_array()) {
    for (const nlohmann::json& e : *list) out.push_back(decodeEndpoint(e));
  }
  return out;
}

Error pinEndpoints(const ApiTarget& target, const std::vector<std::string>& slugs) {
  nlohmann::json body = {{"endpoints", nlohmann::json::array()}};
  for (const std::string& s : slugs) body["endpoints"].push_back(s);
  nlohmann::json answer = nlohmann::json::object();
  Result<int> status = api(target, "POST", "/api/agent/endpoints/pin", &body, &answer);
  if (!status.ok()) return status.error();
  if (status.value() != 200) return Error::msg(failureText(status.value(), answer));
  // A default Error means success.
  return Error();
}

}  // namespace quarvel
