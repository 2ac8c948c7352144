#include "agent/thin_agent.h"

#include <malloc.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "agent/env_file.h"
#include "agent/file_io.h"
#include "agent/keep_serving.h"
#include "agent/output.h"
#include "agent/serve_signals.h"
#include "agent/setting_values.h"
#include "file_server/local_file_server.h"

namespace agent {
namespace {

std::string env_or(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : fallback;
}

// Entries are kept exactly as they stand, empty ones included: "" matches every file name.
std::vector<std::string> split_at_commas(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const auto comma = text.find(',', start);
    parts.push_back(text.substr(start, comma - start));
    if (comma == std::string::npos) return parts;
    start = comma + 1;
  }
}

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// How the ➡️ line shows a value, as a Python f-string would: True/False, nan, inf, raw text.
std::string display_value(const Json& v) {
  switch (v.kind()) {
    case Json::Kind::Null: return "None";
    case Json::Kind::Bool: return v.as_bool() ? "True" : "False";
    case Json::Kind::String: return v.as_string();
    case Json::Kind::Double: {
      std::string out;
      append_json_number(out, v.as_double(), true);
      if (out == "NaN") return "nan";
      if (out == "Infinity") return "inf";
      if (out == "-Infinity") return "-inf";
      return out;
    }
    default: {
      std::string text = write_state_json(v);  // never throws, unlike the compact writer
      std::string line;
      for (const char c : text) {
        if (c != '\n') line += c;
      }
      return line;
    }
  }
}

std::string status_error(const HttpAnswer& answer) {
  const char* kind = answer.status < 500 ? "Client Error" : "Server Error";
  return std::to_string(answer.status) + " " + kind + " for url: " + answer.final_url;
}

// The token goes into every stream URL's query unencoded, so only URL-safe characters qualify,
// and enough of them that it cannot be guessed.
bool is_valid_token(std::string_view token) {
  if (token.size() < 32 || token.size() > 512) return false;
  for (const char c : token) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_' || c == '.' || c == '~';
    if (!ok) return false;
  }
  return true;
}

std::string hex_byte(unsigned char b) {
  constexpr char DIGITS[] = "0123456789abcdef";
  return {DIGITS[b >> 4], DIGITS[b & 0xf]};
}

std::string parent_of(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

// Two runs on one home would interleave their saves of the state file; the token file is
// there for every run, so its lock marks the home as taken.
void claim_home(const Settings& s) {
  if (!lock_until_exit(s.token_file)) {
    throw std::runtime_error("another thin_agent run is using " + parent_of(s.token_file) +
                             " (its access token file " + s.token_file +
                             " is locked); this run ends without starting");
  }
}

// Step 6: the only place the library version is ever set.
void fix_library_version(Json& state) {
  const Json* version = state.find("library_version");
  if (version != nullptr && version->truthy()) return;
  const long long now = static_cast<long long>(std::time(nullptr));
  state.as_object().set("library_version", Json(now));
  out_line("🆕 Initial library_version set to " + std::to_string(now));
}

// A `tracks` member that is not an object holds no tracks, as far as the scan is concerned too.
bool has_no_tracks(const Json& state) {
  const Json* tracks = state.find("tracks");
  return tracks == nullptr || !tracks->is_object() || tracks->as_object().empty();
}

// A record in write_compact_json(track_record_json(r))'s bytes, written straight from its
// fields: building the Json object first copied every text and cost four times as much, twice
// per record (the body is written once to count its bytes and once to send them).
void append_record_json(std::string& out, const TrackRecord& r) {
  const auto text = [&out](const char* member, const std::string& value) {
    out += member;
    append_json_string(out, value);
  };
  text("{\"title\": ", r.title);
  text(", \"artist\": ", r.artist);
  text(", \"album\": ", r.album);
  text(", \"path\": ", r.path);
  text(", \"rel_path\": ", r.rel_path);
  out += ", \"file_size\": ";
  out += std::to_string(r.file_size);
  out += ", \"mtime\": ";
  out += std::to_string(r.mtime);
  out += ", \"duration_sec\": ";
  if (r.duration_sec) {
    append_json_number(out, *r.duration_sec, false);
  } else {
    out += "null";
  }
  text(", \"track_id\": ", r.track_id);
  text(", \"stream_url\": ", r.stream_url);
  out += '}';
}

}  // namespace

