/*
 * Runs http_post_json over real loopback connections and checks both what it returns and what
 * reached the other end. One server sends raw HTTP bytes chosen by the test and records the
 * requests it reads; the other speaks TLS through libmicrohttpd. Both answer on threads of their
 * own while the test thread blocks in the call, and both stop in their destructors, so whatever a
 * handler refers to has to be declared before its server. The system picks the ports, so URLs are
 * built once a server is up. The last test needs no network.
 */
#include "agent/http_post.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <microhttpd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <functional>
#include <mutex>
#include <thread>

#include "base/unique_fd.h"
#include "base/utf8.h"
#include "testing/temp_dir.h"

namespace agent {
namespace {

using base::UniqueFd;
using testing::HasSubstr;

struct Request {
  std::string method;
  std::string target;
  std::string headers;  // raw header lines
  std::string body;
};

// `extra_headers` must bring its own CRLF after each line, since the blank line that ends the
// headers follows it directly. "Connection: close" matches serve(), which reads one request per
// connection.
std::string response(int status, const std::string& body, const std::string& extra_headers = "") {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n" + extra_headers + "\r\n" + body;
}

// A one-connection-at-a-time HTTP server on 127.0.0.1 that records each request and answers
// with the handler's raw bytes; an empty answer holds the connection open without a byte.
class RawHttpServer {
 public:
  using Handler = std::function<std::string(const Request&)>;

  // Binds to port 0 so that the system picks a free port, which getsockname then reads back. The
  // socket is listening before the thread starts, so a client may connect at once and waits in the
  // backlog until serve() accepts it.
  explicit RawHttpServer(Handler handler) : handler_(std::move(handler)) {
    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listener_.get(), 8) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("test server cannot listen");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~RawHttpServer() {
    // wait_readable() sees the flag after one 50 ms poll at most, which lets join() return even
    // when a client is still connected.
    stop_ = true;
    thread_.join();
  }

  std::string url(const std::string& path = "/submit") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::vector<Request> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  // Waits in short slices so that stop_ is noticed; false means the server is stopping. A hang-up
  // also counts as readable, and the recv that follows then reports it.
  bool wait_readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    while (!stop_) {
      if (::poll(&p, 1, 50) > 0) return true;
    }
    return false;
  }

