// The agent's run: settings, token, the file server, then one pass or, with AGENT_KEEP_SERVING,
// the serving loop. Each step's work lives in its own file (a pass's in agent/pass.h).
#pragma once

#include "agent/http_post.h"

namespace agent {

// One whole pass, or with AGENT_KEEP_SERVING the first pass and everything after it until a
// stop; returns the exit status. `resync` (--resync): one pass that reads every file again and
// submits the whole library, also with AGENT_KEEP_SERVING. Failures propagate to the caller.
int run(const PostOptions& post = {}, bool resync = false);

// What the program does: run(), then one line "thin_agent: {description}" on standard error for
// a failure, output flushed. Returns the exit status; the caller ends the process with it.
int run_reporting_failure(const PostOptions& post = {}, bool resync = false);

}  // namespace agent
