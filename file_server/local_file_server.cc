// The only file that includes libmicrohttpd: it carries requests to RequestHandler and its
// answers back, every answer HTTP/1.0 with the connection closed unless byte ranges are served
// (then an HTTP/1.1 request's connection stays open for the next). With the pool, the pool's
// threads only move bytes between sockets and memory: a request is parked (suspended) while a
// file thread makes its answer, and again whenever its body waits for a block from the file,
// so that a stalled file system holds up only the requests that touch it.
#include "file_server/local_file_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "file_server/access_token.h"
#include "file_server/change_watch.h"
#include "file_server/address_probes.h"
#include "file_server/file_body.h"
#include "file_server/file_threads.h"
#include "file_server/folder_path.h"
#include "file_server/head_deadline.h"
#include "file_server/local_disks.h"
#include "file_server/request_handler.h"
#include "base/cpus.h"
#include "base/unique_fd.h"
#include "file_server/url_path.h"

namespace file_server {
namespace {

// MHD's default handler prints and aborts, and returning from one is never safe: end the
// process with the failure status and one line, without touching anything that may be broken.
void on_panic(void*, const char* file, unsigned int line, const char* reason) {
  char buf[512];
  const int n = std::snprintf(buf, sizeof buf, "file server: fatal error in libmicrohttpd (%s:%u): %s\n",
                              file ? file : "?", line, reason ? reason : "no reason given");
  if (n > 0) {
    const auto len = static_cast<std::size_t>(n) < sizeof buf ? static_cast<std::size_t>(n)
                                                               : sizeof buf - 1;
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, buf, len);
  }
  ::_exit(1);
}

// Paths and query values stay exactly as sent: the default decoder turns "%2F" into "/" and
// stops at "%00", and the handler decodes the path itself.
// A connection or pool thread's stack. The default (8 MiB) is larger than glibc's cache of
// freed stacks holds more than a few of, so every connection thread paid an mmap and an munmap
// with its TLB shootdown on every CPU: half of the server's CPU time for small files. A request
// needs a few KiB; the rest is margin.
constexpr size_t CONNECTION_STACK_BYTES = 256 * 1024;

size_t keep_escaped(void*, MHD_Connection*, char* s) { return std::strlen(s); }

// Connections suspended while a file thread works for them. Each is resumed once: by the file
// thread when its work is done, or by stop(), after which none is suspended again (MHD must not
// be stopped with a connection suspended, and a file thread may outlast the server).
class Parking {
 public:
  // Suspends `connection`; false when the server is stopping. Called only from MHD's callbacks
  // for that connection.
  bool park(MHD_Connection* connection) noexcept {
    const std::lock_guard lock(mutex_);
    if (stopping_) return false;
    try {
      parked_.insert(connection);
    } catch (const std::bad_alloc&) {
      return false;
    }
    MHD_suspend_connection(connection);
    return true;
  }
  // Resumes `connection` if it is still parked; nothing once the server stops.
  void unpark(MHD_Connection* connection) noexcept {
    const std::lock_guard lock(mutex_);
    if (parked_.erase(connection) != 0) MHD_resume_connection(connection);
  }
  void stop() noexcept {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
    for (MHD_Connection* connection : parked_) MHD_resume_connection(connection);
    parked_.clear();
  }