std::string home_directory() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buffer(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
  passwd entry{};
  passwd* found = nullptr;
  const int err = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
  if (err != 0 || found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0') {
    throw std::runtime_error("cannot find the home directory: HOME is not set and user " +
                             std::to_string(::getuid()) + " has no entry in the password database");
  }
  return found->pw_dir;
}

int parse_port(const std::string& text) {
  std::string_view digits(text);
  while (!digits.empty() && is_space(digits.front())) digits.remove_prefix(1);
  while (!digits.empty() && is_space(digits.back())) digits.remove_suffix(1);
  long port = 0;
  bool ok = !digits.empty() && digits.size() <= 5;
  for (const char c : digits) {
    ok = ok && c >= '0' && c <= '9';
    if (ok) port = port * 10 + (c - '0');
  }
  if (!ok || port < 1 || port > 65535) {
    throw std::runtime_error("AGENT_PORT must be a whole number from 1 to 65535, not '" + text + "'");
  }
  return static_cast<int>(port);
}

Settings read_settings() {
  Settings s;
  s.server_url = env_or("SERVER_URL", DEFAULT_SERVER_URL);
  s.user_id = env_or("USER_ID", "test-user-001");
  s.library_path = env_or("LIBRARY_PATH", "./Music");
  s.agent_port = parse_port(env_or("AGENT_PORT", "8765"));
  s.keep_serving = parse_on_off("AGENT_KEEP_SERVING", env_or("AGENT_KEEP_SERVING", ""), false);
  s.rescan = std::chrono::seconds(
      parse_whole_number("AGENT_RESCAN_SECONDS", env_or("AGENT_RESCAN_SECONDS", ""), 1, 604800, 3600));
  s.settle = std::chrono::seconds(
      parse_whole_number("AGENT_SETTLE_SECONDS", env_or("AGENT_SETTLE_SECONDS", ""), 0, 3600, 10));
  s.valid_extensions = split_at_commas(env_or("VALID_AUDIO_EXTENSIONS", ".mp3,.flac,.wav,.m4a"));
  std::string home = home_directory();
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  if (home == "/") home.clear();
  s.state_file = home + "/" + STATE_FILE_NAME;
  s.token_file = home + "/" + TOKEN_FILE_NAME;
  s.base_url_file = home + "/" + BASE_URL_FILE_NAME;
  return s;
}

const Settings& settings() {
  static const Settings fixed = read_settings();
  return fixed;
}

Json fresh_state(const std::string& user_id) {
  Json doc = Json::object();
  doc.as_object().set("user_id", Json(user_id));
  doc.as_object().set("library_version", Json());
  doc.as_object().set("tracks", Json::object());
  return doc;
}

Json load_state() { return load_state_from(settings().state_file, settings().user_id); }

Json load_state_from(const std::string& state_file, const std::string& user_id) {
  Json doc;
  try {
    const std::optional<std::string> text = read_file_if_exists(state_file);
    if (!text) return fresh_state(user_id);
    // The reader takes raw bytes as they are; a state file must be UTF-8 text, so bytes that
    // are not (a file from another program, a torn copy) make it unreadable like broken JSON.
    const std::size_t bad = invalid_utf8_offset(*text);
    if (bad != std::string::npos) {
      throw JsonError("invalid UTF-8 at byte offset " + std::to_string(bad) + " (byte 0x" +
                      hex_byte(static_cast<unsigned char>((*text)[bad])) + ")");
    }
    doc = parse_json(*text);
  } catch (const std::exception& e) {
    out_line(std::string("⚠️  Could not read state file, starting fresh: ") + e.what());
    return fresh_state(user_id);
  }
  // Not a conditional expression: with `doc` as one arm it would copy the whole document.
  if (!doc.is_object()) return fresh_state(user_id);
  return doc;
}

