#include "testing/loopback_receiver.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <microhttpd.h>
#include <netinet/in.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <future>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "agent/curl_handles.h"

namespace receiver {
namespace {

using agent::Json;

// 1 GiB; a longer body is answered with 413 and is not recorded as a submission.
constexpr std::size_t MAX_BODY = std::size_t{1} << 30;
constexpr const char* MOVED_PATH = "/streamer/api/moved";  // where Answer::Redirect points

// One expected member of a JSON object: its name, the test its value must pass, and the words that
// finish the message "is not ...".
struct Member {
  const char* name;
  bool (*fits)(const Json&);
  const char* type;
};

bool is_text(const Json& j) { return j.is_string(); }
bool is_int(const Json& j) { return j.is_integer(); }
bool is_bool(const Json& j) { return j.is_bool(); }
bool is_list(const Json& j) { return j.is_array(); }
bool is_number_or_null(const Json& j) { return j.is_number() || j.is_null(); }
// Upper-case hex digits fail too, so "00000000000000AB" is refused while "00000000000000ab" fits.
bool is_track_id(const Json& j) {
  if (!j.is_string() || j.as_string().size() != 16) return false;
  for (const char c : j.as_string()) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}
bool is_stream_url(const Json& j) {
  return j.is_string() && j.as_string().starts_with("http") && j.as_string().find('?') != std::string::npos;
}

// The order of entries in these tables is part of the check: check_members() compares by position,
// so moving a row changes what is accepted.
constexpr Member ENVELOPE[] = {{"user_id", is_text, "text"},
                               {"library", is_list, "array"},
                               {"library_version", is_int, "integer"},
                               {"replace", is_bool, "boolean"}};
constexpr Member RECORD[] = {{"title", is_text, "text"},         {"artist", is_text, "text"},
                             {"album", is_text, "text"},         {"path", is_text, "text"},
                             {"rel_path", is_text, "text"},      {"file_size", is_int, "integer"},
                             {"mtime", is_int, "integer"},       {"duration_sec", is_number_or_null, "number or null"},
                             {"track_id", is_track_id, "16 hex digits"},
                             {"stream_url", is_stream_url, "URL with a query"}};

// Walks the object's members and the table in step, so names, order and completeness are checked
// in one pass. N comes from the table's length, so a new row needs no change here.
template <std::size_t N>
void check_members(const Json& obj, const Member (&members)[N], const std::string& where,
                   std::vector<std::string>& problems) {
  if (!obj.is_object()) {
    problems.push_back(where + "is not an object");
    return;
  }
  std::size_t i = 0;
  for (const auto& [name, value] : obj.as_object()) {
    if (i >= N || name != members[i].name) {
      // Stops at the first misplaced name, because from there on the two sequences are out of step
      // and each later member would be reported as well. A record without "album" gives the one
      // problem "has member 'path' where 'album' belongs".
      problems.push_back(where + "has member '" + name + "' where " +
                         (i < N ? "'" + std::string(members[i].name) + "'" : "nothing") + " belongs");
      return;
    }
    // A wrong type does not disturb the order, so the walk goes on and can report several such
    // members.
    if (!members[i].fits(value)) {
      problems.push_back(where + "member '" + name + "' is not " + members[i].type);
    }
    ++i;
  }
  // Reached when the members ran out before the table did; the first absent one is named, not
  // those after it.
  if (i < N) problems.push_back(where + "lacks member '" + members[i].name + "'");
}

// curl write callback that drops the data and adds up its length. It must return the full length,
// as curl takes any other number for a write error and ends the transfer.
std::size_t count_bytes(char*, std::size_t size, std::size_t count, void* user) {
  *static_cast<std::size_t*>(user) += size * count;
  return size * count;
}

// GETs `url` on 127.0.0.1 whatever its host; returns the status (0 when no answer) and the
// number of body bytes.
std::pair<long, std::size_t> fetch(const std::string& url, std::string& error) {
  const agent::CurlEasy h(curl_easy_init());
  // Empty host and port fields match any request, and the empty last field keeps the URL's own
  // port, so just the address connected to is replaced.
  const agent::CurlSlist connect_to(curl_slist_append(nullptr, "::127.0.0.1:"));
  if (!h || !connect_to) throw std::runtime_error("libcurl: out of memory");
  std::size_t bytes = 0;
  char error_text[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(h.get(), CURLOPT_CONNECT_TO, connect_to.get());
  // Keeps proxy settings in the environment from carrying the request elsewhere.
  curl_easy_setopt(h.get(), CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h.get(), CURLOPT_PROTOCOLS_STR, "http");
  // Fetches run on the server's connection threads, where curl's signal-based timeouts would be
  // out of place.
  curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h.get(), CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, count_bytes);
  curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &bytes);
  curl_easy_setopt(h.get(), CURLOPT_ERRORBUFFER, error_text);
  long status = 0;
  if (curl_easy_perform(h.get()) != CURLE_OK) {
    // The status is 0 even if part of the body came, so a transfer that broke off cannot pass for
    // a 200.
    error = error_text;
    return {0, bytes};
  }
  curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &status);
  return {status, bytes};
}

