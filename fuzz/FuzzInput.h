// Reading a fuzz input as a stream of values. Past its end every value
// reads as all ones, which is also what an absent device answers, so an
// input never runs dry in a way that holds a reader in a loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace fuzz {

class Input {
 public:
  Input(const uint8_t *data, size_t size) : data_(data), size_(size) {}

  bool empty() const { return at_ >= size_; }
  size_t left() const { return empty() ? 0 : size_ - at_; }

  uint8_t Byte() { return empty() ? 0xFF : data_[at_++]; }
  // Little-endian, `bits` of 8, 16 or 32.
  uint32_t Value(unsigned bits) {
    uint32_t value = 0;
    for (unsigned shift = 0; shift < bits; shift += 8) value |= (uint32_t)Byte() << shift;
    return value;
  }
  // Up to `count` bytes into `out`; the rest of `out` is left as it is.
  size_t Bytes(uint8_t *out, size_t count) {
    size_t taken = count < left() ? count : left();
    for (size_t i = 0; i < taken; i++) out[i] = data_[at_ + i];
    at_ += taken;
    return taken;
  }
  // What is left, consumed.
  const uint8_t *Rest(size_t *count) {
    *count = left();
    const uint8_t *rest = data_ + (size_ - *count);
    at_ = size_;
    return rest;
  }

 private:
  const uint8_t *data_;
  size_t size_;
  size_t at_ = 0;
};

// A broken expectation: libFuzzer keeps the input as a crash.
[[noreturn]] inline void Finding(const char *what) {
  std::fprintf(stderr, "finding: %s\n", what);
  std::abort();
}

}  // namespace fuzz
