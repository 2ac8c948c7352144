#include "agent/state_file.h"

#include <exception>
#include <optional>

#include "agent/file_io.h"
#include "base/output.h"
#include "agent/settings.h"

namespace agent {
namespace {

std::string hex_byte(unsigned char b) {
  constexpr char DIGITS[] = "0123456789abcdef";
  return {DIGITS[b >> 4], DIGITS[b & 0xf]};
}

}  // namespace

Json fresh_state(const std::string& user_id) {
  Json doc = Json::object();
  doc.as_object().set("user_id", Json(user_id));
  doc.as_object().set("library_version", Json());
  doc.as_object().set("tracks", Json::object());
  return doc;
}

Json load_state() {
  const Settings s = read_settings();
  return load_state_from(s.state_file, s.user_id);
}

namespace {

// The document in `text` (nullopt: no file), read the generic way; a read failure of the file
// itself is thrown into here as `read_failure` so that it is reported the same way.
Json state_from_text(const std::optional<std::string>& text, const std::string& user_id,
                     std::exception_ptr read_failure) {
  Json doc;
  try {
    if (read_failure) std::rethrow_exception(read_failure);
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
    base::out_line(std::string("⚠️  Could not read state file, starting fresh: ") + e.what());
    return fresh_state(user_id);
  }
  // Not a conditional expression: with `doc` as one arm it would copy the whole document.
  if (!doc.is_object()) return fresh_state(user_id);
  return doc;
}

std::optional<std::string> read_state_text(const std::string& state_file,
                                           std::exception_ptr& failure) {
  try {
    return read_file_if_exists(state_file);
  } catch (const std::exception&) {
    failure = std::current_exception();
    return std::nullopt;
  }
}

}  // namespace

Json load_state_from(const std::string& state_file, const std::string& user_id) {
  std::exception_ptr failure;
  const std::optional<std::string> text = read_state_text(state_file, failure);
  return state_from_text(text, user_id, failure);
}

LoadedState load_state_for_pass(const std::string& state_file, const std::string& user_id) {
  LoadedState loaded;
  loaded.index = StateIndex::open(state_file);
  if (!loaded.index) loaded.doc = load_state_from(state_file, user_id);
  return loaded;
}

void save_state(const Json& doc) { save_state_to(doc, read_settings().state_file); }

void save_state_to(const Json& doc, const std::string& state_file) {
  replace_file_atomically(state_file, state_file + ".tmp", write_state_json(doc));
  base::out_line("💾 State saved to " + state_file);
}

void save_state_to(const IndexedState& state, const std::vector<TrackRecord>& records,
                   const std::string& state_file,
                   const std::vector<std::uint32_t>* run_starts, std::vector<StateRun>* runs) {
  save_state_pieces_to(state_file, [&](const std::function<void(std::string_view)>& write) {
    write_indexed_state(state, records, write, run_starts, runs);
  });
}

void save_state_pieces_to(
    const std::string& state_file,
    const std::function<void(const std::function<void(std::string_view)>&)>& produce) {
  replace_file_atomically(state_file, state_file + ".tmp", produce);
  base::out_line("💾 State saved to " + state_file);
}

std::optional<std::string> read_remembered_base_url(const std::string& path) {
  std::optional<std::string> text;
  try {
    text = read_file_if_exists(path, Symlinks::Refuse);
  } catch (const std::exception&) {
    // Unreadable, or a link (a dotfile manager's): not trusted, so not known.
    return std::nullopt;
  }
  if (!text) return std::nullopt;
  while (!text->empty() && (text->back() == '\n' || text->back() == ' ' || text->back() == '\r' ||
                            text->back() == '\t')) {
    text->pop_back();
  }
  if (text->empty()) return std::nullopt;
  return text;
}

}  // namespace agent
