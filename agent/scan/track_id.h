// A track record's id in the record itself: a first scan holds a million records, and a
// 16-character id held as a RecordText cost a 32-byte block beside each of them.
#pragma once

#include <cstddef>
#include <cstring>
#include <iosfwd>
#include <new>
#include <string>
#include <string_view>

#include "agent/scan/record_text.h"
#include "json/json.h"

namespace agent {

// Ids of exactly 16 bytes (every id the scan makes) are held in the object's 16 bytes. Any other
// id (a state file may carry one of any length) is a RecordText in the first word, marked by
// OTHER in the last byte; a 16-byte id ending in that byte, which no UTF-8 text holds, is kept
// the same way so that the mark is never mistaken for the id's own byte.
class TrackId {
 public:
  static constexpr std::size_t INLINE_SIZE = 16;

  TrackId() noexcept { become_other(RecordText()); }
  explicit TrackId(std::string_view text) {
    if (text.size() == INLINE_SIZE && static_cast<unsigned char>(text.back()) != OTHER) {
      std::memcpy(bytes_, text.data(), INLINE_SIZE);
    } else {
      become_other(RecordText(text));
    }
  }
  TrackId(const TrackId& other) noexcept {
    if (other.is_inline()) {
      std::memcpy(bytes_, other.bytes_, INLINE_SIZE);
    } else {
      become_other(RecordText(other.other()));
    }
  }
  TrackId(TrackId&& other) noexcept {
    if (other.is_inline()) {
      std::memcpy(bytes_, other.bytes_, INLINE_SIZE);
    } else {
      become_other(std::move(other.other()));
    }
  }
  ~TrackId() {
    if (!is_inline()) other().~RecordText();
  }

  TrackId& operator=(const TrackId& other) noexcept {
    TrackId(other).swap(*this);
    return *this;
  }
  TrackId& operator=(TrackId&& other) noexcept {
    TrackId(std::move(other)).swap(*this);
    return *this;
  }
  TrackId& operator=(std::string_view text) {
    TrackId(text).swap(*this);
    return *this;
  }
  TrackId& operator=(const std::string& text) { return *this = std::string_view(text); }
  TrackId& operator=(const char* text) { return *this = std::string_view(text); }

  // Either form is a word that may be moved as bytes: a RecordText owns its block through the
  // word alone.
  void swap(TrackId& other) noexcept {
    unsigned char held[INLINE_SIZE];
    std::memcpy(held, bytes_, INLINE_SIZE);
    std::memcpy(bytes_, other.bytes_, INLINE_SIZE);
    std::memcpy(other.bytes_, held, INLINE_SIZE);
  }

  // Valid while this id lives and is not assigned; a view of an inline id does not outlive a
  // move of it either.
  std::string_view view() const noexcept {
    if (is_inline()) return {reinterpret_cast<const char*>(bytes_), INLINE_SIZE};
    return other().view();
  }
  bool empty() const noexcept { return view().empty(); }
  std::size_t size() const noexcept { return view().size(); }

  operator std::string_view() const noexcept { return view(); }
  operator std::string() const { return std::string(view()); }
  operator Json() const { return Json(view()); }

  friend bool operator==(const TrackId& a, const TrackId& b) noexcept {
    return a.view() == b.view();
  }
  friend bool operator==(const TrackId& a, std::string_view b) noexcept { return a.view() == b; }
  friend std::string operator+(std::string a, const TrackId& b) {
    a += b.view();
    return a;
  }
  friend std::string operator+(const char* a, const TrackId& b) { return std::string(a) + b; }
  friend std::ostream& operator<<(std::ostream& os, const TrackId& id);

 private:
  static constexpr unsigned char OTHER = 0xff;

  bool is_inline() const noexcept { return bytes_[INLINE_SIZE - 1] != OTHER; }
  RecordText& other() noexcept { return *std::launder(reinterpret_cast<RecordText*>(bytes_)); }
  const RecordText& other() const noexcept {
    return *std::launder(reinterpret_cast<const RecordText*>(bytes_));
  }
  // Over storage that holds no live RecordText.
  void become_other(RecordText&& text) noexcept {
    std::memset(bytes_, 0, INLINE_SIZE);
    new (bytes_) RecordText(std::move(text));
    bytes_[INLINE_SIZE - 1] = OTHER;
  }

  alignas(RecordText) unsigned char bytes_[INLINE_SIZE];
};

static_assert(sizeof(TrackId) == TrackId::INLINE_SIZE && sizeof(RecordText) < TrackId::INLINE_SIZE);

}  // namespace agent
