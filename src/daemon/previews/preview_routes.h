// The preview routes of the daemon's control server: start, list, stream, status,
// stop, restart, gc and logs below /preview/, each a thin layer over PreviewManager.
// They sit behind the control server's own checks (the Host header, and the control
// secret on every POST); a start also needs a JSON body sent as "application/json"
// and, when it carries an Origin, one of the allowed origins, so that no web page can
// make the daemon run a command.
//
// Threads: each request runs on its control-server connection's thread; the routes
// keep nothing between requests. A stream keeps its last fingerprint for its own life
// and waits between cycles on the daemon's clock, without any lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/duration.h"
#include "base/error.h"
#include "daemon/control/control_server.h"
#include "daemon/previews/preview_manager.h"

namespace tavix::daemon {

struct PreviewRoutesDeps {
  std::shared_ptr<PreviewManager> manager;  // none: every route but OPTIONS answers 503
  std::shared_ptr<Clock> clock;             // the stream's ticks; empty: the system clock
};

// Mounts the eight routes on `server` (before it serves); `server` must outlive them.
void mountPreviewRoutes(ControlServer& server, PreviewRoutesDeps deps);

// The previews of one workspace and/or issue (empty: any), in the list's order.
std::vector<Preview> filterPreviews(const std::vector<Preview>& all, const std::string& workspaceID,
                                    const std::string& issueID);
// `tail` lines of about 512 bytes, at most 2,000 lines; 102,400 bytes when missing,
// unparsable or not positive.
std::int64_t parsePreviewTail(std::string_view raw);
// 1 s when empty, else the milliseconds held to 500 ms..10 s; "invalid interval_ms".
Result<Duration> parsePreviewStreamInterval(std::string_view raw);
// The list as compact JSON with every last_health_at zeroed: a health probe alone
// changes nothing.
std::string previewSnapshotFingerprint(const std::vector<Preview>& list);

}  // namespace tavix::daemon
