#pragma once
// The release download client: plain GETs of its own, separate from the control-API client,
// without the authtoken or key headers.
#include <functional>
#include <string>
#include <string_view>

#include "state/error.h"

namespace quarvel {

// Bounds one request as a whole: connecting, redirects, the answer and its whole body.
inline constexpr long kDownloadTimeoutMs = 120'000;

// Receives a body piece by piece; an error stops the transfer and becomes the result.
using ByteSink = std::function<Error(std::string_view)>;

// GETs url into sink. No answer: the client's own error. A status other than 200:
// "HTTP <status> for <url>", with the body left unread. Otherwise the copy's error, if any.
Error downloadTo(const std::string& url, const ByteSink& sink, long timeoutMs = kDownloadTimeoutMs);

}  // namespace quarvel
