// Keep-serving mode: after the first pass the agent stays up, so that stream URLs keep working,
// and passes come again by themselves when the library changes, a retry or the rescan is due,
// or SIGHUP asks for one. One thread waits for all of it: inotify, signals and a timer.
#pragma once

#include <chrono>
#include <string>

#include "agent/http_post.h"
#include "agent/pass.h"
#include "agent/settings.h"
#include "file_server/local_file_server.h"

namespace agent {

class ServeSignals;

// Runs the first pass and then serves until SIGTERM or SIGINT; returns 0 after the
// "🛑 Stopped serving ({signal})" line. A failed submission, or a failed later pass, prints its
// "❌" line and "⏳ Next attempt in {n} s" and is retried. Other failures of the first pass
// propagate, as in a one-pass run. A library folder that is not there (at the start, or later:
// removed, unmounted, replaced) is waited for while serving goes on; no pass runs meanwhile. `signals` must have been made before any thread started.
int keep_serving(const Settings& settings, file_server::LocalFileServer& server,
                 ServeSignals& signals, const PostOptions& post);

// Tests only: how often a library folder that is gone is looked for (5 s otherwise).
void set_root_check_interval_for_tests(std::chrono::milliseconds interval);

}  // namespace agent
