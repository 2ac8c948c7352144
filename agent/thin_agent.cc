#include "agent/thin_agent.h"

#include <malloc.h>
#include <signal.h>

#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "agent/env_file.h"
#include "agent/pass.h"
#include "agent/serve/keep_serving.h"
#include "agent/state_file.h"
#include "agent/serve/serve_signals.h"
#include "agent/serve/service_notify.h"
#include "agent/settings.h"
#include "agent/token_file.h"
#include "base/cpus.h"
#include "base/output.h"
#include "file_server/local_file_server.h"

namespace agent {

int run(const PostOptions& post, bool resync) {
  // Large buffers (the state file's text, the records' array) straight from the system and
  // back to it when freed. Left to itself, glibc raises this threshold after the first large
  // free, and the state text's doubling buffers then stay resident: 47 MB more at the save of
  // a 100,000-track first run.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  load_env_file(".env");                                                    // 1
  const Settings s = read_settings();  // once, after .env, and passed down from here
  // Before the first thread starts, so that every thread inherits the blocked signals.
  std::optional<ServeSignals> signals;
  if (!s.keep_serving || resync) {
    // SIGUSR1 asks a serving agent for a resync; a single pass has nothing to do with it, and
    // must not end by its default action.
    ::signal(SIGUSR1, SIG_IGN);
  } else {
    signals.emplace();
    // A process that lives on between passes keeps a few hundred KB in every malloc arena it
    // ever made, and glibc makes up to eight per CPU as the walk's and the tag readers' threads
    // come and go: 4 MB of the idle RSS at 100,000 tracks. One per CPU is as many as can be
    // busy at once.
    mallopt(M_ARENA_MAX, static_cast<int>(base::usable_cpus()));
  }
  base::out_line("🎵 Serving & scanning: " + s.library_path);                    // 2
  std::string token = load_or_create_token(s.token_file);
  claim_home(s.token_file);  // before anything is served, read or written
  // Never destroyed: the process ends with the server still serving, so the service can fetch
  // until the very end, and no stop() waits for a transfer in progress.
  file_server::ServerOptions server_options;
  server_options.byte_ranges =
      s.byte_ranges ? file_server::ByteRanges::On : file_server::ByteRanges::Off;
  server_options.bind_address = s.bind_address;
  // A serving agent waits for a library folder that is not there yet (a disk mounted late);
  // a single pass has nothing to wait for.
  server_options.root_may_be_missing = signals.has_value();
  auto& server = *new file_server::LocalFileServer(s.library_path, s.agent_port, s.public_base_url,
                                                   std::move(token), std::move(server_options));
  server.start();                                                           // 3
  const std::string base_url = server.base_url();
  base::out_line("🔌 Local file server base_url: " + base_url);                   // 4
  if (signals) {
    return keep_serving(s, server, *signals, post);
  }
  service_notify::status(service_notify::one_pass_status(s.library_path));
  PassOptions options;
  options.post = post;
  options.base_url_file = s.base_url_file;
  options.remembered_base_url = read_remembered_base_url(s.base_url_file);
  options.resync = resync;
  pass(s, base_url, server.auth_query(), options);                          // 5 to 11
  return 0;
}

int run_reporting_failure(const PostOptions& post, bool resync) {
  int status = 1;
  try {
    status = run(post, resync);
  } catch (const std::exception& e) {
    base::err_line(e.what());
  }
  std::fflush(stdout);
  std::fflush(stderr);
  return status;
}

}  // namespace agent
