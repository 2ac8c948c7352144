// The HTTP file service over one folder: every request must carry the access query, and the
// base URL is what other machines on the tailnet or LAN use to reach it.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "file_server/access_token.h"

#include "file_server/request_handler.h"

namespace file_server {

// Which threads answer connections. Nothing a client sees differs between the two.
enum class Threading {
  // One thread per CPU, each waiting on many connections at once: an idle or dribbling client
  // pins no thread, and no thread is made or ended per request.
  Pool,
  // A thread made for each connection, ended with it, making that connection's file-system
  // calls itself: stop() waits for one stalled in a call.
  PerConnection,
};

// The most connections one client address may hold at once (a browser opens 6, a player a
// few); one over it is closed unanswered. No limit applies per address when the server listens
// on a loopback address: every client is then a proxy on this machine.
inline constexpr unsigned CONNECTIONS_PER_ADDRESS = 64;

// What the defaults fix for a real run and tests replace.
struct ServerOptions {
  std::string tailscale_program = "tailscale";  // looked up through PATH
  std::chrono::milliseconds tailscale_timeout = std::chrono::seconds(2);
  std::string tailscale_interface = "tailscale0";
  // A connection that neither sends nor accepts data for this long is closed: long enough for
  // a player that stops reading while its buffer is full.
  unsigned connection_timeout_seconds = 300;
  // A connection whose request head has not all arrived this long after accept is closed, so
  // a client sending a byte now and then cannot hold it for ever.
  std::chrono::milliseconds head_deadline = std::chrono::seconds(30);
  // Beyond this many open connections new ones are refused, so idle clients cannot pin
  // threads and descriptors without bound.
  unsigned connection_limit = 800;
  // On: a GET with one satisfiable byte range gets that part of the file (206), file answers
  // say "Accept-Ranges: bytes", and an HTTP/1.1 request gets an HTTP/1.1 answer on a
  // connection kept open for the next request (a player seeks without a new connection); the
  // next head must then come within `head_deadline` of the answer's end. Off: Range is ignored,
  // every file goes out whole, and every answer is HTTP/1.0 with the connection closed.
  ByteRanges byte_ranges = ByteRanges::Off;
  // The IPv4 address (dotted form) to listen on; "127.0.0.1" leaves the port to a proxy on
  // the same machine. The base URL is chosen as before, whatever this is.
  std::string bind_address = "0.0.0.0";
  Threading threading = Threading::Pool;
  // On: start() serves even when the root is not there (yet): every file is then a 404 until
  // it is, since each request looks its path up below the root anew.
  bool root_may_be_missing = false;
};

class LocalFileServer {
 public:
  // Touches neither the network nor the disk. `root_dir` is made absolute against the current
  // directory by absolute_folder_path, as the scan makes it (an empty one is the current
  // directory itself); trailing "/" are removed from `public_base_url`, and an empty one counts as none.
  // Without `token`, a fresh one is generated; the access query is "token=" + token.
  // An empty `token` counts as none. Port 0 binds any free port; port() then tells which.
  explicit LocalFileServer(std::string root_dir, int port = 8765,
                           std::optional<std::string> public_base_url = std::nullopt,
                           std::optional<std::string> token = std::nullopt,
                           ServerOptions options = {});
  ~LocalFileServer();
  LocalFileServer(const LocalFileServer&) = delete;
  LocalFileServer& operator=(const LocalFileServer&) = delete;

  // Throws std::runtime_error("LocalFileServer root does not exist: " + root_dir) when the root
  // is not an existing directory (unless `root_may_be_missing`), or std::system_error when the port cannot be bound ("bind
  // {address}:{port}: {reason}"; EINVAL for a bind address that is not dotted IPv4); then
  // nothing is bound and no thread runs. Returns once serving has started in the background.
  // Raises the process's soft limit of open descriptors to its hard limit. Does nothing while
  // already serving.
  void start();

  // Public base URL, else "http://" + first address of the Tailscale command, Tailscale
  // interface and LAN probes + ":" + port; probed once, at the first call, then cached.
  const std::string& base_url();
  // The probes run again and their answer replaces the cached one, for an agent that serves on
  // while the machine's addresses change (Tailscale comes up, DHCP gives a new lease). A public
  // base URL is returned unchanged.
  const std::string& reprobe_base_url();
  const std::string& auth_query() const noexcept { return auth_query_; }
  const std::string& root_dir() const noexcept { return root_dir_; }
  int port() const noexcept { return port_; }

  // base_url() + "/" + the URL-path-encoded path of `abs_path` below the root (no access query).
  std::string path_to_url(const std::string& abs_path);
  // The URL of the file at `rel_path` below the root, as file_url builds it with the access
  // query. `rel_path` is the file's real relative path, never a state document's key.
  std::string stream_url(std::string_view rel_path);

  // Stops serving and releases the socket; connections still open are cut, not waited for
  // (with the pool, a file thread stalled in a call is left to finish it on its own, after a
  // second's grace). Never throws.
  void stop() noexcept;

 private:
  std::string root_dir_;
  int port_;
  std::optional<std::string> public_base_url_;
  std::string auth_query_;
  ServerOptions options_;
  std::optional<std::string> chosen_ip_;
  std::string base_url_;
  struct Serving;  // the listening socket and daemon while started
  std::unique_ptr<Serving> serving_;
};

}  // namespace file_server