// Fetches the first stream URLs with their access query, which must deliver the whole file,
// and the first one once without it, which must be refused.
void fetch_back(const agent::JsonArray& records, std::size_t count, Submission& s) {
  for (std::size_t i = 0; i < records.size() && i < count; ++i) {
    const Json* url = records[i].find("stream_url");
    const Json* size = records[i].find("file_size");
    if (url == nullptr || !url->is_string() || size == nullptr || !size->is_integer()) continue;
    std::string error;
    const auto [status, bytes] = fetch(on_loopback(url->as_string()), error);
    if (status == 200 && bytes == static_cast<std::size_t>(size->as_int())) {
      ++s.fetched;
    } else {
      s.fetch_problems.push_back(without_query_values(url->as_string()) + ": status " +
                                 std::to_string(status) + ", " + std::to_string(bytes) + " bytes " +
                                 error);
    }
    if (i == 0) {
      const std::string bare = url->as_string().substr(0, url->as_string().find('?'));
      const long refused = fetch(on_loopback(bare), error).first;
      if (refused != 403) {
        s.fetch_problems.push_back(bare + " without the access query: status " +
                                   std::to_string(refused) + " instead of 403");
      }
    }
  }
}

// A text on one line: control characters as \xNN, everything else as it is.
std::string one_line(const std::string& text) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  for (const char c : text) {
    // Where char is signed, the bytes of "é" are negative and would count as below 0x20; the cast
    // keeps UTF-8 text unescaped. A newline becomes \x0a.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      out += "\\x";
      out += HEX[byte >> 4];
      out += HEX[byte & 0xf];
    } else {
      out += c;
    }
  }
  return out;
}

// "  {rel_path}: {title}" for each record, each on a line of its own.
std::string record_lines(const Json& library) {
  // Each line begins with its newline, so the result can be appended straight to a summary that
  // has none at its end.
  std::string out;
  for (const Json& r : library.as_array()) {
    const Json* key = r.find("rel_path");
    const Json* title = r.find("title");
    out += "\n  " + one_line(key != nullptr && key->is_string() ? key->as_string() : "(no rel_path)") +
           ": " + one_line(title != nullptr && title->is_string() ? title->as_string() : "(no title)");
  }
  return out;
}

std::string header(MHD_Connection* c, const char* name) {
  const char* v = MHD_lookup_connection_value(c, MHD_HEADER_KIND, name);
  // The lookup gives null for an absent header, from which a std::string must not be made.
  return v != nullptr ? v : "";
}

// Builds the summary body, with shape problems ahead of fetch problems in one list; an "error"
// member is added from status 400 up.
std::string answer_json(const Submission& s, int status) {
  Json doc = Json::object();
  auto& o = doc.as_object();
  o.set("received_tracks", Json(static_cast<long long>(s.tracks)));
  o.set("fetched_stream_urls", Json(static_cast<long long>(s.fetched)));
  Json problems = Json::array();
  for (const auto& p : s.shape_problems) problems.as_array().push_back(Json(p));
  for (const auto& p : s.fetch_problems) problems.as_array().push_back(Json(p));
  o.set("problems", std::move(problems));
  if (status >= 400) o.set("error", Json("answering " + std::to_string(status) + " as asked"));
  return agent::write_compact_json(doc);
}

// A body of `total` bytes of "é" repeated, made as it is sent: a huge answer costs no memory here.
ssize_t fill_huge_body(void* cls, std::uint64_t pos, char* buf, std::size_t max) {
  const auto total = *static_cast<const std::size_t*>(cls);
  if (pos >= total) return MHD_CONTENT_READER_END_OF_STREAM;
  const std::size_t n = std::min<std::uint64_t>(max, total - pos);
  // The byte is chosen by its place in the whole body, not in this buffer, so a character split
  // between two calls still comes out right: a call starting at pos 1023 begins with \xA9.
  for (std::size_t i = 0; i < n; ++i) buf[i] = (pos + i) % 2 == 0 ? '\xC3' : '\xA9';
  return static_cast<ssize_t>(n);
}

