#pragma once
#include <string>
#include <vector>

namespace quarvel {

// `quarvel config add-authtoken <token>`: saves the token, checks it, registers the agent
// key and shows how to start. Gets the arguments after "config"; gives the exit status: 0 when
// done, 1 on a usage error or when the file cannot be written.
int cmdConfig(const std::vector<std::string>& args);

}  // namespace quarvel