  void serve() {
    while (wait_readable(listener_.get())) {
      UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn) continue;
      Request request;
      if (!read_request(conn.get(), request)) continue;
      {
        // Recorded before the answer goes out, so a client that has its answer finds the request
        // in requests().
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
      }
      const std::string answer = handler_(request);
      if (answer.empty()) {
        char byte;
        // Reads and drops bytes until the client hangs up or the server stops; closing here
        // instead would give the client an error at once rather than a stall.
        while (wait_readable(conn.get()) && ::recv(conn.get(), &byte, 1, 0) > 0) {}
        continue;
      }
      for (std::size_t sent = 0; sent < answer.size();) {
        // A client may close before it has taken everything; MSG_NOSIGNAL turns that into an error
        // return instead of a SIGPIPE that would end the test process.
        const ssize_t n = ::send(conn.get(), answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
    }
  }

  bool read_request(int fd, Request& request) {
    std::string data;
    char buffer[65536];
    std::size_t header_end = std::string::npos;
    std::size_t content_length = 0;
    // The second condition is reached only once header_end is known. With the headers ending at
    // 100 and a length of 8, reading goes on until 112 bytes are in: 100, the 4 of the blank line,
    // and the body.
    while (header_end == std::string::npos || data.size() < header_end + 4 + content_length) {
      if (!wait_readable(fd)) return false;
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return false;
      data.append(buffer, static_cast<std::size_t>(n));
      // Searches from the start each time, so a terminator split between two recv calls is still
      // found.
      if (header_end == std::string::npos && (header_end = data.find("\r\n\r\n")) != std::string::npos) {
        // Keeps the CRLF of the last header line, and the request line in front, so that each
        // header stands between two CRLFs and tests can match it as a whole line.
        request.headers = data.substr(0, header_end + 2);
        const auto cl = request.headers.find("Content-Length: ");
        // 16 is the length of "Content-Length: ", and stoul stops at the CR. A request without the
        // header, such as the GET after a 303, keeps length 0.
        if (cl != std::string::npos) content_length = std::stoul(request.headers.substr(cl + 16));
      }
    }
    // For "POST /submit HTTP/1.1" the spaces are at 4 and 12, so the target is the 7 characters
    // from 5.
    const auto space1 = data.find(' '), space2 = data.find(' ', space1 + 1);
    request.method = data.substr(0, space1);
    request.target = data.substr(space1 + 1, space2 - space1 - 1);
    request.body = data.substr(header_end + 4, content_length);
    return true;
  }

  // Runs on the server's thread, outside the mutex.
  Handler handler_;
  UniqueFd listener_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  // Guards requests_, which the server thread appends to and the test thread copies.
  std::mutex mutex_;
  std::vector<Request> requests_;
  std::thread thread_;
};

std::string all_byte_values(std::size_t size) {
  std::string s(size, '\0');
  // 7 shares no factor with 256, so every full run of 256 bytes holds each value once, NUL and
  // invalid UTF-8 included.
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>(i * 7 % 256);
  return s;
}

TEST(HttpPost, SendsTheWholeBodyAsJsonAndReturnsStatusAndBody) {
  RawHttpServer server([](const Request&) { return response(201, "{\"ok\": true}"); });
  const std::string body = all_byte_values(3 << 20);  // large enough to need many writes
  const HttpAnswer answer = http_post_json(server.url(), body);
  EXPECT_EQ(answer.status, 201);
  EXPECT_EQ(answer.body_start, "{\"ok\": true}");
  EXPECT_EQ(answer.final_url, server.url());
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/submit");
  // Compared inside EXPECT_TRUE so that a mismatch does not print two 3 MB strings.
  EXPECT_TRUE(requests[0].body == body) << "body changed on the way";
  EXPECT_THAT(requests[0].headers, HasSubstr("\r\nContent-Type: application/json\r\n"));
  EXPECT_THAT(requests[0].headers, HasSubstr("\r\nUser-Agent: thin_agent/" TA_VERSION "\r\n"));
  EXPECT_THAT(requests[0].headers, testing::Not(HasSubstr("Expect:")));
}

TEST(HttpPost, ErrorStatusesAreAnswersNotExceptions) {
  for (const int status : {400, 404, 500, 503}) {
    RawHttpServer server([&](const Request&) { return response(status, "nope"); });
    const HttpAnswer answer = http_post_json(server.url(), "{}");
    EXPECT_EQ(answer.status, status);
    EXPECT_EQ(answer.body_start, "nope");
  }
}

// The write callback reports all bytes as taken even after it stops storing them; a smaller count
// would make curl fail the transfer instead of returning 200.
TEST(HttpPost, KeepsOnlyTheStartOfAHugeBody) {
  const std::string huge = all_byte_values(16 << 20);
  RawHttpServer server([&](const Request&) { return response(200, huge); });
  const HttpAnswer answer = http_post_json(server.url(), "{}");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body_start, huge.substr(0, BODY_START_BYTES));
}

// Answers /hop/N with a redirect of `status` to /hop/N-1, and /hop/0 with 200.
std::string redirect_chain(const Request& r, int status, const std::string& self) {
  // Skips the 5 characters of "/hop/": "/hop/2" gives 2 and redirects to "/hop/1". The last hop
  // echoes method and body, so the client's answer shows what survived the redirects.
  const int n = std::stoi(r.target.substr(5));
  if (n == 0) return response(200, r.method + " " + r.body);
  return response(status, "", "Location: " + self + "/hop/" + std::to_string(n - 1) + "\r\n");
}

// A moved service must get the POST with its body again; only a 303 ("taken, see there")
// turns it into a GET.
TEST(HttpPost, RedirectsRepeatThePostWithItsBodyExceptFor303) {
  struct Case {
    int status;
    std::string final_answer;
  };
  for (const Case& c : {Case{307, "POST {\"a\": 1}"}, Case{308, "POST {\"a\": 1}"},
                        Case{303, "GET "}, Case{301, "POST {\"a\": 1}"},
                        Case{302, "POST {\"a\": 1}"}}) {
    // Declared before the server, whose handler refers to it, and filled in once the port is
    // known; no request is made before that.
    std::string self;
    RawHttpServer server([&](const Request& r) { return redirect_chain(r, c.status, self); });
    self = server.url("");
    const HttpAnswer answer = http_post_json(server.url("/hop/2"), "{\"a\": 1}");
    EXPECT_EQ(answer.status, 200) << c.status;
    EXPECT_EQ(answer.body_start, c.final_answer) << c.status;
    EXPECT_EQ(answer.final_url, server.url("/hop/0"));
  }
}

// Starting at /hop/N takes N redirects to reach the 200, so 5 just fits the limit and 6 exceeds it
// by one.
TEST(HttpPost, FollowsFiveRedirectsButNotSix) {
  std::string self;
  RawHttpServer server([&](const Request& r) { return redirect_chain(r, 307, self); });
  self = server.url("");
  EXPECT_EQ(http_post_json(server.url("/hop/5"), "{}").status, 200);
  EXPECT_THROW(http_post_json(server.url("/hop/6"), "{}"), HttpPostError);
}

TEST(HttpPost, RedirectToAnotherProtocolIsRefused) {
  for (const std::string target : {"file:///etc/passwd", "ftp://127.0.0.1:9/x", "gopher://127.0.0.1:9/"}) {
    RawHttpServer server([&](const Request&) { return response(307, "", "Location: " + target + "\r\n"); });
    EXPECT_THROW(http_post_json(server.url(), "{}"), HttpPostError) << target;
    // The one recorded request shows that the POST got through and the error came after the
    // redirect was answered.
    EXPECT_EQ(server.requests().size(), 1u);
  }
}

TEST(HttpPost, HttpsUrlNeverSpeaksPlainHttp) {
  // A plain HTTP server behind an https URL: the TLS handshake fails, nothing is sent in clear.
  RawHttpServer server([](const Request&) { return response(200, "in clear"); });
  const std::string url = "https://127.0.0.1:" + server.url().substr(17);
  PostOptions options;
  options.connect_timeout = std::chrono::seconds(1);  // the handshake gets no answer
  EXPECT_THROW(http_post_json(url, "{\"secret\": 1}", options), HttpPostError);
  // The server records a request only after a complete set of HTTP headers, which a TLS greeting
  // does not supply.
  EXPECT_TRUE(server.requests().empty());
}

// An HTTPS server on 127.0.0.1 (libmicrohttpd over GnuTLS) answering each POST by its path:
// "/ok" with 200, anything else with a 307 to `redirect_to`.
class TlsServer {
 public:
  TlsServer(const std::string& cert, const std::string& key, std::string redirect_to)
      : redirect_to_(std::move(redirect_to)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The address option overrides the port argument; its own port is 0 as well, so the system
    // chooses and the daemon is asked for the result.
    daemon_ = MHD_start_daemon(MHD_USE_TLS | MHD_USE_INTERNAL_POLLING_THREAD, 0, nullptr, nullptr,
                               &TlsServer::answer, this, MHD_OPTION_SOCK_ADDR, &addr,
                               MHD_OPTION_HTTPS_MEM_CERT, cert.c_str(), MHD_OPTION_HTTPS_MEM_KEY,
                               key.c_str(), MHD_OPTION_END);
    if (daemon_ == nullptr) throw std::runtime_error("test TLS server cannot start");
    port_ = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT)->port;
  }
  ~TlsServer() { MHD_stop_daemon(daemon_); }
  std::string url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  // libmicrohttpd calls this several times per request: first with the headers, then with pieces
  // of the body, and last with an upload size of 0, when the answer may be queued. `state` starts
  // null for each request, and any non-null value marks the first call as done.
  static MHD_Result answer(void* cls, MHD_Connection* c, const char* url, const char*, const char*,
                           const char*, std::size_t* upload_size, void** state) {
    if (*state == nullptr) {
      *state = cls;  // first call: headers only
      return MHD_YES;
    }
    // Setting the size to 0 tells the library that the piece has been consumed.
    if (*upload_size > 0) {
      *upload_size = 0;
      return MHD_YES;
    }
    const bool ok = std::string(url) == "/ok";
    static char body[] = "tls ok";
    // PERSISTENT means the library neither copies nor frees the buffer, hence the static array. 6
    // is the length of "tls ok".
    MHD_Response* r = MHD_create_response_from_buffer(ok ? 6 : 0, body, MHD_RESPMEM_PERSISTENT);
    if (!ok) MHD_add_response_header(r, "Location", static_cast<TlsServer*>(cls)->redirect_to_.c_str());
    const MHD_Result queued = MHD_queue_response(c, ok ? 200 : 307, r);
    // Drops this function's reference; the queued response holds its own until it is sent.
    MHD_destroy_response(r);
    return queued;
  }

