// The stalling file system (testing/stalling_fs.cc) mounted for one test: a child process the
// test tells when calls stall and when they return, and that tells the test which calls it
// holds. Whatever happens to the test, the fixture releases every call before it unmounts, so
// that no thread of the test or of a server under test is left waiting on the mount.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "testing/stalling_fs_layout.h"

extern char** environ;

namespace testing_support {

class StallingMount {
 public:
  enum class Call { Open, Read, Getattr };

  // Mounts on `mountpoint` (an empty directory) by running `program`; waits for the mount at
  // most `within`. failure() tells why it did not happen. The program takes the end of the
  // thread that makes this for the test's death, and unmounts: make it on one that outlives it.
  StallingMount(const std::string& program, std::filesystem::path mountpoint,
                std::chrono::milliseconds within = std::chrono::seconds(10))
      : mountpoint_(std::move(mountpoint)) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
      failure_ = std::string("socketpair: ") + std::strerror(errno);
      return;
    }
    socket_ = ends[0];
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
      posix_spawn_file_actions_adddup2(&actions, ends[1], fd);
    const std::string where = mountpoint_.string();
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(where.c_str()), nullptr};
    const int spawned = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(ends[1]);
    if (spawned != 0) {
      pid_ = -1;
      failure_ = "cannot run " + program + ": " + std::strerror(spawned);
      return;
    }
    reader_ = std::thread([this] { read_reports(); });
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, within, [&] { return ready_ || ended_; })) {
      failure_ = "no mount within " + std::to_string(within.count()) + " ms: " + output_;
    } else if (!ready_) {
      failure_ = output_.empty() ? std::string("stalling_fs ended before mounting") : output_;
      while (!failure_.empty() && failure_.back() == '\n') failure_.pop_back();
    }
  }

  ~StallingMount() { unmount(); }
  StallingMount(const StallingMount&) = delete;
  StallingMount& operator=(const StallingMount&) = delete;

  // Empty once mounted; otherwise why the mount failed.
  const std::string& failure() const { return failure_; }
  const std::filesystem::path& mountpoint() const { return mountpoint_; }

  // Each of these returns once the program has taken the command in, so that a call the test
  // starts next is sure to see it; false when the program did not say so in time.
  // Opens and reads stall again, as they do from the mount on.
  bool hold() { return command_taken("hold"); }
  // The stream's getattr stalls once it has been read up to STREAM_STALL_AT from now on.
  bool hold_getattr() { return command_taken("hold-getattr"); }
  // Every held call returns, and none stalls until hold() or hold_getattr().
  bool release() { return command_taken("release"); }

  // How many files have a call of `call` held at this moment.
  int held(Call call) const {
    const std::lock_guard lock(mutex_);
    return static_cast<int>(held_[static_cast<int>(call)].size());
  }
  // True once at least `count` files have a call of `call` held at once; false when `deadline`
  // passes first.
  bool wait_held(Call call, int count, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    return changed_.wait_until(lock, deadline, [&] {
      return static_cast<int>(held_[static_cast<int>(call)].size()) >= count;
    });
  }
  // True once no call is held; false when `deadline` passes first.
  bool wait_none_held(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    return changed_.wait_until(lock, deadline, [&] {
      return held_[0].empty() && held_[1].empty() && held_[2].empty();
    });
  }

  // Releases everything, lets the program unmount and end, and makes sure of both: a program
  // that does not end in time is killed, which aborts its FUSE connection and so fails every
  // call still waiting on it, and a mount left behind is detached.
  void unmount() noexcept {
    if (pid_ > 0) {
      command("release");
      ::shutdown(socket_, SHUT_WR);  // the end of its input
      if (!reaped(std::chrono::seconds(10))) {
        ::kill(pid_, SIGKILL);
        reaped(std::chrono::seconds(10));
      }
      pid_ = -1;
    }
    if (still_mounted() && ::umount2(mountpoint_.c_str(), MNT_DETACH) != 0) run_fusermount();
    if (socket_ >= 0) ::shutdown(socket_, SHUT_RDWR);
    if (reader_.joinable()) reader_.join();
    if (socket_ >= 0) ::close(socket_);
    socket_ = -1;
  }

 private:
  void command(std::string_view text) noexcept {
    if (socket_ < 0 || pid_ <= 0) return;
    std::string line(text);
    line += '\n';
    [[maybe_unused]] const ssize_t n = ::send(socket_, line.data(), line.size(), MSG_NOSIGNAL);
  }

  // Sends `text` and waits for its "done": the program reads commands on a thread of its own,
  // and a call that reached it first would otherwise not see the command.
  bool command_taken(std::string_view text) noexcept {
    std::unique_lock lock(mutex_);
    const unsigned long expected = ++sent_;
    lock.unlock();
    command(text);
    lock.lock();
    return changed_.wait_for(lock, std::chrono::seconds(10),
                             [&] { return done_ >= expected || ended_; }) &&
           done_ >= expected;
  }

  void read_reports() {
    std::string pending;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(socket_, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      pending.append(buf, static_cast<std::size_t>(n));
      for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
        report(pending.substr(0, end));
        pending.erase(0, end + 1);
      }
    }
    const std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.notify_all();
  }

  void report(const std::string& line) {
    const std::lock_guard lock(mutex_);
    if (!ready_) {
      if (line == "ready") {
        ready_ = true;
      } else {
        output_ += line + "\n";
      }
    } else if (line.starts_with("done ")) {
      ++done_;
    } else {
      // "held {call} {path}" and "freed {call} {path}".
      static constexpr std::string_view CALLS[] = {"open ", "read ", "getattr "};
      const bool held = line.starts_with("held ");
      const std::size_t at = held ? 5 : line.starts_with("freed ") ? 6 : line.size();
      for (std::size_t c = 0; c < 3; ++c) {
        if (at == line.size() || line.compare(at, CALLS[c].size(), CALLS[c]) != 0) continue;
        const std::string path = line.substr(at + CALLS[c].size());
        if (held) {
          ++held_[c][path];
        } else if (const auto it = held_[c].find(path); it != held_[c].end() && --it->second == 0) {
          held_[c].erase(it);
        }
      }
    }
    changed_.notify_all();
  }

  bool reaped(std::chrono::milliseconds within) noexcept {
    const auto deadline = std::chrono::steady_clock::now() + within;
    for (;;) {
      int status = 0;
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_ || (r < 0 && errno == ECHILD)) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // A FUSE mount whose program is gone fails every look at it; one in place is another device.
  bool still_mounted() const noexcept {
    struct stat here, parent;
    if (::stat(mountpoint_.parent_path().c_str(), &parent) != 0) return false;
    return ::stat(mountpoint_.c_str(), &here) != 0 || here.st_dev != parent.st_dev;
  }

  // Without the right to unmount, fusermount3 unmounts what its user mounted.
  void run_fusermount() noexcept {
    const std::string where = mountpoint_.string();
    char program[] = "fusermount3";
    char flags[] = "-uz";
    char* argv[] = {program, flags, const_cast<char*>(where.c_str()), nullptr};
    pid_t pid;
    if (::posix_spawnp(&pid, program, nullptr, nullptr, argv, environ) == 0) {
      int status;
      ::waitpid(pid, &status, 0);
    }
  }

  std::filesystem::path mountpoint_;
  pid_t pid_ = -1;
  int socket_ = -1;
  std::thread reader_;
  std::string failure_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool ready_ = false;  // guarded by mutex_, as are the five below
  bool ended_ = false;
  std::string output_;  // what the program said before it mounted
  std::map<std::string, int> held_[3];  // by Call: the files with calls held, and how many
  unsigned long sent_ = 0;  // commands sent through command_taken()
  unsigned long done_ = 0;  // commands the program said it took
};

}  // namespace testing_support
