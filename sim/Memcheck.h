// Valgrind memcheck's view of memory definedness, for checks that only
// mean something under memcheck: outside it every byte counts as defined
// and marking does nothing, at the cost of a few instructions.
#pragma once

#include <valgrind/memcheck.h>

#include <cstddef>
#include <cstdint>

namespace sim {

// Tells memcheck that the bytes hold nothing yet, whatever was stored in
// them, so that a reader that uses them before writing them is reported.
inline void MarkUndefined(const void *start, size_t size) {
  (void)VALGRIND_MAKE_MEM_UNDEFINED(start, size);
}

// The offset of the first byte memcheck knows to be uninitialised, or
// `size` when every byte is defined (always, outside memcheck). A found
// byte is also reported by memcheck itself, with the stack that got here.
inline size_t FirstUndefinedByte(const void *start, size_t size) {
  uintptr_t bad = VALGRIND_CHECK_MEM_IS_DEFINED(start, size);
  return bad == 0 ? size : (size_t)(bad - (uintptr_t)start);
}

}  // namespace sim
