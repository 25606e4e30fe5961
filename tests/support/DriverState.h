// Test support: puts every module-level variable of the driver back to its
// load-time value, so tests in one process do not see each other's state.
#pragma once

void ResetDriverState();
