#pragma once
#include <string>
#include <vector>

namespace quarvel {

// `quarvel config add-authtoken <token>`: saves the token, checks it, registers the agent
// key and shows how to start. Gets the arguments after "config". Returns when done; ends the
// process itself (status 1) on a usage error or when the file cannot be written.
void cmdConfig(const std::vector<std::string>& args);

}  // namespace quarvel
