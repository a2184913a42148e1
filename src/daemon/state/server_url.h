// The server address as the user gave it (a WebSocket or HTTP URL, maybe with the
// WebSocket path, a query or a trailing slash) turned into the one base URL that REST
// paths are appended to.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tavix::daemon {

// "wss://h:1/ws?x#y" gives "https://h:1"; ws becomes http and wss https, a path of
// exactly "/ws" goes, any other path stays; query and fragment go, and so do trailing
// slashes. Failures: "invalid TAVIX_SERVER_URL: parse \"...\": <reason>" for text that
// is no URL, "TAVIX_SERVER_URL must use ws, wss, http, or https" for another scheme or
// none.
Result<std::string> NormalizeServerBaseURL(std::string_view raw);

}  // namespace tavix::daemon
