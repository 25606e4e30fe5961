#include "tests/support/DriverState.h"

#include "kit/HobLib.h"
#include "kit/ServicesTables.h"

// Every library with module state adds its variables here.
void ResetDriverState() {
  gImageHandle = nullptr;
  gST = nullptr;
  gBS = nullptr;
  gRT = nullptr;
  mHobList = nullptr;
}