  std::string redirect_to_;
  MHD_Daemon* daemon_ = nullptr;
  int port_ = 0;
};

std::string slurp(const std::filesystem::path& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

TEST(HttpPost, HttpsTrustsOnlyVerifiedCertificatesAndNeverRedirectsToPlainHttp) {
  const testing_support::TempDir temp("http_post_test");
  const std::filesystem::path& dir = temp.path();
  const std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
  // The subjectAltName entry matters because the URL names an IP address, and host verification
  // has to match it even when the certificate itself is trusted.
  const std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 "
                              "-addext subjectAltName=IP:127.0.0.1 -keyout " + key + " -out " + cert +
                              " >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) {
    GTEST_SKIP() << "the openssl command cannot make a test certificate here";
  }
  RawHttpServer plain([](const Request&) { return response(200, "in clear"); });
  TlsServer server(slurp(cert), slurp(key), plain.url("/landed"));

  try {
    http_post_json(server.url("/ok"), "{}");
    ADD_FAILURE() << "a self-signed certificate was trusted";
  } catch (const HttpPostError& e) {
    // Checks the reason, so that a mere connection failure does not pass for a rejected
    // certificate.
    EXPECT_THAT(e.what(), HasSubstr("certificate"));
  }
  PostOptions trusting;
  // The certificate is self-signed, so it serves as its own trust anchor.
  trusting.ca_file = cert;
  const HttpAnswer answer = http_post_json(server.url("/ok"), "{}", trusting);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body_start, "tls ok");
  EXPECT_THROW(http_post_json(server.url("/down"), "{\"secret\": 1}", trusting), HttpPostError);
  // The plain server is up and would have recorded the request, so an empty list means the
  // redirect was not followed.
  EXPECT_TRUE(plain.requests().empty()) << "followed a redirect from HTTPS to plain HTTP";
}

