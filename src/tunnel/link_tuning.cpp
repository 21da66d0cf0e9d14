/*
 * Builds the link tuning once from the QUARVEL_TUNE_* environment variables, laid over the
 * struct's defaults. get() caches the result in a function-local static, so later changes to the
 * environment are not seen.
 */
#include "tunnel/link_tuning.h"

#include <cstdlib>

namespace quarvel {

namespace {

void fromEnv(const char* name, size_t& out) {
  const char* v = std::getenv(name);
  // An unset or empty variable keeps the default. strtoull turns text without leading digits into
  // 0.
  if (v && *v) out = size_t(std::strtoull(v, nullptr, 10));
}

void fromEnv(const char* name, std::string& out) {
  const char* v = std::getenv(name);
  // Unlike the numbers, a variable that is set but empty replaces the default, which leaves the
  // system's congestion control.
  if (v) out = v;
}

LinkTuning load() {
  LinkTuning t;
  fromEnv("QUARVEL_TUNE_TARGET", t.queueTarget);
  fromEnv("QUARVEL_TUNE_QUANTUM", t.quantum);
  fromEnv("QUARVEL_TUNE_LOWAT", t.notsentLowat);
  fromEnv("QUARVEL_TUNE_CC", t.congestion);
  fromEnv("QUARVEL_TUNE_WINDOW", t.channelWindow);
  fromEnv("QUARVEL_TUNE_WINSTEP", t.windowStep);
  fromEnv("QUARVEL_TUNE_WINSTART", t.windowStart);
  fromEnv("QUARVEL_TUNE_NEWFIRST", t.newFirst);
  fromEnv("QUARVEL_TUNE_OUTQ", t.outqCap);
  fromEnv("QUARVEL_TUNE_QDELAY_US", t.queueDelayUs);
  fromEnv("QUARVEL_TUNE_STARTUP_PCT", t.startupGainPct);
  fromEnv("QUARVEL_TUNE_CYCLE", t.probeCycle);
  // The gate needs a wake-up when the socket drains: without TCP_NOTSENT_LOWAT the socket
  // reports room whenever its buffer has any.
  if (t.queueTarget > 0 && t.notsentLowat == 0) t.notsentLowat = t.queueTarget;
  return t;
}

}  // namespace

const LinkTuning& LinkTuning::get() {
  // Initialised once, on the first call, with C++11's thread-safe static initialisation.
  static const LinkTuning t = load();
  return t;
}

}  // namespace quarvel
