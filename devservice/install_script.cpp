#include "install_script.h"

#include <algorithm>

#include "install_script_template.h"

namespace devservice {
namespace {

constexpr std::string_view kPlaceholder = "__QUARVEL_API__";

// The script quotes the URL with single quotes; anything that could end the quote or the
// line is refused rather than escaped.
bool quotable(const std::string& url) {
  if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0) return false;
  return std::none_of(url.begin(), url.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7f || c == '\'' || c == '\\'; });
}

}  // namespace

std::optional<std::string> installScript(const std::string& apiUrl) {
  if (!quotable(apiUrl)) return std::nullopt;
  std::string script = kInstallScriptTemplate;
  size_t at = script.find(kPlaceholder);
  if (at == std::string::npos) return std::nullopt;
  script.replace(at, kPlaceholder.size(), apiUrl);
  return script;
}

}  // namespace devservice
