// The two library functions the compiler itself may call in the image:
// memcpy for large aggregate copies and memset for large zero
// initialisations. The bodies are single string instructions, so they
// cannot be turned back into calls to themselves; the x64 calling
// convention guarantees the direction flag is clear on entry.
#include <stddef.h>

extern "C" void *memcpy(void *Destination, const void *Source, size_t Count) {
  void *Result = Destination;
  __asm__ __volatile__("rep movsb" : "+D"(Destination), "+S"(Source), "+c"(Count) : : "memory");
  return Result;
}

extern "C" void *memset(void *Destination, int Value, size_t Count) {
  void *Result = Destination;
  __asm__ __volatile__("rep stosb" : "+D"(Destination), "+c"(Count) : "a"(Value) : "memory");
  return Result;
}
