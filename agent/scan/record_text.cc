#include "agent/scan/record_text.h"

#include <atomic>
#include <cstring>
#include <new>
#include <ostream>
#include <stdexcept>

namespace agent {

RecordText::RecordText(std::string_view text) {
  if (text.empty()) return;
  if (text.size() <= INLINE_MAX) {
    bits_ = INLINE | (text.size() << 1);
    std::memcpy(reinterpret_cast<char*>(&bits_) + 1, text.data(), text.size());
    return;
  }
  if (text.size() > UINT32_MAX) throw std::length_error("record text too long");
  // No terminating zero: a block is read only as a view, and a byte more would put a text of
  // 24 bytes (a 16-character id with the header) into malloc's next size of chunk.
  void* memory = ::operator new(sizeof(Block) + text.size());
  Block* b = new (memory) Block{1, static_cast<std::uint32_t>(text.size())};
  std::memcpy(b->bytes(), text.data(), text.size());
  bits_ = reinterpret_cast<std::uintptr_t>(b);
}

void RecordText::retain() const noexcept {
  if (bits_ == 0 || (bits_ & INLINE) != 0) return;
  std::atomic_ref<std::uint32_t>(block()->holders).fetch_add(1, std::memory_order_relaxed);
}

void RecordText::release() noexcept {
  if (bits_ == 0 || (bits_ & INLINE) != 0) return;
  Block* b = block();
  if (std::atomic_ref<std::uint32_t>(b->holders).fetch_sub(1, std::memory_order_acq_rel) == 1) {
    b->~Block();
    ::operator delete(b);
  }
  bits_ = 0;
}

std::ostream& operator<<(std::ostream& os, const RecordText& t) { return os << t.view(); }

}  // namespace agent