void save_state(const Json& doc) { save_state_to(doc, settings().state_file); }

void save_state_to(const Json& doc, const std::string& state_file) {
  replace_file_atomically(state_file, state_file + ".tmp", write_state_json(doc));
  out_line("💾 State saved to " + state_file);
}

std::string load_or_create_token(const std::string& token_file) {
  const std::string consequence =
      "; a new token would cut off the stream URLs already submitted, so fix the file, or remove "
      "it to start over";
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::optional<std::string> text;
    try {
      text = read_file_if_exists(token_file, Symlinks::Refuse);
    } catch (const std::exception& e) {
      throw std::runtime_error(std::string("cannot read the access token file: ") + e.what() +
                               consequence);
    }
    if (text) {
      std::string_view token(*text);
      while (!token.empty() && is_space(token.back())) token.remove_suffix(1);
      if (!is_valid_token(token)) {
        throw std::runtime_error("the access token file " + token_file +
                                 " does not hold a token (32 to 512 of A-Z a-z 0-9 - _ . ~)" +
                                 consequence);
      }
      return std::string(token);
    }
    const std::string token = file_server::generate_token();
    if (create_private_file_atomically(token_file, token + "\n")) return token;
    // Another run created it in the meantime: use theirs.
  }
  throw std::runtime_error("the access token file " + token_file + " keeps disappearing");
}

SubmissionBody::SubmissionBody(const std::string& user_id,
                               const std::vector<TrackRecord>& records,
                               const Json& library_version, bool replace)
    : records_(records) {
  // The version first, so that a non-finite one fails before the large part is written.
  const std::string version = write_compact_json(library_version);
  head_ = "{\"user_id\": ";
  append_json_string(head_, user_id);
  head_ += ", \"library\": [";
  tail_ = "], \"library_version\": " + version + ", \"replace\": " +
          (replace ? "true" : "false") + "}";
  size_ = head_.size() + tail_.size();
  for (std::size_t i = 0; i < records_.size(); ++i) {
    write_record(i);
    size_ += piece_.size();
  }
  rewind();
}

std::size_t SubmissionBody::read(char* out, std::size_t max) {
  std::size_t n = 0;
  while (n < max) {
    if (offset_ == piece_.size() && !next_piece()) break;
    const std::size_t k = std::min(max - n, piece_.size() - offset_);
    std::memcpy(out + n, piece_.data() + offset_, k);
    offset_ += k;
    n += k;
  }
  return n;
}

void SubmissionBody::rewind() {
  piece_ = head_;
  offset_ = 0;
  next_record_ = 0;
  tail_sent_ = false;
}

void SubmissionBody::write_record(std::size_t i) {
  piece_.clear();
  if (i > 0) piece_ += ", ";
  append_record_json(piece_, records_[i]);
}

bool SubmissionBody::next_piece() {
  if (next_record_ < records_.size()) {
    write_record(next_record_++);
  } else if (!tail_sent_) {
    piece_ = tail_;
    tail_sent_ = true;
  } else {
    return false;  // the tail stays used up
  }
  offset_ = 0;
  return true;
}

std::string submission_body(const std::string& user_id, const std::vector<TrackRecord>& records,
                            const Json& library_version, bool replace) {
  SubmissionBody source(user_id, records, library_version, replace);
  std::string body(source.size(), '\0');
  body.resize(source.read(body.data(), body.size()));
  return body;
}