 private:
  std::mutex mutex_;
  bool stopping_ = false;                       // guarded by mutex_
  std::unordered_set<MHD_Connection*> parked_;  // guarded by mutex_
};

// What answers are made with: the handler, the watch over open file answers, and with the
// pool the file threads and parked connections. Owned jointly with every file thread's job,
// since one may still be in a call when the server stops.
struct FileWork {
  // On: an HTTP/1.1 request gets an HTTP/1.1 answer and its connection stays open for the
  // next, as players seeking in a file expect. Off: every answer HTTP/1.0, then closed.
  bool persistent = false;
  std::shared_ptr<const RequestHandler> handler;
  std::shared_ptr<ChangeWatch> watch;
  std::shared_ptr<FileThreads> threads;  // none: every call on the connection's own thread
  std::shared_ptr<Parking> parking;      // with threads only
  // With threads only: the disks whose cached files a connection's thread opens and reads
  // itself, as file threads find them.
  std::shared_ptr<LocalDisks> disks;
};

// What the connection callbacks share: what answers are made with, the count of open
// connections when the limit is kept here rather than by MHD, and the count of each client
// address's connections.
struct Callbacks {
  Callbacks(RequestHandler h, std::chrono::milliseconds head_limit)
      : work(std::make_shared<FileWork>(
            FileWork{false, std::make_shared<const RequestHandler>(std::move(h)),
                     std::make_shared<ChangeWatch>(), nullptr, nullptr, nullptr})),
        head_deadline(head_limit) {}
  std::shared_ptr<FileWork> work;
  HeadDeadline head_deadline;
  unsigned connection_limit = 0;  // 0: MHD keeps it
  std::atomic<unsigned> open_connections{0};
  unsigned per_address_limit = 0;  // 0: none
  std::mutex addresses_mutex;
  std::unordered_map<std::uint32_t, unsigned> per_address;  // guarded by addresses_mutex
};

// A request as a file thread needs it: its own copies of what MHD's connection holds.
struct OwnedRequest {
  std::string method;
  std::string target;
  std::optional<std::string> if_modified_since;
  bool has_if_none_match = false;
  std::optional<std::string> range;
  std::optional<std::string> if_range;

