// One text of a track record (a tag, a path, an id) in a word: a first scan holds a million
// records, and seven std::strings of 32 bytes each were most of what each one cost.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>

#include "json/json.h"

namespace agent {

class TextPool;

// A text that copies share: up to 7 bytes are held in the word itself, longer ones in a block
// with a count of its holders (or in a TextPool's chunk, which counts them for all its texts),
// so that the records of an album can hold one artist and one album between them. Assigning gives this copy a new block and never changes the bytes another
// copy sees; the count is kept atomically, so copies may come and go on several threads.
class RecordText {
 public:
  RecordText() noexcept = default;
  explicit RecordText(std::string_view text);
  RecordText(const RecordText& other) noexcept : bits_(other.bits_) { retain(); }
  RecordText(RecordText&& other) noexcept : bits_(other.bits_) { other.bits_ = 0; }
  ~RecordText() { release(); }

  RecordText& operator=(const RecordText& other) noexcept {
    RecordText(other).swap(*this);
    return *this;
  }
  RecordText& operator=(RecordText&& other) noexcept {
    RecordText(std::move(other)).swap(*this);
    return *this;
  }
  RecordText& operator=(std::string_view text) {
    RecordText(text).swap(*this);
    return *this;
  }
  RecordText& operator=(const std::string& text) { return *this = std::string_view(text); }
  RecordText& operator=(const char* text) { return *this = std::string_view(text); }

  void swap(RecordText& other) noexcept { std::swap(bits_, other.bits_); }

  // Valid while this text lives and is not assigned: a short text's bytes lie in the object
  // itself, so a view does not outlive a move of it either.
  std::string_view view() const noexcept {
    if ((bits_ & INLINE) != 0) {
      return {reinterpret_cast<const char*>(&bits_) + 1, static_cast<std::size_t>((bits_ & 0xff) >> 1)};
    }
    if (bits_ == 0) return {};
    if ((bits_ & POOLED) != 0) {
      const PooledBlock* p = pooled();
      return {p->bytes(), p->size};
    }
    const Block* b = block();
    return {b->bytes(), b->size};
  }
  bool empty() const noexcept { return bits_ == 0; }
  std::size_t size() const noexcept { return view().size(); }

  // Read as the std::string it stands for would be.
  operator std::string_view() const noexcept { return view(); }
  operator std::string() const { return std::string(view()); }
  operator Json() const { return Json(view()); }
  std::size_t rfind(char c) const noexcept { return view().rfind(c); }
  std::string_view substr(std::size_t pos, std::size_t n = std::string_view::npos) const {
    return view().substr(pos, n);
  }

  friend bool operator==(const RecordText& a, const RecordText& b) noexcept {
    return a.bits_ == b.bits_ || a.view() == b.view();
  }
  friend bool operator==(const RecordText& a, std::string_view b) noexcept {
    return a.view() == b;
  }
  friend std::string operator+(std::string a, const RecordText& b) {
    a += b.view();
    return a;
  }
  friend std::string operator+(const char* a, const RecordText& b) {
    return std::string(a) + b;
  }
  friend std::ostream& operator<<(std::ostream& os, const RecordText& t);

 private:
  friend class TextPool;

  // The short form keeps its length in the low byte of the word and its bytes after it.
  static_assert(std::endian::native == std::endian::little && sizeof(std::uintptr_t) == 8);
  static constexpr std::uintptr_t INLINE = 1;
  static constexpr std::size_t INLINE_MAX = sizeof(std::uintptr_t) - 1;
  // A block of a TextPool's chunk: 4-byte aligned, so the bit above INLINE is free to mark it.
  static constexpr std::uintptr_t POOLED = 2;

  struct Block {
    std::uint32_t holders;  // changed atomically: copies may go on several threads
    std::uint32_t size;
    const char* bytes() const noexcept { return reinterpret_cast<const char*>(this + 1); }
    char* bytes() noexcept { return reinterpret_cast<char*>(this + 1); }
  };

  // Its holders are counted on the chunk it lies in, `offset` bytes before it.
  struct PooledBlock {
    std::uint16_t offset;
    std::uint16_t size;
    const char* bytes() const noexcept { return reinterpret_cast<const char*>(this + 1); }
    char* bytes() noexcept { return reinterpret_cast<char*>(this + 1); }
  };

  Block* block() const noexcept { return reinterpret_cast<Block*>(bits_); }
  PooledBlock* pooled() const noexcept { return reinterpret_cast<PooledBlock*>(bits_ & ~POOLED); }
  char* pooled_chunk() const noexcept {
    return reinterpret_cast<char*>(pooled()) - pooled()->offset;
  }
  void retain() const noexcept;
  void release() noexcept;

  std::uintptr_t bits_ = 0;  // 0 is the empty text
};

// Blocks for texts made on one thread that mostly go at about the same time (a scan's paths and
// titles), cut from 64 KiB chunks instead of one allocation each: malloc's header and rounding
// were a third of what a path cost a first scan of a million files. A chunk's holders are
// counted as a block's are, so a text may outlive the pool and go on any thread; a chunk is
// freed when its last text goes, so a text kept long holds its chunk.
class TextPool {
 public:
  TextPool() = default;
  ~TextPool();
  TextPool(const TextPool&) = delete;
  TextPool& operator=(const TextPool&) = delete;

  // Reads as RecordText(text) does; only texts too long for the word and short enough for a
  // chunk come from the pool. One thread at a time.
  RecordText make(std::string_view text);

  static constexpr std::size_t CHUNK = 64 * 1024;

 private:
  char* chunk_ = nullptr;  // the chunk being filled, one of its holders
  std::size_t used_ = 0;
};

}  // namespace agent
