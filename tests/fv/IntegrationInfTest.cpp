// The integration package an EDK II platform build takes: the binary module
// INF of integration/ says, field by field, what build/image's
// FerncliffMeasurement.ffs is, and the image build puts it beside the very
// image and dependency expression that file carries.
#include <gmock/gmock.h>

#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

#include "tools/fv/Volume.h"

namespace {

using namespace ferncliff::fv;

const std::string kTreeInf = FERNCLIFF_SOURCE_DIR "/integration/FerncliffMeasurement.inf";
const std::string kPackage = FERNCLIFF_SOURCE_DIR "/build/image/integration/Ferncliff";
const std::string kFfs = FERNCLIFF_SOURCE_DIR "/build/image/FerncliffMeasurement.ffs";

std::string Text(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

Bytes Read(const std::string &path) {
  std::string text = Text(path);
  return Bytes(text.begin(), text.end());
}

// An INF as EDK II's build reads the parts used here: "[Section]" headers,
// "KEY = VALUE" lines and "TYPE|FILE|..." binaries, '#' comments.
std::map<std::string, std::string> ParseInf(const std::string &text) {
  std::map<std::string, std::string> fields;
  std::istringstream lines(text);
  std::string line, section;
  while (std::getline(lines, line)) {
    line = line.substr(0, line.find('#'));
    auto trim = [](std::string s) {
      size_t from = s.find_first_not_of(" \t\r"), to = s.find_last_not_of(" \t\r");
      return from == std::string::npos ? std::string() : s.substr(from, to - from + 1);
    };
    line = trim(line);
    if (line.empty()) continue;
    if (line.front() == '[') {
      section = line.substr(1, line.find(']') - 1);
    } else if (size_t eq = line.find('='); eq != std::string::npos) {
      fields[section + "." + trim(line.substr(0, eq))] = trim(line.substr(eq + 1));
    } else if (size_t bar = line.find('|'); bar != std::string::npos) {
      std::string file = line.substr(bar + 1);
      fields[section + "." + trim(line.substr(0, bar))] = trim(file.substr(0, file.find('|')));
    }
  }
  return fields;
}

// Bytes as a table shows them: how many, and a digest (FNV-1a).
std::string Describe(const std::string &name, const std::string &bytes) {
  uint64_t hash = 0xCBF29CE484222325ull;
  for (unsigned char c : bytes) hash = (hash ^ c) * 0x100000001B3ull;
  std::ostringstream out;
  out << name << ", " << bytes.size() << " bytes, digest " << std::hex << hash;
  return out.str();
}

std::string Ucs2Text(const Bytes &body, size_t from) {
  std::string text;
  for (size_t i = from; i + 1 < body.size() && (body[i] || body[i + 1]); i += 2) {
    text += (char)body[i];
  }
  return text;
}

TEST(IntegrationInf, EveryFieldIsWhatTheFirmwareFileCarries) {
  Bytes ffs = Read(kFfs);
  ASSERT_GE(ffs.size(), kFileHeaderSize) << "build the image preset first";
  std::map<uint8_t, Bytes> sections;
  for (const SectionView &s : ParseSections(ffs, kFileHeaderSize, ffs.size())) {
    sections[s.type] = Bytes(ffs.begin() + (ptrdiff_t)(s.offset + s.header),
                             ffs.begin() + (ptrdiff_t)(s.offset + s.size));
  }
  ASSERT_EQ(sections.size(), 4u);
  std::map<std::string, std::string> inf = ParseInf(Text(kTreeInf));
  const Bytes &version = sections[kSectionVersion];
  ASSERT_GE(version.size(), 2u);

  struct Field {
    const char *inf_field;
    std::string in_inf;
    std::string in_ffs;
  };
  const Field fields[] = {
      {"FILE_GUID", inf["Defines.FILE_GUID"], Guid::At(ffs.data()).Text()},
      // A DXE_DRIVER module is packed as a driver file (type 0x07).
      {"MODULE_TYPE", inf["Defines.MODULE_TYPE"],
       ffs[18] == kFileTypeDriver ? "DXE_DRIVER" : "file type " + std::to_string(ffs[18])},
      {"BASE_NAME (the user-interface section)", inf["Defines.BASE_NAME"],
       Ucs2Text(sections[kSectionUserInterface], 0)},
      {"VERSION_STRING (the version section, build number 0)", inf["Defines.VERSION_STRING"],
       version[0] == 0 && version[1] == 0 ? Ucs2Text(version, 2) : "a build number"},
      {"PE32 (the image section)",
       Describe(inf["Binaries.X64.PE32"], Text(kPackage + "/" + inf["Binaries.X64.PE32"])),
       Describe("FerncliffMeasurement.efi",
                std::string(sections[kSectionPe32].begin(), sections[kSectionPe32].end()))},
      {"DXE_DEPEX (the dependency section)",
       Describe(inf["Binaries.X64.DXE_DEPEX"],
                Text(kPackage + "/" + inf["Binaries.X64.DXE_DEPEX"])),
       Describe("FerncliffMeasurement.depex",
                std::string(sections[kSectionDxeDepex].begin(), sections[kSectionDxeDepex].end()))},
      {"the packaged INF", Describe("the INF", Text(kPackage + "/FerncliffMeasurement.inf")),
       Describe("the INF", Text(kTreeInf))},
  };
  for (const Field &field : fields) {
    EXPECT_FALSE(field.in_inf.empty()) << field.inf_field;
    EXPECT_EQ(field.in_inf, field.in_ffs) << field.inf_field;
  }
  // The shipped image itself, not a variant, is what the package holds.
  EXPECT_EQ(Read(kPackage + "/FerncliffMeasurement.efi"),
            Read(FERNCLIFF_SOURCE_DIR "/build/image/FerncliffMeasurement.efi"));
}

}  // namespace
