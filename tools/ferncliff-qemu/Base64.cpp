#include "tools/ferncliff-qemu/Base64.h"

namespace ferncliff::qemu {

std::string ToBase64(const uint8_t *data, size_t size) {
  static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  for (size_t i = 0; i < size; i += 3) {
    uint32_t group = (uint32_t)data[i] << 16;
    if (i + 1 < size) group |= (uint32_t)data[i + 1] << 8;
    if (i + 2 < size) group |= data[i + 2];
    text += kDigits[group >> 18 & 63];
    text += kDigits[group >> 12 & 63];
    text += i + 1 < size ? kDigits[group >> 6 & 63] : '=';
    text += i + 2 < size ? kDigits[group & 63] : '=';
  }
  return text;
}

bool FromBase64(std::string_view text, std::vector<uint8_t> *out) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  out->clear();
  if (text.size() % 4) return false;
  uint32_t group = 0;
  for (size_t i = 0; i < text.size(); i++) {
    const size_t left = text.size() - i;
    if (text[i] == '=') {
      if (left > 2 || (left == 2 && text[i + 1] != '=') || i % 4 < 2) return false;
      continue;
    }
    const int v = value(text[i]);
    if (v < 0) return false;
    group = group << 6 | (uint32_t)v;
    if (i % 4 == 1) out->push_back((uint8_t)(group >> 4));
    if (i % 4 == 2) out->push_back((uint8_t)(group >> 2));
    if (i % 4 == 3) out->push_back((uint8_t)group);
  }
  return true;
}

}  // namespace ferncliff::qemu
