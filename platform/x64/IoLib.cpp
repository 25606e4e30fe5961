// x64 backend of kit/IoLib.h: port I/O and MSRs as the instructions
// themselves, memory-mapped I/O as single volatile accesses of the
// requested width.
#include "kit/IoLib.h"

// Volatile orders the device accesses among themselves only; the empty asm
// with a memory clobber also keeps ordinary loads and stores (a buffer the
// device reads, a flag it sets) on their side of the access.
#define IO_COMPILER_FENCE() __asm__ __volatile__("" ::: "memory")

UINT8 IoRead8(UINTN Port) {
  UINT8 Value;
  __asm__ __volatile__("inb %w1, %b0" : "=a"(Value) : "Nd"((UINT16)Port) : "memory");
  return Value;
}

UINT16 IoRead16(UINTN Port) {
  UINT16 Value;
  __asm__ __volatile__("inw %w1, %w0" : "=a"(Value) : "Nd"((UINT16)Port) : "memory");
  return Value;
}

UINT32 IoRead32(UINTN Port) {
  UINT32 Value;
  __asm__ __volatile__("inl %w1, %k0" : "=a"(Value) : "Nd"((UINT16)Port) : "memory");
  return Value;
}

UINT8 IoWrite8(UINTN Port, UINT8 Value) {
  __asm__ __volatile__("outb %b0, %w1" : : "a"(Value), "Nd"((UINT16)Port) : "memory");
  return Value;
}

UINT16 IoWrite16(UINTN Port, UINT16 Value) {
  __asm__ __volatile__("outw %w0, %w1" : : "a"(Value), "Nd"((UINT16)Port) : "memory");
  return Value;
}

UINT32 IoWrite32(UINTN Port, UINT32 Value) {
  __asm__ __volatile__("outl %k0, %w1" : : "a"(Value), "Nd"((UINT16)Port) : "memory");
  return Value;
}

UINT8 MmioRead8(UINTN Address) {
  IO_COMPILER_FENCE();
  UINT8 Value = *(volatile UINT8 *)Address;
  IO_COMPILER_FENCE();
  return Value;
}

UINT16 MmioRead16(UINTN Address) {
  IO_COMPILER_FENCE();
  UINT16 Value = *(volatile UINT16 *)Address;
  IO_COMPILER_FENCE();
  return Value;
}

UINT32 MmioRead32(UINTN Address) {
  IO_COMPILER_FENCE();
  UINT32 Value = *(volatile UINT32 *)Address;
  IO_COMPILER_FENCE();
  return Value;
}

UINT8 MmioWrite8(UINTN Address, UINT8 Value) {
  IO_COMPILER_FENCE();
  *(volatile UINT8 *)Address = Value;
  IO_COMPILER_FENCE();
  return Value;
}

UINT16 MmioWrite16(UINTN Address, UINT16 Value) {
  IO_COMPILER_FENCE();
  *(volatile UINT16 *)Address = Value;
  IO_COMPILER_FENCE();
  return Value;
}

UINT32 MmioWrite32(UINTN Address, UINT32 Value) {
  IO_COMPILER_FENCE();
  *(volatile UINT32 *)Address = Value;
  IO_COMPILER_FENCE();
  return Value;
}

UINT64 AsmReadMsr64(UINT32 Index) {
  UINT32 Low;
  UINT32 High;
  __asm__ __volatile__("rdmsr" : "=a"(Low), "=d"(High) : "c"(Index));
  return ((UINT64)High << 32) | Low;
}
