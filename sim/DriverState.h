// Puts every module-level variable of the driver back to its load-time
// value, so tests and boots in one process do not see each other's state.
// Every library with module state lists its variables in DriverState.cpp.
#pragma once

void ResetDriverState();