// Sends the first 10 bytes of the body, then breaks the connection.
ssize_t cut_short_body(void*, std::uint64_t pos, char* buf, std::size_t max) {
  // The response is declared as 1000 bytes long, so ending with an error after 10 makes the server
  // drop the connection and the client sees a body that is too short.
  if (pos >= 10 || max < 10) return MHD_CONTENT_READER_END_WITH_ERROR;
  std::memcpy(buf, "{\"partial\"", 10);
  return 10;
}

std::size_t skip_space(std::string_view t, std::size_t at) {
  while (at < t.size() && (t[at] == ' ' || t[at] == '\n' || t[at] == '\r' || t[at] == '\t')) ++at;
  return at;
}

std::size_t end_of_string(std::string_view t, std::size_t at) {  // t[at] is the opening quote
  for (++at; at < t.size(); ++at) {
    if (t[at] == '\\') {
      ++at;
    } else if (t[at] == '"') {
      return at + 1;
    }
  }
  return std::string_view::npos;
}

// Where the JSON text beginning at `at` ends, found by its quotes and brackets alone, or npos
// when the text breaks off first. Nothing between is checked: each piece is parsed on its own.
std::size_t end_of_value(std::string_view t, std::size_t at) {
  if (at >= t.size()) return std::string_view::npos;
  if (t[at] == '"') return end_of_string(t, at);
  if (t[at] == '{' || t[at] == '[') {
    std::size_t depth = 0;
    while (at < t.size()) {
      const char c = t[at];
      if (c == '"') {
        at = end_of_string(t, at);
        if (at == std::string_view::npos) return at;
        continue;
      }
      if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        return at + 1;
      }
      ++at;
    }
    return std::string_view::npos;
  }
  const std::size_t start = at;
  while (at < t.size() && std::string_view(",}] \n\r\t").find(t[at]) == std::string_view::npos) ++at;
  return at == start ? std::string_view::npos : at;
}

// After a member or an item, at `at`: where the next one begins (More), just past the `close`
// that ends them (Closed), or anything else (Broken).
enum class Next { More, Closed, Broken };
Next after_item(std::string_view t, std::size_t& at, char close) {
  at = skip_space(t, at);
  if (at >= t.size()) return Next::Broken;
  if (t[at] == close) {
    ++at;
    return Next::Closed;
  }
  if (t[at] != ',') return Next::Broken;
  at = skip_space(t, at + 1);
  return Next::More;
}

// Parses and checks one record of the library; false at a problem. The record goes to `kept`
// when that is not null. Throws JsonError for text that is no JSON.
bool check_record(std::string_view text, agent::JsonArray* kept) {
  Json record = agent::parse_json(text);
  std::vector<std::string> problems;
  check_members(record, RECORD, "record ", problems);
  if (!problems.empty()) return false;
  if (kept != nullptr) kept->push_back(std::move(record));
  return true;
}

// The records of the library array whose first item (or closing bracket) is at `at`, each
// parsed and checked on its own; `at` ends past the array. False at the first problem.
bool check_records(std::string_view body, std::size_t& at, std::size_t first_count,
                   RecordByRecord& found) {
  if (at < body.size() && body[at] == ']') {
    ++at;
    return true;
  }
  for (;;) {
    const std::size_t end = end_of_value(body, at);
    if (end == std::string_view::npos) return false;
    if (!check_record(body.substr(at, end - at),
                      found.first.size() < first_count ? &found.first : nullptr)) {
      return false;
    }
    ++found.tracks;
    at = end;
    const Next next = after_item(body, at, ']');
    if (next != Next::More) return next == Next::Closed;
  }
}

}  // namespace

bool check_submission_by_record(std::string_view body, std::size_t first_count,
                                RecordByRecord& found) {
  found = {};
  std::vector<std::string> problems;
  try {
    std::size_t at = skip_space(body, 0);
    if (at >= body.size() || body[at] != '{') return false;
    at = skip_space(body, at + 1);
    Json envelope = Json::object();
    bool library_seen = false;
    Next next = at < body.size() && body[at] == '}' ? Next::Closed : Next::More;
    if (next == Next::Closed) ++at;
    while (next == Next::More) {
      if (at >= body.size() || body[at] != '"') return false;
      const std::size_t key_end = end_of_string(body, at);
      if (key_end == std::string_view::npos) return false;
      const Json key = agent::parse_json(body.substr(at, key_end - at));
      at = skip_space(body, key_end);
      if (at >= body.size() || body[at] != ':') return false;
      at = skip_space(body, at + 1);
      if (key.as_string() == "library") {
        if (library_seen || at >= body.size() || body[at] != '[') return false;
        library_seen = true;
        envelope.as_object().set("library", Json::array());
        at = skip_space(body, at + 1);
        if (!check_records(body, at, first_count, found)) return false;
      } else {
        const std::size_t end = end_of_value(body, at);
        if (end == std::string_view::npos) return false;
        envelope.as_object().set(key.as_string(), agent::parse_json(body.substr(at, end - at)));
        at = end;
      }
      next = after_item(body, at, '}');
      if (next == Next::Broken) return false;
    }
    if (skip_space(body, at) != body.size()) return false;
    check_members(envelope, ENVELOPE, "submission ", problems);
  } catch (const agent::JsonError&) {
    return false;
  }
  return problems.empty();
}

