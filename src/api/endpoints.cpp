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

WhoAmI whoAmI(const App& app) {
  nlohmann::json answer = nlohmann::json::object();
  ApiResult r = api(app, "GET", "/api/agent/me", nullptr, &answer);
  if (r.err) return {"", "", r.err};
  if (r.status != 200) return {"", "", Error::msg(failureText(r.status, answer))};
  return {jsonString(answer, "username"), jsonString(answer, "email"), Error()};
}

EndpointList listEndpoints(const App& app, bool all) {
  nlohmann::json answer = nlohmann::json::object();
  ApiResult r = api(app, "GET", all ? "/api/agent/endpoints?all=1" : "/api/agent/endpoints", nullptr, &answer);
  if (r.err) return {{}, colored(color::error, escapeControls(r.err.text())) + "\n"};
  if (r.status != 200) return {{}, colored(color::error, escapeControls(failureText(r.status, answer))) + "\n"};
  EndpointList out;
  if (const nlohmann::json* list = jsonField(answer, "endpoints"); list && list->is_array()) {
    for (const nlohmann::json& e : *list) out.endpoints.push_back(decodeEndpoint(e));
  }
  if (out.endpoints.empty()) out.failure = noEndpointsText(app.cfg.api);
  return out;
}

std::vector<remoteEndpoint> fetchEndpoints(const App& app, bool all) {
  EndpointList list = listEndpoints(app, all);
  if (list.failure.empty()) return list.endpoints;
  std::fputs(list.failure.c_str(), stdout);
  std::fflush(stdout);
  std::exit(1);
}

Error pinEndpoints(const App& app, const std::vector<std::string>& slugs) {
  nlohmann::json body = {{"endpoints", nlohmann::json::array()}};
  for (const std::string& s : slugs) body["endpoints"].push_back(s);
  nlohmann::json answer = nlohmann::json::object();
  ApiResult r = api(app, "POST", "/api/agent/endpoints/pin", &body, &answer);
  if (r.err) return r.err;
  if (r.status != 200) return Error::msg(failureText(r.status, answer));
  return Error();
}

}  // namespace quarvel