void send_to_server(const std::string& user_id, const std::vector<TrackRecord>& records,
                    const Json& library_version, bool replace, const PostOptions& post) {
  const std::string& url = settings().server_url;
  out_line("➡️ POST " + url + " with " + std::to_string(records.size()) + " tracks (replace=" +
           (replace ? "True" : "False") + ", version=" + display_value(library_version) + ")");
  try {
    SubmissionBody body(user_id, records, library_version, replace);
    const HttpAnswer answer = http_post_json(url, body, post);
    out_line("✅ Server response: " + std::to_string(answer.status));
    out_line("   Body: " + utf8_prefix(answer.body_start, BODY_TEXT_CODE_POINTS));
    if (answer.status >= 400 && answer.status <= 599) throw HttpPostError(status_error(answer));
  } catch (const HttpPostCancelled&) {
    throw;  // a stop, not a failure
  } catch (const std::exception& e) {
    out_line(std::string("❌ Error sending to server: ") + e.what());
    throw;
  }
}

PassResult pass(const Settings& s, const std::string& base_url, const std::string& auth_query,
                const PassOptions& options) {
  Json state = load_state_from(s.state_file, s.user_id);                   // 5
  fix_library_version(state);                                               // 6
  // Step 9's flag is taken now: the scan takes the loaded document over, moving carried
  // entries instead of copying them (half the peak memory of a large library).
  const bool replace = has_no_tracks(state) || options.whole_library;      // 9
  ScanOptions scan_options;
  scan_options.valid_extensions = s.valid_extensions;
  scan_options.reread_all = options.whole_library;
  scan_options.entering_directory = options.entering_directory;
  scan_options.check_stop = options.check_stop;
  ScanResult scan = scan_folder_incremental(s.user_id, s.library_path, base_url, auth_query,
                                            std::move(state), scan_options);  // 7
  out_line("📁 New tracks: " + std::to_string(scan.new_count));             // 8
  out_line("🛠  Changed tracks: " + std::to_string(scan.changed_count));
  if (scan.records.empty() && !replace) {                                   // 10
    out_line("👌 No changes detected, nothing to send.");
    return PassResult::NothingToSend;
  }
  const Json* version = scan.state.find("library_version");                 // 11
  send_to_server(s.user_id, scan.records, version != nullptr ? *version : Json(), replace,
                 options.post);
  // Sent: the records are done with, and the state's text is about to be built beside the state.
  std::vector<TrackRecord>().swap(scan.records);
  save_state_to(scan.state, s.state_file);
  if (!options.base_url_file.empty()) {
    replace_file_atomically(options.base_url_file, options.base_url_file + ".tmp", base_url + "\n");
  }
  return PassResult::Sent;
}

int run(const PostOptions& post) {
  // Large buffers (the state file's text, the records' array) straight from the system and
  // back to it when freed. Left to itself, glibc raises this threshold after the first large
  // free, and the state text's doubling buffers then stay resident: 47 MB more at the save of
  // a 100,000-track first run.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  load_env_file(".env");                                                    // 1
  const Settings& s = settings();
  // Before the first thread starts, so that every thread inherits the blocked signals.
  std::optional<ServeSignals> signals;
  if (s.keep_serving) signals.emplace();
  out_line("🎵 Serving & scanning: " + s.library_path);                    // 2
  std::string token = load_or_create_token(s.token_file);
  claim_home(s);  // before anything is served, read or written
  // Never destroyed: the process ends with the server still serving, so the service can fetch
  // until the very end, and no stop() waits for a transfer in progress.
  auto& server = *new file_server::LocalFileServer(s.library_path, s.agent_port, std::nullopt,
                                                   std::move(token));
  server.start();                                                           // 3
  const std::string base_url = server.base_url();
  out_line("🔌 Local file server base_url: " + base_url);                   // 4
  if (signals) return keep_serving(s, server, *signals, post);
  PassOptions options;
  options.post = post;
  pass(s, base_url, server.auth_query(), options);                          // 5 to 11
  return 0;
}

int run_reporting_failure(const PostOptions& post) {
  int status = 1;
  try {
    status = run(post);
  } catch (const std::exception& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "thin_agent: %s\n", e.what());
  }
  std::fflush(stdout);
  std::fflush(stderr);
  return status;
}

}  // namespace agent