namespace {

// Where the first '"' or '\\' lies in `s` from `i`, or s.size(): a string's plain bytes, most
// of a body's, are passed over eight at a time.
std::size_t next_quote_or_escape(std::string_view s, std::size_t i) {
  constexpr std::uint64_t ONES = 0x0101010101010101;
  constexpr std::uint64_t HIGHS = 0x8080808080808080;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, s.data() + i, 8);
    const std::uint64_t quotes = word ^ (ONES * '"');
    const std::uint64_t escapes = word ^ (ONES * '\\');
    // A byte's high bit for each zero byte of either; the lowest one set is a true match.
    const std::uint64_t found =
        (((quotes - ONES) & ~quotes) | ((escapes - ONES) & ~escapes)) & HIGHS;
    if (found != 0) return i + static_cast<std::size_t>(std::countr_zero(found) / 8);
  }
  while (i < s.size() && s[i] != '"' && s[i] != '\\') ++i;
  return i;
}

// Where the item that opens at `open` ends, when it lies whole in `bytes`, holds no bracket but
// its own and no escape but \u ones (as nearly every record an agent sends): its first "}" with
// an even number of quotes before it. 0 when the item is not such a one; the byte-by-byte
// reading then takes it.
std::size_t plain_item_end(std::string_view bytes, std::size_t open) {
  std::size_t quotes = 0;
  std::size_t from = open + 1;
  while (true) {
    const std::size_t close = bytes.find('}', from);
    if (close == std::string_view::npos) return 0;
    unsigned brackets = 0;
    unsigned escapes = 0;
    for (std::size_t k = from; k < close; ++k) {
      const auto c = static_cast<unsigned char>(bytes[k]);
      quotes += c == '"';
      brackets |= static_cast<unsigned>(c == '{') | static_cast<unsigned>(c == '[') |
                  static_cast<unsigned>(c == ']');
      escapes |= static_cast<unsigned>(c == '\\');
    }
    if (brackets != 0) return 0;
    if (escapes != 0) {
      // Another escape may hide a quote; \u and its four digits hide none.
      for (std::size_t k = bytes.find('\\', from); k < close; k = bytes.find('\\', k + 2)) {
        if (bytes[k + 1] != 'u') return 0;
      }
    }
    if (quotes % 2 == 0) return close;
    from = close + 1;  // the brace lies in a string
  }
}

}  // namespace

RecordStream::~RecordStream() {
  if (!scanner_.joinable()) return;
  {
    const std::lock_guard lock(chunks_mutex_);
    chunks_.clear();  // a body cut short: what is left unread is not worth reading
    fed_all_ = true;
  }
  chunks_changed_.notify_all();
  scanner_.join();
}

// The connection's thread only gathers the bytes: splitting them into records on that thread too
// left the agent waiting for it.
void RecordStream::feed(std::string_view bytes) {
  size_ += bytes.size();
  pending_.append(bytes);
  if (pending_.size() >= CHUNK_BYTES) hand_over();
}

void RecordStream::hand_over() {
  {
    std::unique_lock lock(chunks_mutex_);
    chunks_changed_.wait(lock, [this] { return chunks_.size() < MAX_CHUNKS_WAITING; });
    chunks_.push_back(std::move(pending_));
    pending_ = std::string();
    if (!spare_chunks_.empty()) {
      pending_ = std::move(spare_chunks_.back());
      spare_chunks_.pop_back();
    }
  }
  chunks_changed_.notify_all();
  pending_.clear();
  pending_.reserve(CHUNK_BYTES + CHUNK_BYTES / 8);
  if (!scanner_.joinable()) scanner_ = std::thread([this] { scan_chunks(); });
}

void RecordStream::scan_chunks() {
  std::unique_lock lock(chunks_mutex_);
  while (true) {
    chunks_changed_.wait(lock, [this] { return !chunks_.empty() || fed_all_; });
    if (chunks_.empty()) return;
    std::string chunk = std::move(chunks_.front());
    chunks_.pop_front();
    lock.unlock();
    chunks_changed_.notify_all();
    scan(chunk);
    lock.lock();
    spare_chunks_.push_back(std::move(chunk));
  }
}

