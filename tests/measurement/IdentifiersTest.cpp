// Every GUID the driver carries, against the registry text its owner
// publishes. The simulated platform keeps copies of its own
// (sim/PlatformGuids.h), so a wrong digit in the driver fails here and in
// every lookup that depends on it, rather than only on a real platform.
#include <Guids.h>
#include <Protocol/DebugMask.h>
#include <Protocol/Pcd.h>
#include <Protocol/SerialIo.h>
#include <Protocol/SmmBase2.h>
#include <Protocol/Tcg.h>
#include <Protocol/Tcg2.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "debug/DebugConfig.h"
#include "measurement/PmemSecurityEvent.h"
#include "silicon/CsrPseudoOffsetConvertLibDxe/CsrPseudoOffsetConvertLib.h"
#include "silicon/DxeRasRcDataLib/DxeRasRcDataLib.h"
#include "silicon/NvdimmCommonLib/NvdimmCommonLib.h"
#include "silicon/SysHostPointerLib/SysHostPointerLib.h"
#include "silicon/SystemInfoLib/SystemInfoLib.h"
#include "silicon/XslHostDataLib/XslHostDataLib.h"
#include "sim/Format.h"
#include "sim/PlatformGuids.h"
#include "sim/SiliconRecords.h"

namespace {

// One GUID in up to three forms: the published text is the reference, and the two pointers are
// each checked against it, not against each other. A mistake shared by driver and simulator
// therefore still fails.
struct GuidRow {
  // Becomes the last part of the test's name, so it must be unique in the table and use only
  // letters, digits and underscores, as GoogleTest requires.
  const char *name;
  const char *text;          // as its owner publishes it
  const EFI_GUID *driver;    // the driver's constant
  const EFI_GUID *platform;  // the simulator's own copy, where it stands for the owner
};

// The rows store addresses, and the GUIDs behind them are read only when a test runs.
// PmemEventVendor is the one row without a simulator copy, so only its driver constant is
// compared. A GUID newly added to the driver is covered once it has a row here.
const GuidRow kGuids[] = {
    {"HobList", "{7739F24C-93D7-11D4-9A3A-0090273FC14D}", &gEfiHobListGuid, &sim::kHobListGuid},
    {"EndOfDxeEventGroup", "{02CE967A-DD7E-4FFC-9EE7-810CF0470880}", &gEfiEndOfDxeEventGroupGuid,
     &sim::kEndOfDxeEventGroupGuid},
    {"GenericVariable", "{59D1C24F-50F1-401A-B101-F33E0DAED443}", &gEfiGenericVariableGuid,
     &sim::kGenericVariableGuid},
    {"PmemEventVendor", "{429BDC67-5159-4916-932A-2EDE73771EDC}", &PMEM_EVENT_VENDOR_GUID, nullptr},
    {"Tcg2Protocol", "{607F766C-7455-42BE-930B-E4D76DB2720F}", &gEfiTcg2ProtocolGuid,
     &sim::kTcg2ProtocolGuid},
    {"TcgProtocol", "{F541796D-A62E-4954-A775-9584F61B9CDD}", &gEfiTcgProtocolGuid,
     &sim::kTcgProtocolGuid},
    {"StaticPointerTableHob", "{A6A8D25B-FAB2-411A-9877-FE9FE407C7BA}", &gStaticPointerTableHobGuid,
     &sim::kStaticPointerTableHobGuid},
    {"SmmBase2Protocol", "{F4CCBFB7-F6E0-47FD-9DD4-10A8F150C191}", &gEfiSmmBase2ProtocolGuid,
     &sim::kSmmBase2ProtocolGuid},
    {"SystemMemoryMapHob", "{F8870015-6994-4B98-95A2-BD56DA91C07F}", &gSystemMemoryMapHobGuid,
     &sim::kSystemMemoryMapHobGuid},
    {"SystemInfoProtocol", "{83E72B1E-6842-407C-96C3-6BDEE8255034}", &gSystemInfoProtocolGuid,
     &sim::kSystemInfoProtocolGuid},
    {"XslHostDataProtocol", "{76C8DFCE-9908-4FC2-982F-6C0302DC2F6C}", &gXslHostDataProtocolGuid,
     &sim::kXslHostDataProtocolGuid},
    {"XslHostDataPart1Hob", "{3C1526FF-D33E-4BA8-970D-4B9F289250A5}", &gXslHostDataPart1HobGuid,
     &sim::kXslHostDataPart1HobGuid},
    {"XslHostDataPart2Hob", "{7080648F-430E-430C-BC7A-6625D4583B74}", &gXslHostDataPart2HobGuid,
     &sim::kXslHostDataPart2HobGuid},
    {"XslHostDataPart3Hob", "{AC45D3D6-A36E-43A6-AD17-0A45BB47BED6}", &gXslHostDataPart3HobGuid,
     &sim::kXslHostDataPart3HobGuid},
    {"RasRcPolicyHob", "{279ED988-BFEA-43B4-B379-CE61ABDAC0B7}", &gRasRcPolicyHobGuid,
     &sim::kRasRcPolicyHobGuid},
    {"RasRcConfigHob", "{437872EF-2792-47E6-97CA-D3D8FFC739A4}", &gRasRcConfigHobGuid,
     &sim::kRasRcConfigHobGuid},
    {"CsrAccessProtocol", "{07E53E7B-E480-480D-B74D-21AE179B7178}", &gCsrAccessProtocolGuid,
     &sim::kCsrAccessProtocolGuid},
    {"DebugMaskProtocol", "{4C8A2451-C207-405B-9694-99EA13251341}", &gEfiDebugMaskProtocolGuid,
     &sim::kDebugMaskProtocolGuid},
    {"UsbSerialTokenSpace", "{3DF141BA-47EB-45B3-98C2-3041AF59DA19}", &USB_SERIAL_TOKEN_SPACE_GUID,
     &sim::kUsbSerialTokenSpaceGuid},
    {"UsbSerialDeviceType", "{A8154B55-2021-4D40-AE81-2E23A02DCC46}", &USB_SERIAL_DEVICE_TYPE_GUID,
     &sim::kUsbSerialDeviceTypeGuid},
    {"PcdProtocol", "{13A3F0F6-264A-3EF0-F2E0-DEC512342F34}", &gEfiPcdProtocolGuid,
     &sim::kPcdProtocolGuid},
    {"SerialIoProtocol", "{BB25CF6F-F1D4-11D2-9A0C-0090273FC1FD}", &gEfiSerialIoProtocolGuid,
     &sim::kSerialIoProtocolGuid},
};

// Needs no state of its own; each row becomes a separate test, so one wrong GUID does not hide
// another.
class GuidTest : public ::testing::TestWithParam<GuidRow> {};

// Compared byte for byte: the first three fields little-endian, as a GUID
// lies in memory and in every record that carries one.
TEST_P(GuidTest, DriverAndPlatformCarryThePublishedGuid) {
  const GuidRow &row = GetParam();
  // For HobList the text 7739F24C-93D7-11D4 becomes the bytes 4C F2 39 77, D7 93, D4 11, while the
  // remaining digits, 9A3A-0090273FC14D, keep their written order. Comparing the text with a plain
  // hex dump of memory would therefore mislead.
  const EFI_GUID published = sim::ParseGuid(row.text);
  // All 16 bytes must match. The check is non-fatal, so the platform copy is still compared when
  // the driver's is wrong, and one run shows which of the two differs. The failure message prints
  // the GUID actually held, to set beside the text in the row.
  EXPECT_EQ(std::memcmp(row.driver, &published, sizeof(EFI_GUID)), 0)
      << "driver: " << sim::GuidText(*row.driver);
  // The guard is required, since both memcmp and the message below would otherwise read through a
  // null pointer.
  if (row.platform != nullptr) {
    EXPECT_EQ(std::memcmp(row.platform, &published, sizeof(EFI_GUID)), 0)
        << "platform: " << sim::GuidText(*row.platform);
  }
}

// The lambda names each test after its row, giving for example
// Published/GuidTest.DriverAndPlatformCarryThePublishedGuid/HobList, so a failure points to the
// GUID and not to a table index.
INSTANTIATE_TEST_SUITE_P(Published, GuidTest, ::testing::ValuesIn(kGuids),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