  Request view() const {
    Request request;
    request.method = method;
    request.target = target;
    if (if_modified_since) request.if_modified_since = *if_modified_since;
    request.has_if_none_match = has_if_none_match;
    if (range) request.range = *range;
    if (if_range) request.if_range = *if_range;
    return request;
  }
};

// One request's answer, made on a file thread while its connection is parked.
struct Pending {
  OwnedRequest request;
  std::mutex mutex;
  bool done = false;              // guarded by mutex
  std::optional<Answer> answer;   // guarded by mutex; none when done: out of memory
  std::shared_ptr<FileBody> body;  // guarded by mutex
};

// Each connection carries one request (HTTP/1.0). Its raw target lives in the connection's
// context, which MHD hands back on close even when the request was never complete.
struct ConnectionContext {
  std::string target;
  bool refused = false;  // over a connection limit: closed without an answer
  std::optional<std::uint32_t> address;  // the client's, while counted
  // Where a file thread makes each request's answer (with the pool): made with the connection,
  // so that answering a request allocates nothing shared that could fail.
  std::shared_ptr<Pending> pending;
  bool waiting = false;    // a file thread is making the answer of the request now on it
  bool head_seen = false;  // of the request now on it, while answers wait for its end
};

// One over a limit is shut down at once, which ends it at the first look of its thread,
// before any request of it is read; the client sees it closed without a byte, as with MHD's
// own limit.
void refuse(MHD_Connection* connection, ConnectionContext* context) {
  if (context) context->refused = true;
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
  if (info) ::shutdown(info->connect_fd, SHUT_RDWR);
}

// A pool divides MHD's limit among its threads, and a thread that is full refuses connections
// while the others have room; so the pool counts connections itself, across its threads.
void refuse_over_limit(Callbacks& callbacks, MHD_Connection* connection,
                       ConnectionContext* context) {
  if (callbacks.open_connections.fetch_add(1, std::memory_order_relaxed) >=
      callbacks.connection_limit)
    refuse(connection, context);
}

// One client address may hold only so many of the connections, so that a single peer
// cannot take every slot from everyone else.
void refuse_over_address_limit(Callbacks& callbacks, MHD_Connection* connection,
                               ConnectionContext& context) {
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  if (!info || !info->client_addr || info->client_addr->sa_family != AF_INET) return;
  const std::uint32_t address =
      reinterpret_cast<const sockaddr_in*>(info->client_addr)->sin_addr.s_addr;
  unsigned count;
  try {
    const std::lock_guard lock(callbacks.addresses_mutex);
    count = ++callbacks.per_address[address];
  } catch (const std::bad_alloc&) {
    refuse(connection, &context);
    return;
  }
  context.address = address;
  if (count > callbacks.per_address_limit) refuse(connection, &context);
}

void forget_address(Callbacks& callbacks, std::uint32_t address) noexcept {
  const std::lock_guard lock(callbacks.addresses_mutex);
  const auto it = callbacks.per_address.find(address);
  if (it != callbacks.per_address.end() && --it->second == 0) callbacks.per_address.erase(it);
}

// From now, the connection's next request head must arrive within the deadline.
void start_head_deadline(Callbacks& callbacks, MHD_Connection* connection,
                         ConnectionContext& context) {
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
  try {
    if (info) callbacks.head_deadline.start(&context, info->connect_fd);
  } catch (const std::bad_alloc&) {
    refuse(connection, &context);
  }
}

void on_connection(void* cls, MHD_Connection* connection, void** socket_context,
                   MHD_ConnectionNotificationCode code) {
  auto& callbacks = *static_cast<Callbacks*>(cls);
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    auto* context = new (std::nothrow) ConnectionContext;
    *socket_context = context;
    if (callbacks.connection_limit != 0) refuse_over_limit(callbacks, connection, context);
    if (callbacks.per_address_limit != 0 && context && !context->refused)
      refuse_over_address_limit(callbacks, connection, *context);
    if (context && !context->refused && callbacks.work->threads) {
      try {
        context->pending = std::make_shared<Pending>();
      } catch (const std::bad_alloc&) {
        refuse(connection, context);
      }
    }
    if (context && !context->refused) start_head_deadline(callbacks, connection, *context);
    return;
  }
  // The socket is closed after this returns, so no shutdown can reach a reused descriptor.
  callbacks.head_deadline.met(*socket_context);
  if (callbacks.connection_limit != 0)
    callbacks.open_connections.fetch_sub(1, std::memory_order_relaxed);
  auto* context = static_cast<ConnectionContext*>(*socket_context);
  if (context && context->address) forget_address(callbacks, *context->address);
  delete context;
  *socket_context = nullptr;
}

// An answer is complete: on a connection that stays open, the next request's head must come
// within the deadline too, counted from now, so an idle kept-alive connection is closed then.
// One that closes meets its deadline in on_connection.
void on_completed(void* cls, MHD_Connection* connection, void** request_context,
                  MHD_RequestTerminationCode code) {
  auto& callbacks = *static_cast<Callbacks*>(cls);
  auto* context = static_cast<ConnectionContext*>(*request_context);
  if (!context || context->refused || code != MHD_REQUEST_TERMINATED_COMPLETED_OK ||
      !callbacks.work->persistent)
    return;
  context->waiting = false;
  context->head_seen = false;
  start_head_deadline(callbacks, connection, *context);
}

// Sees the request target before MHD splits and decodes it; the result becomes the request's
// context for on_request.
void* remember_target(void*, const char* uri, MHD_Connection* connection) {
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  auto* context = info ? static_cast<ConnectionContext*>(info->socket_context) : nullptr;
  if (context) context->target.assign(uri);
  return context;
}

// File threads that wait for work from the start, so that a few requests at once never wait
// for a thread to be made.
constexpr unsigned FILE_THREADS_WAITING = 4;
// Connections' threads in the pool. Each is woken with all the others for every new connection,
// and a thread more costs more than it serves past a few: on 15 CPUs, 64 KiB answers each on a
// new connection took 480 us of CPU apiece with 15 threads, 165 with 8, 72 with 4 and 51 with 2
// (and 2 gave 34,000 of them a second, 4 only 26,000); while 8 connections kept open got
// 74,500, 62,500 and 53,000 answers a second with 15, 4 and 2. So a
// pool whose every answer closes its connection (byte ranges off) has 2 threads, and one whose
// players keep theirs open, 4.
constexpr unsigned MAX_POOL_THREADS_CLOSING = 2;
constexpr unsigned MAX_POOL_THREADS_KEPT_OPEN = 4;

