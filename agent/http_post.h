// The submission's HTTP client: one POST of a JSON body, certificates always verified.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace agent {

// No connection, a failed TLS handshake or certificate check, a time-out, too many redirects.
class HttpPostError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The exchange was abandoned because PostOptions::cancelled asked for it.
class HttpPostCancelled : public HttpPostError {
 public:
  HttpPostCancelled() : HttpPostError("submission cancelled") {}
};

struct PostOptions {
  std::chrono::milliseconds connect_timeout{30'000};
  // Longest stretch in which no byte moves either way. Not a cap on the whole exchange: the
  // service may fetch stream URLs from us before it answers.
  std::chrono::seconds no_progress_timeout{30};
  // Extra trusted certificates (PEM file) in place of the system's; empty = the system's.
  // Verification itself is never switched off.
  std::string ca_file;
  // Asked several times a second while the exchange runs, on the calling thread; true abandons
  // it (HttpPostCancelled). Empty: never.
  std::function<bool()> cancelled;
};

struct HttpAnswer {
  long status = 0;
  std::string final_url;   // after redirects
  std::string body_start;  // the first BODY_START_BYTES bytes of the body
};

// Enough bytes for BODY_TEXT_CODE_POINTS code points whatever they are: a valid one takes at
// most 4 bytes, and an invalid byte becomes one U+FFFD.
constexpr std::size_t BODY_TEXT_CODE_POINTS = 400;
constexpr std::size_t BODY_START_BYTES = 4 * BODY_TEXT_CODE_POINTS;

// A request body made piece by piece while it is sent, so that a large submission is never
// held whole in memory. Its size is known before the first byte goes out (Content-Length).
class BodySource {
 public:
  virtual ~BodySource() = default;
  virtual std::uint64_t size() const = 0;
  // Copies the next bytes, at most `max`, to `out`; returns how many, 0 once all are sent.
  virtual std::size_t read(char* out, std::size_t max) = 0;
  // Starts again from the first byte: a redirect other than 303 sends the body again.
  virtual void rewind() = 0;
};

// POSTs `body` (sent from the caller's buffer, not copied) with Content-Type application/json
// and User-Agent "thin_agent/<version>". Only HTTPS is spoken, for the request and every
// redirect, unless `url` itself is http; up to 5 redirects, of which 301, 302, 307 and 308
// repeat the POST with its body and 303 is followed with a GET; the last answer's status is
// returned. Returns every status, 4xx and 5xx included; throws HttpPostError when no answer
// arrives.
HttpAnswer http_post_json(const std::string& url, std::string_view body,
                          const PostOptions& options = {});
// The same with a body read from `body` as it is sent; an exception thrown by it ends the
// exchange and propagates.
HttpAnswer http_post_json(const std::string& url, BodySource& body,
                          const PostOptions& options = {});

}  // namespace agent
