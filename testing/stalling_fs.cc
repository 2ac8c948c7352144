// A FUSE file system whose calls stall until the test that mounted it says otherwise, standing
// in for a sleeping disk, a NAS that dropped off or a hard NFS mount. Its files are those of
// testing/stalling_fs_layout.h; every file is read-only.
//
//   stalling_fs MOUNTPOINT
//
// Runs as a process of its own, so that FUSE's threads stay out of the test's sanitizers. Talks
// over its standard input and output (one socket, from testing/stalling_mount.h):
//   out "ready"                        mounted; anything before it explains a failed mount
//   out "held {call} {path}"           a call ({call}: open, read, getattr) begins to stall
//   out "freed {call} {path}"          it returns
//   in  "hold"                         opens and reads stall again, as they do from the start
//   in  "hold-getattr"                 the stream's getattr stalls once it has been read up
//                                      to STREAM_STALL_AT (counted from this command on)
//   in  "release"                      every stalled call returns, and none stalls until told
//   out "done {command}"               a command has taken effect: every call that begins
//                                      from now on sees it
// At the end of its input it releases everything, unmounts and exits; so it does when the
// test's process dies, whose threads may be waiting on this file system's answers and so keep
// that input open.
#include <fuse.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "testing/stalling_fs_layout.h"

