#pragma once

namespace quarvel {

// The agent's own version: the session request, the dashboard header, the version
// command and every update comparison use this one constant.
inline constexpr const char* agentVersion = QUARVEL_VERSION;

}  // namespace quarvel
