/*
 * Turns the command line into Args. parseArgs walks the arguments left to right, handles the words
 * select and http <port> itself, and passes each --name=value option to applyOption. The loop
 * stops as soon as the outcome leaves Run, so settings are filled only up to the argument that
 * ended it.
 */
#include "cmd/args.h"

#include "state/text.h"

namespace quarvel {
namespace {

bool hostHeaderChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
}

// Applies one "--name=value" argument; false when the argument is not understood.
bool applyOption(const std::string& arg, ParsedArgs& out) {
  Args& a = out.args;
  if (arg.starts_with("--url=")) {
    URLArg u = parseURLArg(std::string_view(arg).substr(6));
    if (!u.ok) return false;
    a.localHost = u.host;
    a.port = u.port;
    a.mode = "single";
  } else if (arg.starts_with("--host-header=")) {
    std::string value = arg.substr(14);
    if (!validHostHeader(value)) {
      out.outcome = ParsedArgs::Outcome::BadHostHeader;
      out.rejected = value;
      // Returning true counts the argument as understood; the BadHostHeader outcome then ends the
      // loop in parseArgs.
      return true;
    }
    a.hostHeader = value;
  } else if (arg.starts_with("--host=")) {
    a.localHost = arg.substr(7);
  } else if (arg.starts_with("--endpoint=")) {
    a.endpoint = arg.substr(11);
  } else {
    return false;
  }
  return true;
}

}  // namespace

bool parsePort(std::string_view text, int& port) {
  long long v = 0;
  if (!parseInt64(text, v) || v < 1 || v > 65535) return false;
  port = int(v);
  return true;
}

URLArg parseURLArg(std::string_view text) {
  if (size_t scheme = text.find("://"); scheme != std::string_view::npos) text.remove_prefix(scheme + 3);
  if (size_t slash = text.find('/'); slash != std::string_view::npos) text = text.substr(0, slash);
  URLArg out;
  out.port = 80;
  // rfind takes the last colon, so "localhost:" fails the port check and makes the whole URL
  // invalid; with no colon the port stays 80.
  if (size_t colon = text.rfind(':'); colon != std::string_view::npos) {
    if (!parsePort(text.substr(colon + 1), out.port)) return URLArg{};
    text = text.substr(0, colon);
  }
  if (text.empty()) return URLArg{};
  out.host = std::string(text);
  out.ok = true;
  return out;
}

bool validHostHeader(std::string_view text) {
  if (text == "rewrite") return true;
  if (size_t colon = text.rfind(':'); colon != std::string_view::npos) {
    int port;
    if (!parsePort(text.substr(colon + 1), port)) return false;
    text = text.substr(0, colon);
  }
  if (text.empty()) return false;
  for (char c : text) {
    if (!hostHeaderChar(c)) return false;
  }
  return true;
}

ParsedArgs parseArgs(const std::vector<std::string>& argv) {
  ParsedArgs out;
  for (size_t i = 0; i < argv.size() && out.outcome == ParsedArgs::Outcome::Run; ++i) {
    const std::string& arg = argv[i];
    if (arg == "select") {
      out.args.select = true;
    } else if (arg == "http") {
      // A missing or invalid port after http gives Usage; otherwise, e.g. http 3000, the port
      // argument is consumed by advancing i.
      if (i + 1 < argv.size() && parsePort(argv[i + 1], out.args.port)) {
        out.args.mode = "single";
        ++i;
      } else {
        out.outcome = ParsedArgs::Outcome::Usage;
      }
    } else if (!applyOption(arg, out)) {
      out.outcome = ParsedArgs::Outcome::Usage;
    }
  }
  return out;
}

}  // namespace quarvel
