#include "api/endpoints.h"

#include <cstdlib>

#include "state/app.h"

namespace quarvel {

WhoAmI whoAmI(const App&) { return {"", "", Error::msg("not built yet")}; }
std::vector<remoteEndpoint> fetchEndpoints(const App&, bool) { std::exit(1); }
Error pinEndpoints(const App&, const std::vector<std::string>&) { return Error::msg("not built yet"); }

}  // namespace quarvel
