#include "api/endpoints.h"

#include <cstdio>
#include <cstdlib>

#include "api/client.h"
#include "state/app.h"
#include "state/palette.h"
#include "state/text.h"

namespace quarvel {
namespace {

remoteEndpoint decodeEndpoint(const nlohmann::json& obj) {
  return remoteEndpoint{jsonString(obj, "slug"), jsonString(obj, "local_host"), int(jsonInt(obj, "local_port")),
                        jsonBool(obj, "pinned"), jsonString(obj, "pinned_to")};
}

std::string colored(const char* color, const std::string& text) { return color + text + color::reset; }

std::string noEndpointsText(const std::string& api) {
  return "No reserved endpoints yet.\n\nCreate one in the dashboard (" + colored(color::accent, api + "/endpoints") +
         ")\nor tunnel a port right away: " + colored(color::warn, "quarvel http 3000") + "\n";
}

}  // namespace

Result<Account> whoAmI(const App& app) {
  nlohmann::json answer = nlohmann::json::object();
  Result<int> status = api(app, "GET", "/api/agent/me", nullptr, &answer);
  if (!status.ok()) return status.error();
  if (status.value() != 200) return Error::msg(failureText(status.value(), answer));
  return Account{jsonString(answer, "username"), jsonString(answer, "email")};
}

Result<std::vector<remoteEndpoint>> listEndpoints(const App& app, bool all) {
  nlohmann::json answer = nlohmann::json::object();
  Result<int> status = api(app, "GET", all ? "/api/agent/endpoints?all=1" : "/api/agent/endpoints", nullptr, &answer);
  if (!status.ok()) return status.error();
  if (status.value() != 200) return Error::msg(failureText(status.value(), answer));
  std::vector<remoteEndpoint> out;
  if (const nlohmann::json* list = jsonField(answer, "endpoints"); list && list->is_array()) {
    for (const nlohmann::json& e : *list) out.push_back(decodeEndpoint(e));
  }
  return out;
}

std::string endpointListFailure(const Result<std::vector<remoteEndpoint>>& list, const std::string& api) {
  if (!list.ok()) return colored(color::error, escapeControls(list.error().text())) + "\n";
  if (list.value().empty()) return noEndpointsText(api);
  return "";
}

std::vector<remoteEndpoint> fetchEndpoints(const App& app, bool all) {
  Result<std::vector<remoteEndpoint>> list = listEndpoints(app, all);
  std::string failure = endpointListFailure(list, app.cfg.api);
  if (failure.empty()) return std::move(list).value();
  std::fputs(failure.c_str(), stdout);
  std::fflush(stdout);
  std::exit(1);
}

Error pinEndpoints(const App& app, const std::vector<std::string>& slugs) {
  nlohmann::json body = {{"endpoints", nlohmann::json::array()}};
  for (const std::string& s : slugs) body["endpoints"].push_back(s);
  nlohmann::json answer = nlohmann::json::object();
  Result<int> status = api(app, "POST", "/api/agent/endpoints/pin", &body, &answer);
  if (!status.ok()) return status.error();
  if (status.value() != 200) return Error::msg(failureText(status.value(), answer));
  return Error();
}

}  // namespace quarvel