// The buffer MHD sends a file body from.
constexpr size_t MHD_BLOCK_BYTES = 64 * 1024;

// How long stop() waits for file threads still at work.
constexpr std::chrono::milliseconds STOP_WAIT{1000};

ssize_t no_content(void*, uint64_t, char*, size_t) { return MHD_CONTENT_READER_END_OF_STREAM; }

// A file body as its response holds it: the body, and how to park its connection while the
// body waits for the file.
struct BodySlot {
  std::shared_ptr<FileBody> body;
  std::shared_ptr<Parking> parking;  // none: the body reads on the connection's own thread
  MHD_Connection* connection;
};

ssize_t read_file_body(void* cls, uint64_t pos, char* buf, size_t max) {
  auto& slot = *static_cast<BodySlot*>(cls);
  const ssize_t n = slot.body->copy(pos, buf, max, [&slot] {
    return slot.parking && slot.parking->park(slot.connection);
  });
  if (n == FileBody::END) return MHD_CONTENT_READER_END_OF_STREAM;
  if (n == FileBody::FAILED) return MHD_CONTENT_READER_END_WITH_ERROR;
  return n;
}

void free_file_body(void* cls) {
  auto* slot = static_cast<BodySlot*>(cls);
  slot->body->abandon();
  delete slot;
}

// How much of a listing page one read makes for the connection.
constexpr size_t LISTING_BLOCK_BYTES = 64 * 1024;

ssize_t read_listing_body(void* cls, uint64_t pos, char* buf, size_t max) {
  auto& body = *static_cast<ListingBody*>(cls);
  const std::size_t n = body.read(pos, buf, max);
  if (n > 0) return static_cast<ssize_t>(n);
  return pos >= body.size() ? MHD_CONTENT_READER_END_OF_STREAM
                            : MHD_CONTENT_READER_END_WITH_ERROR;
}

void free_listing_body(void* cls) { delete static_cast<ListingBody*>(cls); }

enum class Version { Http10, Persistent };

MHD_Response* to_mhd_response(Answer& answer, const std::shared_ptr<FileBody>& body,
                              const FileWork& work, MHD_Connection* connection,
                              Version version) {
  MHD_Response* response = nullptr;
  if (answer.status == 304) {
    // Of unknown size, so that no "Content-Length: 0" goes out: a length on a 304 must be that
    // of the full answer, and a cache would otherwise take its stored file for empty.
    response = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 1, &no_content, nullptr,
                                                 nullptr);
  } else if (const char* whole = body ? body->whole() : nullptr) {
    // Read and checked already: sent as it is, without a reader or a buffer of MHD's.
    auto slot = std::make_unique<BodySlot>(BodySlot{body, work.parking, connection});
    response = MHD_create_response_from_buffer_with_free_callback_cls(
        body->size(), const_cast<char*>(whole), &free_file_body, slot.get());
    if (response) slot.release();  // freed with the response
  } else if (body) {
    auto slot = std::make_unique<BodySlot>(BodySlot{body, work.parking, connection});
    response = MHD_create_response_from_callback(body->size(), MHD_BLOCK_BYTES,
                                                 &read_file_body, slot.get(), &free_file_body);
    if (response) slot.release();  // freed with the response
  } else if (answer.listing) {
    response = MHD_create_response_from_callback(answer.listing->size(), LISTING_BLOCK_BYTES,
                                                 &read_listing_body, answer.listing.get(),
                                                 &free_listing_body);
    if (response) answer.listing.release();  // freed with the response
  } else {
    response = MHD_create_response_from_buffer(answer.body.size(), answer.body.data(),
                                               MHD_RESPMEM_MUST_COPY);
  }
  if (!response) return nullptr;
  if (version == Version::Http10) {
    MHD_set_response_options(
        response,
        static_cast<MHD_ResponseFlags>(MHD_RF_HTTP_1_0_COMPATIBLE_STRICT | MHD_RF_HTTP_1_0_SERVER),
        MHD_RO_END);
  } else if (answer.status == 304) {
    // MHD sends a 304 either with "Content-Length: 0" (a length on a 304 must be that of the
    // full answer) or with a chunked body (whose last chunk the client would read as the next
    // answer's head): it goes out in HTTP/1.1 without a body, and the connection is closed.
    MHD_set_response_options(response, MHD_RF_HTTP_1_0_COMPATIBLE_STRICT, MHD_RO_END);
  }
  for (const auto& [name, value] : answer.headers) {
    if (MHD_add_response_header(response, name.c_str(), value.c_str()) != MHD_YES) {
      MHD_destroy_response(response);
      return nullptr;
    }
  }
  return response;
}

