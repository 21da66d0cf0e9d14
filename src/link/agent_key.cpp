#include "link/agent_key.h"

#include "config/config.h"
#include "state/app.h"

namespace quarvel {

std::string keyPath(const Config& cfg) { return cfg.dir + "/id_ed25519"; }
KeyResult ensureKey(const Config&) { return {nullptr, Error::msg("agent key not built yet")}; }
std::string fingerprintOf(const SshKey&) { return ""; }
std::string deviceName() { return "unnamed device"; }
RegisterResult registerKey(const App&) { return {"", Error::msg("agent key not built yet")}; }
void ensureKeyRegistered(App&) {}

}  // namespace quarvel