void RecordStream::scan(std::string_view bytes) {
  std::size_t from = 0;  // where the item's bytes not yet copied begin, while InItem
  for (std::size_t i = 0; i < bytes.size() && !broken_; ++i) {
    if (in_string_) {
      if (!escaped_) {
        const std::size_t special = next_quote_or_escape(bytes, i);
        if (place_ != Place::InItem) envelope_.append(bytes.substr(i, special - i));
        if (special == bytes.size()) break;
        i = special;
      }
      const char c = bytes[i];
      if (place_ != Place::InItem) envelope_ += c;
      if (escaped_) {
        escaped_ = false;
      } else if (c == '\\') {
        escaped_ = true;
      } else if (c == '"') {
        in_string_ = false;
      }
      continue;
    }
    const char c = bytes[i];
    const bool space = c == ' ' || c == '\n' || c == '\r' || c == '\t';
    switch (place_) {
      case Place::Envelope:
        envelope_ += c;
        if (c == '"') {
          in_string_ = true;
        } else if (c == '{' || c == '[') {
          ++depth_;
          if (c == '[' && depth_ == 2) {
            place_ = Place::BeforeItem;
            after_comma_ = false;
          }
        } else if ((c == '}' || c == ']') && depth_ > 0) {
          --depth_;
        }
        break;
      case Place::BeforeItem:
        if (space) break;
        if (c == ']' && !after_comma_) {
          envelope_ += c;
          --depth_;
          place_ = Place::Envelope;
        } else if (c == '{') {  // anything else is no record
          from = i;
          if (const std::size_t end = plain_item_end(bytes, i); end != 0) {
            take_item(bytes.substr(from, end + 1 - from));
            i = end;
            place_ = Place::AfterItem;
            depth_ = 2;
            break;
          }
          place_ = Place::InItem;
          depth_ = 1;
        } else {
          broken_ = true;
        }
        break;
      case Place::InItem:
        if (c == '"') {
          in_string_ = true;
        } else if (c == '{' || c == '[') {
          ++depth_;
        } else if ((c == '}' || c == ']') && --depth_ == 0) {
          const std::string_view rest = bytes.substr(from, i + 1 - from);
          if (item_.empty()) {
            take_item(rest);  // the whole item came in these bytes: no copy of it first
          } else {
            item_.append(rest);
            take_item(item_);
            item_.clear();
          }
          place_ = Place::AfterItem;
          depth_ = 2;
        }
        break;
      case Place::AfterItem:
        if (space) break;
        if (c == ',') {
          place_ = Place::BeforeItem;
          after_comma_ = true;
        } else if (c == ']') {
          envelope_ += c;
          --depth_;
          place_ = Place::Envelope;
        } else {
          broken_ = true;
        }
        break;
    }
  }
  if (place_ == Place::InItem && !broken_) item_.append(bytes.substr(from));
}

namespace {

// Checks the records that end at `ends` in `items`: how many, or nullopt at the first problem.
std::optional<std::size_t> check_items(const std::string& items,
                                       const std::vector<std::size_t>& ends) {
  std::size_t start = 0;
  try {
    for (const std::size_t end : ends) {
      if (!check_record(std::string_view(items).substr(start, end - start), nullptr)) {
        return std::nullopt;
      }
      start = end;
    }
  } catch (const agent::JsonError&) {
    return std::nullopt;
  }
  return ends.size();
}

}  // namespace

// The first records are checked on the scanning thread and kept, for fetching back; the rest are
// checked a batch at a time on threads of their own, as fast as an agent sends them.
void RecordStream::take_item(std::string_view item) {
  if (found_.first.size() < first_count_) {
    try {
      broken_ = !check_record(item, &found_.first);
    } catch (const agent::JsonError&) {
      broken_ = true;
    }
    if (!broken_) ++found_.tracks;
  } else {
    batch_ += item;
    batch_ends_.push_back(batch_.size());
    if (batch_.size() >= BATCH_BYTES) check_batch();
  }
}

void RecordStream::check_batch() {
  if (checking_.size() >= MAX_BATCHES_CHECKING) take_checked();
  checking_.push_back(
      std::async(std::launch::async,
                 [items = std::move(batch_), ends = std::move(batch_ends_)]() mutable {
                   const std::optional<std::size_t> tracks = check_items(items, ends);
                   return CheckedBatch{tracks, std::move(items)};
                 }));
  // A checked batch's memory is used again: fresh pages for every batch cost as much as the
  // check of a body's bytes.
  if (!spare_.empty()) {
    batch_ = std::move(spare_.back());
    spare_.pop_back();
  }
  batch_.clear();
  batch_.reserve(BATCH_BYTES + BATCH_BYTES / 8);  // not grown afresh, a doubling at a time
  batch_ends_.clear();
}

