// What ferncliff-qemu reads in a debug firmware's own output: the core's
// dispatch of the driver, assertions (also while the output still grows),
// and error lines that name the driver's file, image, handles or memory,
// told apart from the many that name someone else. Logs of a few lines in
// the debug firmware's own wording.
#include <gmock/gmock.h>

#include "tools/ferncliff-qemu/FirmwareLog.h"

namespace {

using ferncliff::qemu::Check;
using ferncliff::qemu::CheckFirmwareOutput;
using ferncliff::qemu::DriverHoldings;
using ferncliff::qemu::FirmwareAssertion;
using ferncliff::qemu::ParseHoldings;

// The driver as the harness reports it: image at 0x1E5E8000 (0x6000
// bytes), its image handle and one more, one pool and one page range.
DriverHoldings Driver() {
  return ParseHoldings({"stage driver", "driver-image 0x1e810398 0x1e5e8000 0x6000",
                        "driver-resident 1", "driver-handle 0x1e810398", "driver-handle 0x1e80cc18",
                        "driver-memory pages 0x1f64b000 0x3000",
                        "driver-memory pool 0x1e59f018 0x8f84", "driver-holdings 4 0 1"});
}

// The core's lines of a good dispatch of the driver.
const std::string kDispatch =
    "Loading driver B84E231E-630E-44BE-90A6-B6EF0EE00572\n"
    "InstallProtocolInterface: 5B1B31A1-9562-11D2-8E3F-00A0C969723B 1E80C040\n"
    "ConvertPages: failed to find range 140000000 - 140005FFF\n"
    "Loading driver at 0x0001E5E8000 EntryPoint=0x0001E5EA08D \n"
    "InstallProtocolInterface: 76C8DFCE-9908-4FC2-982F-6C0302DC2F6C 1F64B000\n";

TEST(FirmwareLog, ReadsWhatTheHarnessReportsOfTheDriver) {
  DriverHoldings driver = Driver();
  EXPECT_TRUE(driver.image_known);
  EXPECT_EQ(driver.image_base, 0x1E5E8000u);
  EXPECT_EQ(driver.image_size, 0x6000u);
  EXPECT_THAT(driver.handles, ::testing::ElementsAre(0x1E810398u, 0x1E80CC18u));
  EXPECT_THAT(driver.memory,
              ::testing::ElementsAre(std::pair<uint64_t, uint64_t>{0x1F64B000, 0x3000},
                                     std::pair<uint64_t, uint64_t>{0x1E59F018, 0x8F84}));
  EXPECT_TRUE(driver.complete);
  EXPECT_EQ(driver.freed, 1u);
}

struct LogCase {
  const char *name;
  std::string log;
  std::string expected_failure;  // the status text of an entry point that fails
  bool dispatched, no_assertion, nothing_against;
  const char *detail;  // in the first failing check's detail, when one fails
};

void PrintTo(const LogCase &c, std::ostream *out) { *out << c.name; }

class FirmwareLogCase : public ::testing::TestWithParam<LogCase> {};

TEST_P(FirmwareLogCase, ChecksWhatTheFirmwareSaysOfTheDriver) {
  const LogCase &c = GetParam();
  std::vector<Check> checks = CheckFirmwareOutput(c.log, Driver(), c.expected_failure);
  ASSERT_EQ(checks.size(), 3u);
  EXPECT_EQ(checks[0].ok, c.dispatched) << checks[0].detail;
  EXPECT_EQ(checks[1].ok, c.no_assertion) << checks[1].detail;
  EXPECT_EQ(checks[2].ok, c.nothing_against) << checks[2].detail;
  for (const Check &check : checks) {
    if (!check.ok) {
      EXPECT_THAT(check.detail, ::testing::HasSubstr(c.detail));
      break;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Logs, FirmwareLogCase,
    ::testing::Values(
        // The failed placement at the image's preferred base names no address
        // the driver holds.
        LogCase{"Clean",
                kDispatch + "PciSioSerial: Create SIO child serial device - Device Error\n", "",
                true, true, true, ""},
        LogCase{"NeverLoaded",
                "Driver B84E231E-630E-44BE-90A6-B6EF0EE00572 was discovered but not loaded!!\n", "",
                false, true, true, "discovered but not loaded"},
        // Loaded somewhere the harness did not see the driver.
        LogCase{"LoadedElsewhere",
                "Loading driver B84E231E-630E-44BE-90A6-B6EF0EE00572\n"
                "Loading driver at 0x0001E700000 EntryPoint=0x0001E70208D \n",
                "", false, true, true, "at the driver's address"},
        LogCase{"Assertion",
                kDispatch +
                    "ASSERT /edk2/MdeModulePkg/Core/Dxe/Mem/Pool.c(710): Head->Signature == 1\n",
                "", true, false, true, "Pool.c(710)"},
        LogCase{"ErrorAtAnAddressInTheImage",
                kDispatch + "Error: Image at 0001E5E8000 start failed: Invalid Parameter\n", "",
                true, true, false, "start failed: Invalid Parameter"},
        // The entry point's failure the simulator predicts is no complaint;
        // another status is.
        LogCase{"PredictedFailure",
                kDispatch + "Error: Image at 0001E5E8000 start failed: Load Error\n", "Load Error",
                true, true, true, ""},
        LogCase{"OtherFailureThanPredicted",
                kDispatch + "Error: Image at 0001E5E8000 start failed: Out of Resources\n",
                "Load Error", true, true, false, "Out of Resources"},
        LogCase{"ErrorInsideHeldPool",
                kDispatch + "CoreFreePool: invalid buffer 0x000000001E5A0000\n", "", true, true,
                false, "1E5A0000"},
        LogCase{"ErrorInsideHeldPages",
                kDispatch + "ConvertPages: failed to find range 1F64C000 - 1F64CFFF\n", "", true,
                true, false, "1F64C000"},
        LogCase{"ErrorNamingAHandle", kDispatch + "OpenProtocol: Invalid handle 1E80CC18\n", "",
                true, true, false, "1E80CC18"},
        LogCase{"ErrorNamingTheFile",
                kDispatch + "Security violation: B84E231E-630E-44BE-90A6-B6EF0EE00572\n", "", true,
                true, false, "Security violation"},
        // After a failed start the core unloads the image; the next image it
        // loads there, and what is said of it, is not the driver.
        LogCase{"AnotherImageWhereTheUnloadedDriverWas",
                kDispatch +
                    "Error: Image at 0001E5E8000 start failed: Load Error\n"
                    "Loading driver at 0x0001E5E8000 EntryPoint=0x0001E5E90B0 WatchdogTimer.efi\n"
                    "Error: Image at 0001E5E8000 start failed: Unsupported\n",
                "Load Error", true, true, true, ""},
        LogCase{"TheNextImageIsNotTheDriversLoad",
                "Loading driver B84E231E-630E-44BE-90A6-B6EF0EE00572\n"
                "Loading driver at 0x0001E5E8000 EntryPoint=0x0001E5E90B0 WatchdogTimer.efi\n",
                "", false, true, true, "at the driver's address"},
        // Before the driver's dispatch its address belonged to another image.
        LogCase{"EarlierImageAtTheSameAddress",
                "Loading driver at 0x0001E5E9000 EntryPoint=0x0001E5EB968 QemuRamfbDxe.efi\n"
                "Error: Image at 0001E5E9000 start failed: Not Found\n" +
                    kDispatch,
                "", true, true, true, ""},
        // A GUID's parts are no addresses, even where one would fall in the
        // driver's pool.
        LogCase{"GuidPartsAreNoAddresses",
                kDispatch + "Failed to locate 1E59F018-0000-0000-0000-000000000000\n", "", true,
                true, true, ""},
        // Lines that name the driver without complaining are no complaint.
        LogCase{
            "InformationAboutTheDriver",
            kDispatch + "InstallProtocolInterface: 4C8A2451-C207-405B-9694-99EA13251341 1E5EC000\n",
            "", true, true, true, ""}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(FirmwareLog, AnAssertionCountsOnceItsLineIsWholeWithTheStatusLineBeforeIt) {
  std::string log =
      "Loading driver 0123\n\nASSERT_EFI_ERROR (Status = Not Found)\nASSERT /edk2/X.c(";
  size_t scanned = 0;
  EXPECT_EQ(FirmwareAssertion(log, 0, &scanned), "");
  EXPECT_EQ(scanned, log.rfind('\n') + 1);
  log += "12): !(((INTN)(RETURN_STATUS)(Status)) < 0)\n";
  EXPECT_EQ(FirmwareAssertion(log, scanned, &scanned),
            "ASSERT_EFI_ERROR (Status = Not Found) ASSERT /edk2/X.c(12): "
            "!(((INTN)(RETURN_STATUS)(Status)) < 0)");
  EXPECT_EQ(scanned, log.size());
  // Words that merely begin like it are no assertion.
  EXPECT_EQ(FirmwareAssertion("ASSERTED nothing\nDxeAssertHandler ok\n", 0, &scanned), "");
}

}  // namespace
