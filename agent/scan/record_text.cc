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

namespace {

// A pool's chunk begins with the count of its holders: the texts cut from it and the pool while
// it cuts them.
struct ChunkHead {
  std::uint32_t holders;
};
constexpr std::size_t CHUNK_HEAD = 4;
static_assert(sizeof(ChunkHead) == CHUNK_HEAD);

std::uint32_t& holders_of(char* chunk) { return reinterpret_cast<ChunkHead*>(chunk)->holders; }

void release_chunk(char* chunk) noexcept {
  if (std::atomic_ref<std::uint32_t>(holders_of(chunk)).fetch_sub(1, std::memory_order_acq_rel) ==
      1) {
    ::operator delete(chunk);
  }
}

}  // namespace

void RecordText::retain() const noexcept {
  if (bits_ == 0 || (bits_ & INLINE) != 0) return;
  if ((bits_ & POOLED) != 0) {
    std::atomic_ref<std::uint32_t>(holders_of(pooled_chunk())).fetch_add(1,
                                                                        std::memory_order_relaxed);
    return;
  }
  std::atomic_ref<std::uint32_t>(block()->holders).fetch_add(1, std::memory_order_relaxed);
}

void RecordText::release() noexcept {
  if (bits_ == 0 || (bits_ & INLINE) != 0) return;
  if ((bits_ & POOLED) != 0) {
    release_chunk(pooled_chunk());
    bits_ = 0;
    return;
  }
  Block* b = block();
  if (std::atomic_ref<std::uint32_t>(b->holders).fetch_sub(1, std::memory_order_acq_rel) == 1) {
    b->~Block();
    ::operator delete(b);
  }
  bits_ = 0;
}

TextPool::~TextPool() {
  if (chunk_ != nullptr) release_chunk(chunk_);
}

RecordText TextPool::make(std::string_view text) {
  using Pooled = RecordText::PooledBlock;
  const std::size_t need = (sizeof(Pooled) + text.size() + 3) & ~std::size_t{3};
  if (text.size() <= RecordText::INLINE_MAX || need > CHUNK - CHUNK_HEAD) return RecordText(text);
  if (chunk_ == nullptr || used_ + need > CHUNK) {
    char* fresh = static_cast<char*>(::operator new(CHUNK));
    new (fresh) ChunkHead{1};
    if (chunk_ != nullptr) release_chunk(chunk_);
    chunk_ = fresh;
    used_ = CHUNK_HEAD;
  }
  Pooled* p = new (chunk_ + used_) Pooled{static_cast<std::uint16_t>(used_),
                                          static_cast<std::uint16_t>(text.size())};
  std::memcpy(p->bytes(), text.data(), text.size());
  used_ += need;
  std::atomic_ref<std::uint32_t>(holders_of(chunk_)).fetch_add(1, std::memory_order_relaxed);
  RecordText made;
  made.bits_ = reinterpret_cast<std::uintptr_t>(p) | RecordText::POOLED;
  return made;
}

std::ostream& operator<<(std::ostream& os, const RecordText& t) { return os << t.view(); }

}  // namespace agent
