// What the kernel lists of this process's network namespace's TCP sockets, for tests that
// must see which address a server listens on, and that its socket is gone after it stops.
#pragma once

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace testing_support {

// The local address of the listening IPv4 socket on `port` as /proc/self/net/tcp lists it
// (eight hex digits: "0100007F" is 127.0.0.1, "00000000" any address), or "" when there is none.
inline std::string listening_address(int port) {
  std::ifstream in("/proc/self/net/tcp");
  std::string line;
  char suffix[16];
  std::snprintf(suffix, sizeof suffix, ":%04X", port);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (state == "0A" && local.ends_with(suffix)) return local.substr(0, 8);
  }
  return "";
}

}  // namespace testing_support
