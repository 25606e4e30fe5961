// A first-fit allocator over a range of simulated memory. The same calls in
// the same order give the same addresses, so two boots of one machine can
// be compared line by line. Blocks are 16-byte aligned and apart; under
// AddressSanitizer the gaps and freed blocks are poisoned, so an overrun
// of a buffer still shows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>

namespace sim {

class Arena {
 public:
  Arena() = default;
  Arena(uint8_t *base, size_t size);

  // A block of `size` bytes (at least 1), or null when none is free.
  void *Allocate(size_t size);
  // Gives back a block Allocate returned; false for any other pointer.
  bool Free(void *block);
  bool Contains(const void *address) const;

 private:
  uint8_t *base_ = nullptr;
  size_t size_ = 0;
  std::map<size_t, size_t> free_;  // offset -> length, apart from each other
  std::map<size_t, size_t> used_;  // offset -> length taken (gap included)
};

// Marks memory as unusable or usable for AddressSanitizer (no-ops without it).
void PoisonMemory(const void *address, size_t size);
void UnpoisonMemory(const void *address, size_t size);

}  // namespace sim
