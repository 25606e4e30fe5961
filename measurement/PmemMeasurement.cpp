#include <Debug.h>

#include "measurement/MeasurementDriver.h"

VOID MeasurePmemFirmware(VOID) { DEBUG((DEBUG_INFO, "Pmem MeasureFw\n")); }

UINT32 MapTpmHashAlgorithm(UINT16 Algorithm) { return 0; }
