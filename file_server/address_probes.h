// The three ways of finding the address other machines use to reach this one, tried in this
// order by the server's base URL. None of them prints anything or throws.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace file_server {

// Address from running `program` (found through PATH, no shell) with "ip" "-4": the first
// output line starting with "100.", blanks around it removed. nullopt when the program is
// missing, exits non-zero or by a signal, prints text that is not UTF-8, prints no such line,
// or has not finished (output closed and exited) within `timeout`; then its whole process
// group is killed and reaped. Its standard error is discarded.
std::optional<std::string> tailscale_ip(const std::string& program = "tailscale",
                                        std::chrono::milliseconds timeout =
                                            std::chrono::seconds(2)) noexcept;

// The parsing step of tailscale_ip, on its whole standard output.
std::optional<std::string> parse_tailscale_output(std::string_view output);

// IPv4 address of the network interface `name` (SIOCGIFADDR), or nullopt when
// "/sys/class/net/<name>" does not exist or the request fails. No "100." check.
std::optional<std::string> tailscale_iface_ip(const std::string& name = "tailscale0") noexcept;

// Local address of the interface the system would route to 8.8.8.8 through (a datagram
// socket is connected, nothing is sent), or "127.0.0.1" when that fails.
std::string lan_ip_fallback() noexcept;

}  // namespace file_server
