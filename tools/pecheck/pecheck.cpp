// pecheck: reads a PE image and checks it as a firmware boot-service driver.
//
//   pecheck [--map IMAGE.map] IMAGE.efi   one line per check; exit 0 when all pass
//   pecheck --sizes IMAGE.efi             bytes per section and in total
//
// With --map (an lld-link /lldmap file), the entry point must also be the
// address of DriverImageEntry.
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "PeCheck.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: pecheck [--map IMAGE.map] IMAGE.efi\n"
               "       pecheck --sizes IMAGE.efi\n");
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  bool Sizes = false;
  std::string MapPath;
  std::string ImagePath;
  for (int Index = 1; Index < argc; Index++) {
    std::string_view Arg = argv[Index];
    if (Arg == "--sizes") {
      Sizes = true;
    } else if (Arg == "--map" && Index + 1 < argc) {
      MapPath = argv[++Index];
    } else if (!Arg.empty() && Arg[0] != '-' && ImagePath.empty()) {
      ImagePath = std::string(Arg);
    } else {
      return Usage();
    }
  }
  if (ImagePath.empty() || (Sizes && !MapPath.empty())) {
    return Usage();
  }

  std::optional<std::vector<uint8_t>> Bytes = pecheck::ReadFile(ImagePath);
  if (!Bytes) {
    std::fprintf(stderr, "pecheck: cannot read %s\n", ImagePath.c_str());
    return 2;
  }
  pecheck::Image Image = pecheck::Parse(std::move(*Bytes));

  if (Sizes) {
    if (!Image.Valid()) {
      std::fprintf(stderr, "pecheck: %s: %s\n", ImagePath.c_str(), Image.Error.c_str());
      return 1;
    }
    std::fputs(pecheck::SizeTable(Image).c_str(), stdout);
    return 0;
  }

  std::optional<uint32_t> Entry;
  if (!MapPath.empty()) {
    std::optional<std::vector<uint8_t>> Map = pecheck::ReadFile(MapPath);
    if (!Map) {
      std::fprintf(stderr, "pecheck: cannot read %s\n", MapPath.c_str());
      return 2;
    }
    Entry = pecheck::FindSymbolInLldMap(std::string(Map->begin(), Map->end()), "DriverImageEntry");
    if (!Entry) {
      std::fprintf(stderr, "pecheck: %s names no DriverImageEntry\n", MapPath.c_str());
      return 1;
    }
  }

  bool AllPassed = true;
  for (const pecheck::CheckResult &Result : pecheck::CheckDriverImage(Image, Entry)) {
    std::printf("%-4s %-20s %s\n", Result.Passed ? "ok" : "FAIL", Result.Name.c_str(),
                Result.Detail.c_str());
    AllPassed = AllPassed && Result.Passed;
  }
  return AllPassed ? 0 : 1;
}
