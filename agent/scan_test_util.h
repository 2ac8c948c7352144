// Test support shared by the tag reader's and the scan's tests.
#pragma once

#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace agent {

// Runs `check` in a forked child that has dropped root for the user nobody (or as it is, when
// not root), so a permission failure is real; the child's exit status carries the verdict.
inline void run_unprivileged(const std::function<bool()>& check) {
  const passwd* nobody = ::getpwnam("nobody");
  if (::geteuid() == 0 && nobody == nullptr) GTEST_SKIP() << "running as root and no user nobody";
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::geteuid() == 0 && (::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0)) {
      ::_exit(3);
    }
    ::_exit(check() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: check failed, 3: could not drop privileges";
}

// An ID3v2.4 tag holding the given text frames (id, UTF-8 value), e.g. {{"TIT2", "Title"}}:
// what a tag editor leaves in a file it has written a tag into, byte for byte.
inline std::string id3v2_tag(std::initializer_list<std::pair<const char*, std::string>> frames) {
  const auto syncsafe = [](std::size_t n) {
    return std::string{static_cast<char>((n >> 21) & 0x7f), static_cast<char>((n >> 14) & 0x7f),
                       static_cast<char>((n >> 7) & 0x7f), static_cast<char>(n & 0x7f)};
  };
  std::string body;
  for (const auto& [id, value] : frames) {
    body += id + syncsafe(value.size() + 1) + std::string(2, '\0') + '\x03' + value;
  }
  return "ID3" + std::string{'\x04', '\0', '\0'} + syncsafe(body.size()) + body;
}

}  // namespace agent