OwnedRequest read_request(MHD_Connection* connection, const char* method,
                          const ConnectionContext& context) {
  OwnedRequest request;
  request.method = method;
  request.target = context.target;
  const auto header = [connection](const char* name) -> std::optional<std::string> {
    const char* value = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
    if (!value) return std::nullopt;
    return std::string(value);
  };
  request.if_modified_since = header(MHD_HTTP_HEADER_IF_MODIFIED_SINCE);
  request.has_if_none_match = header(MHD_HTTP_HEADER_IF_NONE_MATCH).has_value();
  request.range = header(MHD_HTTP_HEADER_RANGE);
  request.if_range = header(MHD_HTTP_HEADER_IF_RANGE);
  return request;
}

MHD_Result queue_answer(MHD_Connection* connection, const char* http_version, Answer& answer,
                        const std::shared_ptr<FileBody>& body, const FileWork& work) {
  // MHD keeps an HTTP/1.1 connection open unless the client asked it closed; an HTTP/1.0
  // client gets HTTP/1.0 and a close even when it asks to keep the connection.
  const Version version =
      work.persistent && std::strcmp(http_version, MHD_HTTP_VERSION_1_1) == 0
          ? Version::Persistent
          : Version::Http10;
  MHD_Response* response = to_mhd_response(answer, body, work, connection, version);
  if (!response) return MHD_NO;
  const MHD_Result queued =
      MHD_queue_response(connection, static_cast<unsigned int>(answer.status), response);
  MHD_destroy_response(response);
  return queued;
}

// The file thread's part: the answer, and the first block of a file body, so that the head
// and the first bytes go out together when the connection is resumed.
void make_answer(Pending& pending, const FileWork& work, MHD_Connection* connection) noexcept {
  std::optional<Answer> answer;
  std::shared_ptr<FileBody> body;
  try {
    answer = work.handler->handle(pending.request.view());
    if (answer->file) {
      const bool read_cached = work.disks->look(answer->file.get());
      body = FileBody::make(*answer, work.watch, work.threads,
                            [parking = work.parking, connection] { parking->unpark(connection); },
                            read_cached);
      if (pending.request.method != "HEAD") body->read_first_block();
    }
  } catch (const std::bad_alloc&) {
    answer.reset();
    body.reset();
  }
  {
    const std::lock_guard lock(pending.mutex);
    pending.answer = std::move(answer);
    pending.body = std::move(body);
    pending.done = true;
  }
  work.parking->unpark(connection);
}