TEST(HttpPost, ConnectionRefusedIsAnError) {
  int port;
  {
    // Lives just long enough to obtain a port; once the block ends, nothing listens there.
    RawHttpServer closed([](const Request&) { return std::string(); });
    port = std::stoi(closed.url("").substr(17));
  }
  try {
    http_post_json("http://127.0.0.1:" + std::to_string(port) + "/submit", "{}");
    FAIL() << "no error";
  } catch (const HttpPostError& e) {
    // The address comes from curl's error buffer; the generic text for the error code would not
    // name it.
    EXPECT_THAT(e.what(), HasSubstr("127.0.0.1"));
  }
}

TEST(HttpPost, AServerThatStallsEndsTheExchangeAfterTheNoProgressTime) {
  RawHttpServer server([](const Request&) { return std::string(); });
  PostOptions options;
  options.no_progress_timeout = std::chrono::seconds(1);
  EXPECT_THROW(http_post_json(server.url(), "{}", options), HttpPostError);
}

TEST(Utf8Prefix, BodyStartHoldsEnoughBytesForTheLongestPrefix) {
  const std::string four_byte = "\xF0\x9F\x8E\xB5";
  std::string body;
  // One code point more than the limit: 401 × 4 = 1604 bytes, cut to 1600, which is exactly 400
  // whole code points.
  for (int i = 0; i < 401; ++i) body += four_byte;
  const std::string kept = body.substr(0, BODY_START_BYTES);
  EXPECT_EQ(base::utf8_prefix(kept, BODY_TEXT_CODE_POINTS),
            base::utf8_prefix(body, BODY_TEXT_CODE_POINTS));
}

}  // namespace
}  // namespace agent
