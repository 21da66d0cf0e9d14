#pragma once
// A plain HTTP client for driving the development service in tests.
#include <nlohmann/json.hpp>

#include <map>
#include <string>

namespace devtest {

struct Reply {
  int status = 0;  // 0: no answer
  std::string body;
  std::string contentType;
  nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
  std::string message() const {
    auto j = json();
    return j.is_object() && j.contains("message") && j["message"].is_string() ? j["message"].get<std::string>() : "";
  }
};

using Headers = std::map<std::string, std::string>;

Reply call(int port, const std::string& method, const std::string& path, const std::string& body = "",
           const Headers& headers = {});

// Sends raw bytes to 127.0.0.1:port, half-closes when asked, and returns everything read
// back until the peer closes (5 s limit).
std::string rawExchange(int port, const std::string& bytes, bool halfClose = true);

// Fixture keys with their fingerprints as ssh-keygen -l prints them.
inline constexpr const char* kKeyA = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIEzjZVGt8r/p3rzT1rhczBnq9ddiuRom0BErIDWs/smV";
inline constexpr const char* kFingerprintA = "SHA256:JGV09j55ozk2wXlSAKlSSd2oUvx5GX1+9cUBPVxyNfA";
inline constexpr const char* kKeyB = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAINbfc2Mp6jD6yElgKH9psdD4yZ1osou8i6v1PVukFo/J";
inline constexpr const char* kFingerprintB = "SHA256:9fB1tZfemxkWUbSApmrRPG+mzGDbmPNUbQFYZR1NAQc";
inline constexpr const char* kKeyEcdsa =
    "ecdsa-sha2-nistp256 AAAAE2VjZHNhLXNoYTItbmlzdHAyNTYAAAAIbmlzdHAyNTYAAABBBBcuV4osfkyV6uDHUm/nXo0NY/QJxk/"
    "+qQBs84ustpQvks2Wjg+FNAA2tY1noGwwn7wVHaw//UcI06v81t8+UTU=";
inline constexpr const char* kFingerprintEcdsa = "SHA256:ve8qNsZVsKMAKBHg6Wdw1M7gDwWnX0zGrBwjSFFPgRM";

}  // namespace devtest