void RecordStream::take_checked() {
  CheckedBatch checked = checking_.front().get();
  checking_.pop_front();
  if (checked.tracks) {
    found_.tracks += *checked.tracks;
  } else {
    broken_ = true;
  }
  spare_.push_back(std::move(checked.items));
}

bool RecordStream::finish(RecordByRecord& found) {
  found = {};
  if (scanner_.joinable()) {
    if (!pending_.empty()) hand_over();
    {
      const std::lock_guard lock(chunks_mutex_);
      fed_all_ = true;
    }
    chunks_changed_.notify_all();
    scanner_.join();
  } else {
    scan(pending_);  // a small body: no thread for it
  }
  pending_ = std::string();
  while (!checking_.empty()) take_checked();
  if (const auto last = check_items(batch_, batch_ends_)) {
    found_.tracks += *last;
  } else {
    broken_ = true;
  }
  RecordByRecord envelope;
  if (broken_ || in_string_ || place_ != Place::Envelope ||
      !check_submission_by_record(envelope_, 0, envelope)) {
    return false;
  }
  found = std::move(found_);
  return true;
}

std::vector<std::string> check_submission_shape(const Json& doc) {
  std::vector<std::string> problems;
  check_members(doc, ENVELOPE, "submission ", problems);
  const Json* library = doc.find("library");
  if (library == nullptr || !library->is_array()) return problems;
  const auto& records = library->as_array();
  // The limit is tested before each record, not each problem, so the list can pass 20: with 19
  // found, the next record may still add several.
  for (std::size_t i = 0; i < records.size() && problems.size() < 20; ++i) {
    check_members(records[i], RECORD, "record " + std::to_string(i) + " ", problems);
  }
  return problems;
}

std::string on_loopback(const std::string& url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return url;
  const auto host_start = scheme_end + 3;
  const auto path_start = url.find_first_of("/?#", host_start);
  const std::string authority = url.substr(host_start, path_start - host_start);
  const auto at = authority.rfind('@');
  const std::string host_port = at == std::string::npos ? authority : authority.substr(at + 1);
  // The port follows the last ":" after any "]" of a bracketed IPv6 address.
  const auto bracket = host_port.rfind(']');
  const auto colon = host_port.rfind(':');
  // In "[::1]" the last colon stands before the bracket and belongs to the address, so there is no
  // port.
  const bool has_port = colon != std::string::npos && (bracket == std::string::npos || colon > bracket);
  const std::string port = has_port ? host_port.substr(colon) : "";
  return url.substr(0, host_start) + "127.0.0.1" + port +
         (path_start == std::string::npos ? "" : url.substr(path_start));
}

struct Dispatch {
  struct Upload {
    std::string body;
    std::unique_ptr<RecordStream> stream;  // instead of the body, when bodies are not kept
    std::uint64_t received = 0;
    bool too_large = false;
  };

