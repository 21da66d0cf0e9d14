#pragma once
// libcurl opens its sockets without close-on-exec; the self-update replaces the process image,
// and no connection may survive into the new one.
#include <curl/curl.h>

namespace quarvel {

// Makes every socket this handle opens close-on-exec.
void openSocketsCloseOnExec(CURL* curl);

}  // namespace quarvel
