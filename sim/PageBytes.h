// Bytes in whole pages of their own: page-aligned, the allocation rounded
// up to whole pages and zeroed. The simulated firmware's memory map lists
// memory a page at a time, as a real one does, so what it lists must be
// readable to the last byte of its last page; records that a HOB or a
// protocol leads to live in such storage.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

namespace sim {

inline constexpr size_t kPageBytes = 4096;

template <class T>
struct PageAllocator {
  using value_type = T;
  PageAllocator() = default;
  template <class U>
  PageAllocator(const PageAllocator<U> &) {}
  T *allocate(size_t count) {
    size_t bytes = (count * sizeof(T) + kPageBytes - 1) / kPageBytes * kPageBytes;
    void *pages = std::aligned_alloc(kPageBytes, bytes ? bytes : kPageBytes);
    if (!pages) throw std::bad_alloc();
    std::memset(pages, 0, bytes ? bytes : kPageBytes);
    return static_cast<T *>(pages);
  }
  void deallocate(T *pages, size_t) { std::free(pages); }
  template <class U>
  bool operator==(const PageAllocator<U> &) const {
    return true;
  }
};

using PageBytes = std::vector<uint8_t, PageAllocator<uint8_t>>;

}  // namespace sim
