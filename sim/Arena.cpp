/*
 * Keeps two ordered maps of offsets, free and used, that together cover the range without overlap.
 * Allocate takes the lowest free stretch that is long enough and splits it; Free moves a stretch
 * back and merges it with its neighbours. Only the bytes asked for are unpoisoned, so rounding and
 * gap stay poisoned.
 */
#include "sim/Arena.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/asan_interface.h>
#define FERNCLIFF_ASAN 1
#endif
#endif

namespace sim {

namespace {
constexpr size_t kAlign = 16;
// Room left after every block, so that an overrun lands in poisoned memory.
constexpr size_t kGap = 16;

size_t RoundUp(size_t value) { return (value + kAlign - 1) / kAlign * kAlign; }
}  // namespace

void PoisonMemory(const void *address, size_t size) {
#ifdef FERNCLIFF_ASAN
  ASAN_POISON_MEMORY_REGION(address, size);
#else
  (void)address;
  (void)size;
#endif
}

void UnpoisonMemory(const void *address, size_t size) {
#ifdef FERNCLIFF_ASAN
  ASAN_UNPOISON_MEMORY_REGION(address, size);
#else
  (void)address;
  (void)size;
#endif
}

Arena::Arena(uint8_t *base, size_t size) : base_(base), size_(size) {
  free_[0] = size;
  PoisonMemory(base, size);
}

void *Arena::Allocate(size_t size) {
  // Refusing oversized requests first also keeps the rounding below from wrapping to a small
  // length.
  if (size > size_) return nullptr;
  // A request for 20 bytes takes 32 + 16 = 48, so in a fresh arena the second block starts at
  // offset 48.
  size_t length = RoundUp(size == 0 ? 1 : size) + kGap;
  for (auto it = free_.begin(); it != free_.end(); ++it) {
    if (it->second < length) continue;
    size_t offset = it->first, room = it->second;
    free_.erase(it);
    if (room > length) free_[offset + length] = room - length;
    used_[offset] = length;
    UnpoisonMemory(base_ + offset, size == 0 ? 1 : size);
    return base_ + offset;
  }
  return nullptr;
}

bool Arena::Free(void *block) {
  if (!Contains(block)) return false;
  size_t offset = (size_t)(static_cast<uint8_t *>(block) - base_);
  auto it = used_.find(offset);
  // Keys are start offsets, so a pointer into the middle of a block is refused here, as is one
  // already given back.
  if (it == used_.end()) return false;
  size_t length = it->second;
  used_.erase(it);
  PoisonMemory(base_ + offset, length);
  // Joined with the free neighbours, so the arena does not fragment.
  auto next = free_.find(offset + length);
  if (next != free_.end()) {
    length += next->second;
    free_.erase(next);
  }
  auto after = free_.lower_bound(offset);
  if (after != free_.begin()) {
    auto before = std::prev(after);
    if (before->first + before->second == offset) {
      before->second += length;
      return true;
    }
  }
  free_[offset] = length;
  return true;
}

bool Arena::Contains(const void *address) const {
  const uint8_t *at = static_cast<const uint8_t *>(address);
  return at >= base_ && at < base_ + size_;
}

}  // namespace sim
