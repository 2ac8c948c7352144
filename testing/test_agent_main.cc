// The agent as its tests run it when they need a knob the real program does not offer: a short
// no-progress time-out, or a crash at one step of the save. It is a program of its own so that
// such a run starts as a fresh process, never as a fork of a test that has threads.
//   test_agent [--no-progress-timeout-s N] [--kill-at-save-step before-write|after-write|after-rename]
//              [--pause-at-save-step STEP] [--watch-limit N] [--mount-table PATH]
//              [--truncate-state-at indexing|indexed|saving] [--rewrite-state-at POINT]
//              [--root-check-ms N] [--tag-read-pause-ms N]
// The last two act as another program writing to the state file in place at that point of the
// pass's reads of it: cutting it to nothing, or writing it again at the same size with every
// 1600000000 in it made 1700000000.
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "agent/file_io.h"
#include "agent/scan/state_index.h"
#include "agent/scan/tag_readers.h"
#include "agent/serve/keep_serving.h"
#include "agent/serve/library_watch.h"
#include "agent/serve/mount_table.h"
#include "agent/thin_agent.h"

namespace {

void write_state_in_place(bool truncate) {
  const char* home = std::getenv("HOME");
  const std::string path = std::string(home != nullptr ? home : ".") + "/.orvane_agent_state.json";
  if (truncate) {
    if (::truncate(path.c_str(), 0) != 0) std::abort();
    return;
  }
  const std::optional<std::string> text = agent::read_file_if_exists(path);
  if (!text) std::abort();
  std::string changed = *text;
  for (std::size_t at = 0; (at = changed.find("1600000000", at)) != std::string::npos; at += 10) {
    changed[at + 1] = '7';
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0 || ::pwrite(fd, changed.data(), changed.size(), 0) !=
                    static_cast<ssize_t>(changed.size())) {
    std::abort();
  }
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  agent::PostOptions post;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view option = argv[i];
    const std::string value = argv[i + 1];
    if (option == "--no-progress-timeout-s") {
      post.no_progress_timeout = std::chrono::seconds(std::stoi(value));
    } else if (option == "--kill-at-save-step" || option == "--pause-at-save-step") {
      agent::SaveStep step;
      if (value == "before-write") step = agent::SaveStep::BeforeWrite;
      else if (value == "after-write") step = agent::SaveStep::AfterWrite;
      else if (value == "after-rename") step = agent::SaveStep::AfterRename;
      else return 2;
      const bool kill = option == "--kill-at-save-step";
      // A pause long enough for a test to send signals while the save is under way.
      agent::set_save_step_hook([step, kill](agent::SaveStep at) {
        if (at != step) return;
        if (kill) ::raise(SIGKILL);
        std::this_thread::sleep_for(std::chrono::seconds(3));
      });
    } else if (option == "--truncate-state-at" || option == "--rewrite-state-at") {
      agent::StateRead point;
      if (value == "indexing") point = agent::StateRead::Indexing;
      else if (value == "indexed") point = agent::StateRead::Indexed;
      else if (value == "saving") point = agent::StateRead::Saving;
      else return 2;
      const bool truncate = option == "--truncate-state-at";
      agent::set_state_read_hook_for_tests([point, truncate](agent::StateRead at) {
        if (at == point) write_state_in_place(truncate);
      });
    } else if (option == "--mount-table") {
      agent::set_mount_table_for_tests(value);
    } else if (option == "--root-check-ms") {
      agent::set_root_check_interval_for_tests(std::chrono::milliseconds(std::stoi(value)));
    } else if (option == "--tag-read-pause-ms") {
      agent::set_tag_read_pause_for_tests(std::chrono::milliseconds(std::stoi(value)));
    } else if (option == "--watch-limit") {
      agent::set_watch_limit_for_tests(static_cast<std::size_t>(std::stoul(value)));
    } else {
      std::fprintf(stderr, "test_agent: unknown option %s\n", argv[i]);
      return 2;
    }
  }
  std::_Exit(agent::run_reporting_failure(post));
}
