#pragma once
// Account calls: who the token belongs to, the reserved endpoints and this device's pins.
#include <string>
#include <vector>

#include "state/error.h"

namespace quarvel {

struct ApiTarget;

struct remoteEndpoint {
  std::string Slug;
  std::string LocalHost;
  int LocalPort = 0;
  bool Pinned = false;
  std::string PinnedTo;
};
// The endpoint's local host; "localhost" when the service gives none.
std::string localHostOf(const remoteEndpoint& e);

// Whom the authtoken belongs to.
struct Account {
  std::string username;
  std::string email;
};
Result<Account> whoAmI(const ApiTarget& target);

// Every reserved endpoint (with all = true, also those pinned elsewhere), in the service's
// order.
Result<std::vector<remoteEndpoint>> listEndpoints(const ApiTarget& target, bool all);
// Pins the slugs to this device; an empty list is sent as [].
Error pinEndpoints(const ApiTarget& target, const std::vector<std::string>& slugs);

}  // namespace quarvel