// With file threads: the first call parks the connection and hands the request to one; the
// call after the connection is resumed queues the answer it made.
MHD_Result answer_on_file_thread(const std::shared_ptr<FileWork>& work,
                                 MHD_Connection* connection, const char* method,
                                 const char* version, ConnectionContext& context) {
  Pending& pending = *context.pending;
  if (context.waiting) {
    context.waiting = false;
    std::optional<Answer> answer;
    std::shared_ptr<FileBody> body;
    {
      const std::lock_guard lock(pending.mutex);
      // Not done: resumed by a stopping server.
      if (!pending.done) return MHD_NO;
      answer = std::move(pending.answer);
      body = std::move(pending.body);
    }
    if (!answer) return MHD_NO;
    return queue_answer(connection, version, *answer, body, *work);
  }
  OwnedRequest request = read_request(connection, method, context);
  // Most requests are for files already in the kernel's caches: those are answered on this
  // thread, and only the rest wait for a file thread.
  if (std::optional<Answer> answer = work->handler->handle_cached(request.view(), *work->disks)) {
    std::shared_ptr<FileBody> body;
    if (answer->file) {
      body = FileBody::make(
          *answer, work->watch, work->threads,
          [parking = work->parking, connection] { parking->unpark(connection); }, true);
      if (request.method != "HEAD") body->read_first_block_cached();
    }
    return queue_answer(connection, version, *answer, body, *work);
  }
  {
    const std::lock_guard lock(pending.mutex);
    pending.request = std::move(request);
    pending.done = false;
  }
  if (!work->parking->park(connection)) return MHD_NO;
  try {
    work->threads->run([pending = context.pending, work, connection] {
      make_answer(*pending, *work, connection);
    });
  } catch (...) {
    work->parking->unpark(connection);
    return MHD_NO;
  }
  context.waiting = true;
  return MHD_YES;
}

MHD_Result on_request(void* cls, MHD_Connection* connection, const char*, const char* method,
                      const char* version, const char*, size_t* upload_size,
                      void** request_context) {
  auto* callbacks = static_cast<Callbacks*>(cls);
  auto* context = static_cast<ConnectionContext*>(*request_context);
  // Out of memory when the connection started, or over the limit: drop it.
  if (!context || context->refused) return MHD_NO;
  callbacks->head_deadline.met(context);
  // MHD closes a connection whose answer was queued before the whole request had arrived, so
  // one meant to stay open is answered at the call that comes once it has (a body, which
  // GET and HEAD never need, is read and dropped). Anything else is answered at once, and
  // its connection closed, as every answer's is without persistent connections.
  if (callbacks->work->persistent &&
      (std::strcmp(method, "GET") == 0 || std::strcmp(method, "HEAD") == 0)) {
    if (!context->head_seen) {
      context->head_seen = true;
      return MHD_YES;
    }
    if (*upload_size != 0) {
      *upload_size = 0;
      return MHD_YES;
    }
  }
  try {
    const std::shared_ptr<FileWork>& work = callbacks->work;
    if (work->threads)
      return answer_on_file_thread(work, connection, method, version, *context);
    const OwnedRequest request = read_request(connection, method, *context);
    Answer answer = work->handler->handle(request.view());
    std::shared_ptr<FileBody> body;
    if (answer.file) body = FileBody::make(answer, work->watch, nullptr, {});
    return queue_answer(connection, version, answer, body, *work);
  } catch (const std::bad_alloc&) {
    return MHD_NO;  // the connection is closed without an answer
  }
}

UniqueFd bind_listening_socket(const std::string& address, int port) {
  const std::string where = address + ":" + std::to_string(port);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (port < 0 || port > 65535 || ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1)
    throw std::system_error(EINVAL, std::generic_category(), "bind " + where);
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) throw std::system_error(errno, std::generic_category(), "socket");
  const int on = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
    throw std::system_error(errno, std::generic_category(), "setsockopt SO_REUSEADDR");
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
    throw std::system_error(errno, std::generic_category(), "bind " + where);
  if (::listen(fd.get(), SOMAXCONN) != 0)
    throw std::system_error(errno, std::generic_category(), "listen " + where);
  return fd;
}