  static MHD_Result on_request(void* cls, MHD_Connection* connection, const char* url,
                               const char* method, const char*, const char* upload_data,
                               std::size_t* upload_data_size, void** con_cls) {
    auto* self = static_cast<LoopbackReceiver*>(cls);
    if (*con_cls == nullptr) {
      auto* upload = new Upload;
      *con_cls = upload;
      if (!self->options_.keep_bodies) {
        upload->stream = std::make_unique<RecordStream>(self->options_.fetch_count);
        return MHD_YES;
      }
      // The whole body's room at once: grown piece by piece, a body of half a gigabyte was
      // copied and its memory touched afresh at every doubling while the agent sent it.
      const std::string length = header(connection, MHD_HTTP_HEADER_CONTENT_LENGTH);
      std::size_t announced = 0;
      const auto [end, error] =
          std::from_chars(length.data(), length.data() + length.size(), announced);
      if (error == std::errc() && end == length.data() + length.size() && announced <= MAX_BODY) {
        upload->body.reserve(announced);
      }
      return MHD_YES;
    }
    auto* upload = static_cast<Upload*>(*con_cls);
    if (*upload_data_size > 0) {
      upload->received += *upload_data_size;
      if (upload->received > MAX_BODY) upload->too_large = true;
      if (!upload->too_large && upload->stream) {
        upload->stream->feed(std::string_view(upload_data, *upload_data_size));
      } else if (!upload->too_large) {
        upload->body.append(upload_data, *upload_data_size);
      }
      *upload_data_size = 0;
      return MHD_YES;
    }
    int status = self->options_.answer_status;
    std::string text;
    if (upload->too_large) {
      status = MHD_HTTP_CONTENT_TOO_LARGE;
      text = "{\"error\": \"body too large\"}";
    } else {
      Submission s;
      s.method = method;
      s.path = url;
      s.content_type = header(connection, "Content-Type");
      s.user_agent = header(connection, "User-Agent");
      s.body = std::move(upload->body);
      s.body_size = upload->received;
      const Submission handled = self->handle(std::move(s), upload->stream.get());
      status = handled.status;
      text = answer_json(handled, status);
      self->hold_answer();
    }
    MHD_Response* response = nullptr;
    Answer answer = upload->too_large ? Answer::Summary : self->options_.answer;
    if (answer == Answer::Redirect && std::strcmp(url, MOVED_PATH) == 0) answer = Answer::Summary;
    switch (answer) {
      case Answer::Summary:
        response = MHD_create_response_from_buffer(text.size(), text.data(), MHD_RESPMEM_MUST_COPY);
        break;
      case Answer::RedirectToSelf:
        status = MHD_HTTP_TEMPORARY_REDIRECT;
        response = MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
        if (response != nullptr) MHD_add_response_header(response, "Location", self->url().c_str());
        break;
      case Answer::Redirect:
        status = self->options_.redirect_status;
        response = MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
        if (response != nullptr) MHD_add_response_header(response, "Location", self->moved_url().c_str());
        break;
      case Answer::CutShort:
        status = MHD_HTTP_OK;
        response = MHD_create_response_from_callback(1000, 1024, &cut_short_body, nullptr, nullptr);
        break;
      case Answer::Huge:
        status = MHD_HTTP_OK;
        response = MHD_create_response_from_callback(self->options_.huge_body_bytes, 64 * 1024,
                                                     &fill_huge_body,
                                                     &self->options_.huge_body_bytes, nullptr);
        break;
    }
    if (response == nullptr) return MHD_NO;
    MHD_add_response_header(response, "Content-Type", "application/json");
    const MHD_Result queued = MHD_queue_response(connection, static_cast<unsigned>(status), response);
    MHD_destroy_response(response);
    return queued;
  }

  static void on_completed(void*, MHD_Connection*, void** con_cls, MHD_RequestTerminationCode) {
    delete static_cast<Upload*>(*con_cls);
    *con_cls = nullptr;
  }
};

struct LoopbackReceiver::Daemon {
  MHD_Daemon* daemon = nullptr;
  ~Daemon() {
    if (daemon != nullptr) MHD_stop_daemon(daemon);
  }
};

LoopbackReceiver::LoopbackReceiver(ReceiverOptions options) : options_(std::move(options)) {}
LoopbackReceiver::~LoopbackReceiver() {
  {
    // The flag is set under the mutex so that a thread about to wait in hold_answer() cannot miss
    // the wake-up. Without waking the holders first, stopping the daemon would last as long as
    // their hold.
    std::lock_guard lock(mutex_);
    ending_ = true;
  }
  ending_changed_.notify_all();
  daemon_.reset();  // waits for the connection threads
}

void LoopbackReceiver::hold_answer() {
  if (options_.hold.count() <= 0) return;
  std::unique_lock lock(mutex_);
  // The wait releases the mutex, so other connections can record submissions meanwhile; it ends
  // early when the receiver is being destroyed.
  ending_changed_.wait_for(lock, options_.hold, [this] { return ending_; });
}

void LoopbackReceiver::start() {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(options_.port));
  const bool tls = !options_.tls_cert_pem.empty();
  MHD_OptionItem tls_options[] = {
      {MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char*>(options_.tls_cert_pem.c_str())},
      {MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char*>(options_.tls_key_pem.c_str())},
      {MHD_OPTION_END, 0, nullptr}};
  auto daemon = std::make_unique<Daemon>();
  daemon->daemon = MHD_start_daemon(
      MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD | (tls ? MHD_USE_TLS : 0), 0,
      nullptr, nullptr, &Dispatch::on_request, this, MHD_OPTION_SOCK_ADDR,
      reinterpret_cast<sockaddr*>(&addr), MHD_OPTION_NOTIFY_COMPLETED, &Dispatch::on_completed,
      nullptr, MHD_OPTION_CONNECTION_TIMEOUT, 120u,
      // Room for a large read of the body at a time: with the default 32 KiB a body of half a
      // gigabyte came in some 30,000 reads, each after a poll.
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<std::size_t>(1 << 20), MHD_OPTION_ARRAY,
      tls ? tls_options : tls_options + 2, MHD_OPTION_END);
  if (daemon->daemon == nullptr) {
    throw std::runtime_error("receiver: cannot listen on 127.0.0.1:" + std::to_string(options_.port));
  }
  port_ = MHD_get_daemon_info(daemon->daemon, MHD_DAEMON_INFO_BIND_PORT)->port;
  daemon_ = std::move(daemon);
}

