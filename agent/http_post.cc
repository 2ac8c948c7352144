#include "agent/http_post.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>

#include "agent/curl_handles.h"
#include "json/json.h"

namespace agent {
namespace {

void ensure_curl_global_init() {
  static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (code != CURLE_OK) throw HttpPostError(std::string("libcurl: ") + curl_easy_strerror(code));
}

bool starts_with_ignoring_case(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), s.begin(), [](char a, char b) {
           return (a | 0x20) == (b | 0x20);
         });
}

// Keeps the start of the body only: a huge answer must not grow our memory.
std::size_t keep_body_start(char* data, std::size_t size, std::size_t count, void* user) {
  auto* kept = static_cast<std::string*>(user);
  const std::size_t n = size * count;
  if (kept->size() < BODY_START_BYTES) kept->append(data, std::min(n, BODY_START_BYTES - kept->size()));
  return n;
}

// The body handed to curl's read and seek callbacks, which must not throw through C code.
struct BodyReader {
  BodySource& source;
  std::exception_ptr failure;
};

std::size_t read_body(char* out, std::size_t size, std::size_t count, void* user) {
  auto* reader = static_cast<BodyReader*>(user);
  try {
    return reader->source.read(out, size * count);
  } catch (...) {  // rethrown by http_post_json once curl has given up
    reader->failure = std::current_exception();
    return CURL_READFUNC_ABORT;
  }
}

int seek_body(void* user, curl_off_t offset, int origin) {
  auto* reader = static_cast<BodyReader*>(user);
  if (offset != 0 || origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
  try {
    reader->source.rewind();
    return CURL_SEEKFUNC_OK;
  } catch (...) {
    reader->failure = std::current_exception();
    return CURL_SEEKFUNC_FAIL;
  }
}

struct CancelCheck {
  const std::function<bool()>& cancelled;
  bool asked = false;
  std::exception_ptr failure;
};

int check_cancelled(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* check = static_cast<CancelCheck*>(user);
  try {
    check->asked = check->cancelled();
  } catch (...) {  // rethrown by http_post_json once curl has given up
    check->failure = std::current_exception();
    return 1;
  }
  return check->asked ? 1 : 0;
}

// A body that is already in memory, read from the caller's buffer.
class ViewBody : public BodySource {
 public:
  explicit ViewBody(std::string_view bytes) : bytes_(bytes) {}
  std::uint64_t size() const override { return bytes_.size(); }
  std::size_t read(char* out, std::size_t max) override {
    const std::size_t n = std::min(max, bytes_.size() - pos_);
    std::memcpy(out, bytes_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  void rewind() override { pos_ = 0; }

 private:
  std::string_view bytes_;
  std::size_t pos_ = 0;
};

template <typename T>
void set(CURL* h, CURLoption option, T value) {
  const CURLcode code = curl_easy_setopt(h, option, value);
  if (code != CURLE_OK) throw HttpPostError(std::string("libcurl option: ") + curl_easy_strerror(code));
}

}  // namespace

HttpAnswer http_post_json(const std::string& url, std::string_view body,
                          const PostOptions& options) {
  ViewBody source(body);
  return http_post_json(url, source, options);
}

HttpAnswer http_post_json(const std::string& url, BodySource& body, const PostOptions& options) {
  ensure_curl_global_init();
  CurlEasy handle(curl_easy_init());
  if (!handle) throw HttpPostError("libcurl: cannot create a handle");
  CURL* h = handle.get();

  // A redirect may never lead from HTTPS to plain HTTP (or to any other protocol).
  const char* protocols = starts_with_ignoring_case(url, "http://") ? "http,https" : "https";
  CurlSlist headers(curl_slist_append(nullptr, "Content-Type: application/json"));
  // Without this, curl waits a second for "100 Continue" before sending a larger body.
  if (headers) headers.reset(curl_slist_append(headers.release(), "Expect:"));
  if (!headers) throw HttpPostError("libcurl: out of memory");

  HttpAnswer answer;
  char error_text[CURL_ERROR_SIZE] = "";
  set(h, CURLOPT_URL, url.c_str());
  set(h, CURLOPT_PROTOCOLS_STR, protocols);
  set(h, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  set(h, CURLOPT_FOLLOWLOCATION, 1L);
  set(h, CURLOPT_MAXREDIRS, 5L);
  // A moved service must get the submission itself: without this curl turns a POST answered
  // with 301 or 302 into a bodiless GET, whose 200 would pass for an accepted submission. A 303
  // ("taken, see there") still becomes a GET, as HTTP means it to.
  set(h, CURLOPT_POSTREDIR, static_cast<long>(CURL_REDIR_POST_301 | CURL_REDIR_POST_302));
  set(h, CURLOPT_SSL_VERIFYPEER, 1L);
  set(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options.ca_file.empty()) set(h, CURLOPT_CAINFO, options.ca_file.c_str());
  set(h, CURLOPT_NOSIGNAL, 1L);
  set(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  set(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  set(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.no_progress_timeout.count()));
  set(h, CURLOPT_POST, 1L);
  BodyReader reader{body, nullptr};
  set(h, CURLOPT_READFUNCTION, read_body);
  set(h, CURLOPT_READDATA, &reader);
  set(h, CURLOPT_SEEKFUNCTION, seek_body);
  set(h, CURLOPT_SEEKDATA, &reader);
  set(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  set(h, CURLOPT_HTTPHEADER, headers.get());
  set(h, CURLOPT_USERAGENT, "thin_agent/" TA_VERSION);
  set(h, CURLOPT_WRITEFUNCTION, keep_body_start);
  set(h, CURLOPT_WRITEDATA, &answer.body_start);
  set(h, CURLOPT_ERRORBUFFER, error_text);
  CancelCheck cancel{options.cancelled, false, nullptr};
  if (options.cancelled) {
    set(h, CURLOPT_XFERINFOFUNCTION, check_cancelled);
    set(h, CURLOPT_XFERINFODATA, &cancel);
    set(h, CURLOPT_NOPROGRESS, 0L);
  }

  const CURLcode code = curl_easy_perform(h);
  if (reader.failure) std::rethrow_exception(reader.failure);
  if (cancel.failure) std::rethrow_exception(cancel.failure);
  if (cancel.asked) throw HttpPostCancelled();
  if (code != CURLE_OK) {
    throw HttpPostError(error_text[0] != '\0' ? error_text : curl_easy_strerror(code));
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &answer.status);
  const char* final_url = nullptr;
  curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &final_url);
  answer.final_url = final_url != nullptr ? final_url : url;
  return answer;
}

}  // namespace agent
