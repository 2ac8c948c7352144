// One pass of the agent: run() holds the pass's steps; each step's work lives in its own file.
#pragma once

#include "agent/http_post.h"
#include "agent/json.h"
#include "agent/library_scan.h"
#include "agent/settings.h"
#include "agent/state_file.h"
#include "agent/submission.h"
#include "agent/token_file.h"

namespace agent {

// One whole pass; returns the exit status. Failures propagate to the caller.
int run(const PostOptions& post = {});

// What the program does: run(), then one line "thin_agent: {description}" on standard error for
// a failure, output flushed. Returns the exit status; the caller ends the process with it.
int run_reporting_failure(const PostOptions& post = {});

}  // namespace agent
