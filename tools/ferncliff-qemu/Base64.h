// Base64 as busybox's base64 writes and reads it: how files cross the
// guest's serial ports.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ferncliff::qemu {

std::string ToBase64(const uint8_t *data, size_t size);
// Strict: only base64's digits, in groups of four, and its padding at the
// end; false for anything else.
bool FromBase64(std::string_view text, std::vector<uint8_t> *out);

}  // namespace ferncliff::qemu