// Each file answer holds a socket and the file, and more while it is watched: the soft limit
// of 1,024 most systems start a process with is used up by a few hundred slow downloads. Every
// descriptor is waited on with poll, never select, so numbers above 1,024 are safe.
void raise_descriptor_limit() noexcept {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

int bound_port(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::system_error(errno, std::generic_category(), "getsockname");
  return ntohs(addr.sin_port);
}

}  // namespace

// The handler outlives nothing it points to: it owns copies of the root and the access query,
// and the daemon is stopped before the handler is destroyed.
struct LocalFileServer::Serving {
  Serving(RequestHandler handler, std::chrono::milliseconds head_limit)
      : callbacks(std::move(handler), head_limit) {}
  Callbacks callbacks;
  MHD_Daemon* daemon = nullptr;
};

LocalFileServer::LocalFileServer(std::string root_dir, int port,
                                 std::optional<std::string> public_base_url,
                                 std::optional<std::string> token, ServerOptions options)
    : port_(port), options_(std::move(options)) {
  root_dir_ = absolute_folder_path(root_dir);
  if (public_base_url) {
    while (!public_base_url->empty() && public_base_url->back() == '/') public_base_url->pop_back();
    if (!public_base_url->empty()) public_base_url_ = std::move(public_base_url);
  }
  auth_query_ = "token=" + (token && !token->empty() ? *token : generate_token());
}

LocalFileServer::~LocalFileServer() { stop(); }

void LocalFileServer::start() {
  if (serving_) return;
  std::error_code ec;
  if (!options_.root_may_be_missing && !std::filesystem::is_directory(root_dir_, ec))
    throw std::runtime_error("LocalFileServer root does not exist: " + root_dir_);
  UniqueFd listener = bind_listening_socket(options_.bind_address, port_);
  const int port = bound_port(listener.get());

  raise_descriptor_limit();
  MHD_set_panic_func(&on_panic, nullptr);
  auto serving = std::make_unique<Serving>(
      RequestHandler(root_dir_, auth_query_, options_.byte_ranges), options_.head_deadline);
  serving->callbacks.work->persistent = options_.byte_ranges == ByteRanges::On;
  // MHD_USE_POLL: descriptors above 1024 work. The pool polls rather than uses epoll: MHD's
  // edge-triggered epoll takes a short read for "nothing more to read", so the end of stream of
  // a client that sent part of a request and then shut its side down arrives unnoticed, and the
  // connection stays open until it times out. MHD_USE_ITC: a connection thread that ends wakes
  // the daemon, which closes its socket then instead of at the next connection (a pool thread
  // closes its own). No MHD_USE_ERROR_LOG: it never prints.
  unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL | MHD_USE_ITC;
  std::vector<MHD_OptionItem> model_options;
  // A proxy on this machine is every client's one address: there, only the overall limit.
  in_addr bound{};
  const bool loopback = ::inet_pton(AF_INET, options_.bind_address.c_str(), &bound) == 1 &&
                        (ntohl(bound.s_addr) >> 24) == 127;
  serving->callbacks.per_address_limit = loopback ? 0 : CONNECTIONS_PER_ADDRESS;
  if (options_.threading == Threading::Pool) {
    // Each pool thread gets MHD's limit whole, so none refuses what the shared count admits.
    // One per CPU, at most MAX_POOL_THREADS_*: every pool thread is woken for each new
    // connection (each polls the listening socket), and its threads never wait for storage.
    const unsigned threads =
        std::min(options_.byte_ranges == ByteRanges::On ? MAX_POOL_THREADS_KEPT_OPEN
                                                        : MAX_POOL_THREADS_CLOSING,
                 base::usable_cpus());
    serving->callbacks.connection_limit = options_.connection_limit;
    // One thread for each connection that may be waiting on a file at once: a connection's
    // requests and reads follow one another, so no connection ever waits for a thread another
    // one's stalled file holds.
    serving->callbacks.work->threads =
        std::make_shared<FileThreads>(FILE_THREADS_WAITING, options_.connection_limit);
    serving->callbacks.work->parking = std::make_shared<Parking>();
    serving->callbacks.work->disks = std::make_shared<LocalDisks>();
    flags |= MHD_ALLOW_SUSPEND_RESUME;
    model_options.push_back({MHD_OPTION_THREAD_POOL_SIZE, static_cast<intptr_t>(threads), nullptr});
    model_options.push_back({MHD_OPTION_CONNECTION_LIMIT,
                             static_cast<intptr_t>(options_.connection_limit) * threads, nullptr});
  } else {
    flags |= MHD_USE_THREAD_PER_CONNECTION;
    model_options.push_back(
        {MHD_OPTION_CONNECTION_LIMIT, static_cast<intptr_t>(options_.connection_limit), nullptr});
  }
  model_options.push_back({MHD_OPTION_END, 0, nullptr});
  serving->daemon = MHD_start_daemon(
      flags, 0, nullptr, nullptr, &on_request, &serving->callbacks,
      MHD_OPTION_LISTEN_SOCKET, static_cast<MHD_socket>(listener.get()),
      MHD_OPTION_UNESCAPE_CALLBACK, &keep_escaped, nullptr,
      MHD_OPTION_NOTIFY_CONNECTION, &on_connection, &serving->callbacks,
      MHD_OPTION_URI_LOG_CALLBACK, &remember_target, nullptr,
      MHD_OPTION_NOTIFY_COMPLETED, &on_completed, &serving->callbacks,
      MHD_OPTION_CONNECTION_TIMEOUT, options_.connection_timeout_seconds,
      MHD_OPTION_ARRAY, model_options.data(),
      MHD_OPTION_THREAD_STACK_SIZE, CONNECTION_STACK_BYTES,
      MHD_OPTION_END);
  // MHD closes the socket itself when it fails after taking it (thread or eventfd creation),
  // and only option checks that these fixed flags pass come earlier: it is MHD's from here on.
  listener.release();
  if (!serving->daemon) throw std::runtime_error("cannot start the HTTP server");
  port_ = port;
  serving_ = std::move(serving);
}