std::string LoopbackReceiver::url() const {
  return std::string(options_.tls_cert_pem.empty() ? "http" : "https") + "://127.0.0.1:" +
         std::to_string(port_) + "/streamer/api/submit-scan";
}

std::string without_query_values(const std::string& url) {
  const std::size_t query = url.find('?');
  if (query == std::string::npos) return url;
  const std::size_t fragment = url.find('#', query);
  std::string out = url.substr(0, query + 1);
  const std::string params = url.substr(query + 1, fragment == std::string::npos ? std::string::npos : fragment - query - 1);
  // The `<=` lets an empty last parameter through: "a=1&" gives "a=(hidden)&=(hidden)".
  for (std::size_t start = 0; start <= params.size();) {
    std::size_t end = params.find('&', start);
    if (end == std::string::npos) end = params.size();
    const std::string param = params.substr(start, end - start);
    if (start > 0) out += '&';
    out += param.substr(0, param.find('=')) + "=(hidden)";
    start = end + 1;
  }
  return out;
}

std::string LoopbackReceiver::moved_url() const {
  return std::string(options_.tls_cert_pem.empty() ? "http" : "https") + "://127.0.0.1:" +
         std::to_string(port_) + MOVED_PATH;
}

std::vector<Submission> LoopbackReceiver::submissions() const {
  std::lock_guard lock(mutex_);
  return {submissions_.begin(), submissions_.end()};
}

Submission LoopbackReceiver::handle(Submission s, RecordStream* streamed) {
  std::string listed;
  RecordByRecord found;
  if (streamed != nullptr) {
    if (streamed->finish(found)) {
      s.tracks = found.tracks;
      fetch_back(found.first, options_.fetch_count, s);
    } else {
      s.shape_problems.push_back("not a submission with every part right (checked as it came)");
    }
  } else if (!options_.list_records &&
             check_submission_by_record(s.body, options_.fetch_count, found)) {
    s.tracks = found.tracks;
    fetch_back(found.first, options_.fetch_count, s);
  } else {
    try {
      const Json doc = agent::parse_json(s.body);
      s.shape_problems = check_submission_shape(doc);
      const Json* library = doc.find("library");
      if (library != nullptr && library->is_array()) {
        s.tracks = library->as_array().size();
        fetch_back(library->as_array(), options_.fetch_count, s);
        if (options_.list_records) listed = record_lines(*library);
      }
    } catch (const agent::JsonError& e) {
      s.shape_problems.push_back(std::string("not JSON: ") + e.what());
    }
  }
  s.summary = "receiver: " + s.method + " " + s.path + ": " + std::to_string(s.tracks) +
              " tracks, " + std::to_string(s.fetched) + " stream URLs fetched back, " +
              std::to_string(s.shape_problems.size() + s.fetch_problems.size()) + " problems";
  for (const auto& p : s.shape_problems) s.summary += "\n  " + p;
  for (const auto& p : s.fetch_problems) s.summary += "\n  " + p;
  if (options_.list_records) s.summary += listed;
  // Kept by moving, never copied: a first run over a large library sends half a gigabyte,
  // and copying it cost the receiver close to a second while the agent waited for its answer.
  // A deque, so that the kept submission stays put while other connections add theirs.
  const Submission* kept = nullptr;
  {
    std::lock_guard lock(mutex_);
    const std::size_t n = submissions_.size();
    s.status = n < options_.scripted_statuses.size() ? options_.scripted_statuses[n]
                                                      : options_.answer_status;
    submissions_.push_back(std::move(s));
    kept = &submissions_.back();
  }
  if (options_.on_submission) options_.on_submission(*kept);
  Submission answered;  // what the answer is made of: everything but the body
  answered.method = kept->method;
  answered.path = kept->path;
  answered.content_type = kept->content_type;
  answered.user_agent = kept->user_agent;
  answered.shape_problems = kept->shape_problems;
  answered.tracks = kept->tracks;
  answered.fetched = kept->fetched;
  answered.fetch_problems = kept->fetch_problems;
  answered.summary = kept->summary;
  answered.status = kept->status;
  return answered;
}

}  // namespace receiver