namespace {

using namespace testing_support::stalling_fs;

// A FUSE worker is held for each stalled call, and the file system must keep answering the
// server's other calls meanwhile: more than any test holds at once.
constexpr unsigned MAX_THREADS = 64;

struct File {
  std::uint64_t size;
  enum class Stall { None, Open, Read, Getattr } stall;
  std::uint64_t stall_offset;  // Read: the first byte whose read stalls
};

std::optional<File> find_file(std::string_view path) {
  if (path.empty() || path.front() != '/') return std::nullopt;
  const std::string_view name = path.substr(1);
  for (int i = 0; i < OPEN_STALLS; ++i)
    if (name == open_stall_name(i)) return File{SMALL_SIZE, File::Stall::Open, 0};
  for (int i = 0; i < READ_STALLS; ++i)
    if (name == read_stall_name(i))
      return File{SMALL_SIZE, File::Stall::Read, read_stall_offset(i)};
  if (name == STREAM_NAME) return File{STREAM_SIZE, File::Stall::Getattr, 0};
  return std::nullopt;
}

std::mutex state_mutex;
std::condition_variable released;
bool holding = true;           // opens and reads stall; guarded by state_mutex
bool holding_getattr = false;  // guarded by state_mutex
std::uint64_t stream_read_to = 0;  // guarded by state_mutex: the end of the stream's furthest read
unsigned long releases = 0;    // guarded by state_mutex: a stall ends when this moves on

void say(const std::string& line) {
  const std::string out = line + "\n";
  // A test that has gone away reads nothing more; its end of input ends this process.
  [[maybe_unused]] const ssize_t n = ::write(STDOUT_FILENO, out.data(), out.size());
}

// Waits, when `armed` says so, until the next release.
void stall(bool armed, const char* call, const char* path, std::unique_lock<std::mutex>& lock) {
  if (!armed) return;
  say(std::string("held ") + call + " " + path);
  const unsigned long seen = releases;
  released.wait(lock, [&] { return releases != seen; });
  say(std::string("freed ") + call + " " + path);
}

void release_all() {
  const std::lock_guard lock(state_mutex);
  holding = false;
  holding_getattr = false;
  ++releases;
  released.notify_all();
}

void* on_init(fuse_conn_info*, fuse_config* config) {
  // Every status and lookup goes to this process, so that a stall begun takes effect at once.
  config->entry_timeout = 0;
  config->attr_timeout = 0;
  config->negative_timeout = 0;
  return nullptr;
}

int on_getattr(const char* path, struct stat* st, fuse_file_info*) {
  std::memset(st, 0, sizeof *st);
  st->st_mtim.tv_sec = MODIFIED;
  st->st_ctim.tv_sec = MODIFIED;
  st->st_atim.tv_sec = MODIFIED;
  if (std::strcmp(path, "/") == 0) {
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
    return 0;
  }
  const std::optional<File> file = find_file(path);
  if (!file) return -ENOENT;
  if (file->stall == File::Stall::Getattr) {
    std::unique_lock lock(state_mutex);
    stall(holding_getattr && stream_read_to >= STREAM_STALL_AT, "getattr", path, lock);
  }
  st->st_mode = S_IFREG | 0444;
  st->st_nlink = 1;
  st->st_size = static_cast<off_t>(file->size);
  return 0;
}

int on_readdir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info*,
               fuse_readdir_flags) {
  if (std::strcmp(path, "/") != 0) return -ENOTDIR;
  fill(buf, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  fill(buf, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  for (int i = 0; i < OPEN_STALLS; ++i)
    fill(buf, open_stall_name(i).c_str(), nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  for (int i = 0; i < READ_STALLS; ++i)
    fill(buf, read_stall_name(i).c_str(), nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  fill(buf, std::string(STREAM_NAME).c_str(), nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  return 0;
}

int on_open(const char* path, fuse_file_info* info) {
  const std::optional<File> file = find_file(path);
  if (!file) return -ENOENT;
  if ((info->flags & O_ACCMODE) != O_RDONLY) return -EACCES;
  // Each read of the server becomes one read here, at the offset it asked for: no page cache
  // and no read-ahead stand between them.
  info->direct_io = 1;
  if (file->stall == File::Stall::Open) {
    std::unique_lock lock(state_mutex);
    stall(holding, "open", path, lock);
  }
  return 0;
}

int on_read(const char* path, char* buf, size_t size, off_t offset, fuse_file_info*) {
  const std::optional<File> file = find_file(path);
  if (!file) return -ENOENT;
  const auto at = static_cast<std::uint64_t>(offset);
  if (at >= file->size) return 0;
  const std::size_t length =
      static_cast<std::size_t>(std::min<std::uint64_t>(size, file->size - at));
  if (file->stall == File::Stall::Read && at + length > file->stall_offset) {
    std::unique_lock lock(state_mutex);
    stall(holding, "read", path, lock);
  } else if (file->stall == File::Stall::Getattr) {
    const std::lock_guard lock(state_mutex);
    stream_read_to = std::max<std::uint64_t>(stream_read_to, at + length);
  }
  const std::string name(std::string_view(path).substr(1));
  for (std::size_t i = 0; i < length; ++i) buf[i] = byte_at(name, at + i);
  return static_cast<int>(length);
}

// Reads commands until the test's end of the socket closes or `parent_gone` (a signalfd)
// tells of the test's death, then ends the FUSE loop: one lookup wakes a worker, which sees
// the loop told to exit once it has answered.
void take_commands(fuse* fs, const std::string& mountpoint, int parent_gone) {
  std::string pending;
  char buf[256];
  for (;;) {
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {parent_gone, POLLIN, 0}};
    if (::poll(fds, parent_gone >= 0 ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) break;
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
      const std::string command = pending.substr(0, end);
      pending.erase(0, end + 1);
      if (command == "release") {
        release_all();
      } else if (command == "hold") {
        const std::lock_guard lock(state_mutex);
        holding = true;
      } else if (command == "hold-getattr") {
        const std::lock_guard lock(state_mutex);
        holding_getattr = true;
        stream_read_to = 0;
      }
      say("done " + command);
    }
  }
  release_all();
  fuse_exit(fs);
  struct stat st;
  ::stat((mountpoint + "/.end").c_str(), &st);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: stalling_fs MOUNTPOINT\n");
    return 2;
  }
  // A test that has gone away must not end this process before it has unmounted.
  std::signal(SIGPIPE, SIG_IGN);
  // The death of the thread that started this one (the test's, which outlives the mount) comes
  // as SIGTERM, taken through a signalfd; blocked before any thread starts, so that none of
  // FUSE's takes it.
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  const pid_t parent = ::getppid();
  int parent_gone = -1;
  if (::pthread_sigmask(SIG_BLOCK, &term, nullptr) == 0 &&
      ::prctl(PR_SET_PDEATHSIG, SIGTERM) == 0) {
    parent_gone = ::signalfd(-1, &term, SFD_CLOEXEC);
    if (::getppid() != parent) ::raise(SIGTERM);  // gone before the signal was asked for
  }
  const std::string mountpoint = argv[1];
  fuse_operations ops{};
  ops.init = on_init;
  ops.getattr = on_getattr;
  ops.readdir = on_readdir;
  ops.open = on_open;
  ops.read = on_read;
  char program[] = "stalling_fs";
  char option[] = "-o";
  char options[] = "fsname=stalling_fs,subtype=stalling_fs";
  char* fuse_argv[] = {program, option, options, nullptr};
  fuse_args args = FUSE_ARGS_INIT(3, fuse_argv);
  fuse* fs = fuse_new(&args, &ops, sizeof ops, nullptr);
  if (fs == nullptr) {
    std::fprintf(stderr, "stalling_fs: cannot set up the file system\n");
    return 1;
  }
  if (fuse_mount(fs, mountpoint.c_str()) != 0) {
    std::fprintf(stderr, "stalling_fs: cannot mount on %s\n", mountpoint.c_str());
    fuse_destroy(fs);
    return 1;
  }
  say("ready");
  std::thread commands(take_commands, fs, mountpoint, parent_gone);
  fuse_loop_config* config = fuse_loop_cfg_create();
  fuse_loop_cfg_set_max_threads(config, MAX_THREADS);
  fuse_loop_cfg_set_idle_threads(config, MAX_THREADS);
  const int status = fuse_loop_mt(fs, config);
  fuse_loop_cfg_destroy(config);
  fuse_unmount(fs);
  fuse_destroy(fs);
  // The loop also ends when the mount is taken away from outside; the command thread may
  // still be waiting for input then.
  commands.detach();
  std::fflush(stderr);
  ::_exit(status == 0 ? 0 : 1);
}