const std::string& LocalFileServer::base_url() {
  if (public_base_url_) return *public_base_url_;
  if (!chosen_ip_) {
    chosen_ip_ = tailscale_ip(options_.tailscale_program, options_.tailscale_timeout);
    if (!chosen_ip_) chosen_ip_ = tailscale_iface_ip(options_.tailscale_interface);
    if (!chosen_ip_) chosen_ip_ = lan_ip_fallback();
    base_url_ = "http://" + *chosen_ip_ + ":" + std::to_string(port_);
  }
  return base_url_;
}

const std::string& LocalFileServer::reprobe_base_url() {
  chosen_ip_.reset();
  return base_url();
}

std::string LocalFileServer::path_to_url(const std::string& abs_path) {
  const std::filesystem::path rel =
      std::filesystem::absolute(abs_path).lexically_normal().lexically_relative(root_dir_);
  return file_url(base_url(), rel.string(), {});
}

std::string LocalFileServer::stream_url(std::string_view rel_path) {
  return file_url(base_url(), rel_path, auth_query_);
}

void LocalFileServer::stop() noexcept {
  if (!serving_) return;
  // MHD must not be stopped with a connection suspended. File threads get a moment to finish
  // what they were doing, so that the files they hold are closed when stop() returns; one
  // stalled in a call finishes it on its own, with nothing left to wake.
  const FileWork& work = *serving_->callbacks.work;
  if (work.parking) work.parking->stop();
  MHD_stop_daemon(serving_->daemon);
  if (work.threads) work.threads->wait_until_idle(STOP_WAIT);
  serving_.reset();
}

}  // namespace file_server
