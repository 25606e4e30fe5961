// The integration package an EDK II platform build takes: the binary module
// INF of integration/ says, field by field, what build/image's
// FerncliffMeasurement.ffs is; its package declares the dynamic setting the
// driver reads under the driver's own token space and number; and the image
// build puts both beside the very image and dependency expression that file
// carries.
#include <gmock/gmock.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

#include "debug/DebugConfig.h"
#include "tools/fv/Volume.h"

namespace {

using namespace ferncliff::fv;

const std::string kTreeInf = FERNCLIFF_SOURCE_DIR "/integration/FerncliffMeasurement.inf";
const std::string kTreeDec = FERNCLIFF_SOURCE_DIR "/integration/FerncliffPkg.dec";
const std::string kPackage = FERNCLIFF_SOURCE_DIR "/build/image/integration/FerncliffPkg";
const std::string kFfs = FERNCLIFF_SOURCE_DIR "/build/image/FerncliffMeasurement.ffs";

std::string Text(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// An INF or a DEC as EDK II's build reads the parts used here, by
// "SECTION.NAME": "KEY = VALUE" lines; "NAME|FIELD|..." lines (binaries,
// PCDs) with the fields after NAME; other lines with no value. '#' starts a
// comment.
std::map<std::string, std::string> Parse(const std::string &text) {
  auto trim = [](const std::string &s) {
    size_t from = s.find_first_not_of(" \t\r"), to = s.find_last_not_of(" \t\r");
    return from == std::string::npos ? std::string() : s.substr(from, to - from + 1);
  };
  std::map<std::string, std::string> fields;
  std::istringstream lines(text);
  std::string line, section;
  while (std::getline(lines, line)) {
    line = trim(line.substr(0, line.find('#')));
    if (line.empty()) continue;
    if (line.front() == '[') {
      section = line.substr(1, line.find(']') - 1);
    } else if (size_t eq = line.find('='); eq != std::string::npos) {
      fields[section + "." + trim(line.substr(0, eq))] = trim(line.substr(eq + 1));
    } else if (size_t bar = line.find('|'); bar != std::string::npos) {
      fields[section + "." + trim(line.substr(0, bar))] = trim(line.substr(bar + 1));
    } else {
      fields[section + "." + line] = "";
    }
  }
  return fields;
}

// The n-th of the '|'-separated fields.
std::string Nth(const std::string &fields, size_t n) {
  std::istringstream parts(fields);
  std::string part;
  for (size_t i = 0; std::getline(parts, part, '|'); i++) {
    if (i == n) return part;
  }
  return "";
}

// A GUID as a DEC writes it, "{ 0x3DF141BA, 0x47EB, 0x45B3, { 0x98, ... }}",
// in the registry form.
std::string DecGuid(const std::string &value) {
  std::vector<unsigned long> n;
  for (size_t at = value.find("0x"); at != std::string::npos; at = value.find("0x", at + 2)) {
    n.push_back(std::stoul(value.substr(at), nullptr, 16));
  }
  if (n.size() != 11) return "a GUID of " + std::to_string(n.size()) + " numbers";
  char text[40];
  std::snprintf(text, sizeof(text), "%08lX-%04lX-%04lX-%02lX%02lX-%02lX%02lX%02lX%02lX%02lX%02lX",
                n[0], n[1], n[2], n[3], n[4], n[5], n[6], n[7], n[8], n[9], n[10]);
  return text;
}

// Bytes as the table shows them: a name, how many, and a digest (FNV-1a).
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

TEST(IntegrationInf, EveryFieldIsWhatTheFirmwareFileAndTheDriverCarry) {
  std::string file = Text(kFfs);
  Bytes ffs(file.begin(), file.end());
  ASSERT_GE(ffs.size(), kFileHeaderSize) << "build the image preset first";
  std::map<uint8_t, std::string> sections;
  for (const SectionView &s : ParseSections(ffs, kFileHeaderSize, ffs.size())) {
    sections[s.type] = file.substr(s.offset + s.header, s.size - s.header);
  }
  ASSERT_EQ(sections.size(), 4u);
  const std::string &version = sections[kSectionVersion];
  ASSERT_GE(version.size(), 2u);

  std::map<std::string, std::string> inf = Parse(Text(kTreeInf));
  std::map<std::string, std::string> dec = Parse(Text(kTreeDec));
  std::string pcd;  // the setting the INF names, as TOKENSPACE.NAME
  for (const auto &[key, value] : inf) {
    if (key.rfind("PcdEx.", 0) == 0) pcd = key.substr(6);
  }
  const std::string declared = dec["PcdsDynamic, PcdsDynamicEx." + pcd];
  char token[16];
  std::snprintf(token, sizeof(token), "0x%08lX", (unsigned long)PcdUsbSerialDebugEnableToken);
  const std::string pe32 = Nth(inf["Binaries.X64.PE32"], 0);
  const std::string depex = Nth(inf["Binaries.X64.DXE_DEPEX"], 0);

  struct Field {
    const char *field;
    std::string in_package;
    std::string expected;
  };
  const Field fields[] = {
      {"FILE_GUID", inf["Defines.FILE_GUID"], Guid::At(ffs.data()).Text()},
      // A DXE_DRIVER module is packed as a driver file (type 0x07).
      {"MODULE_TYPE", inf["Defines.MODULE_TYPE"],
       ffs[18] == kFileTypeDriver ? "DXE_DRIVER" : "file type " + std::to_string(ffs[18])},
      {"BASE_NAME (the user-interface section)", inf["Defines.BASE_NAME"],
       Ucs2Text(
           Bytes(sections[kSectionUserInterface].begin(), sections[kSectionUserInterface].end()),
           0)},
      {"VERSION_STRING (the version section, build number 0)", inf["Defines.VERSION_STRING"],
       version[0] == 0 && version[1] == 0 ? Ucs2Text(Bytes(version.begin(), version.end()), 2)
                                          : "a build number"},
      {"PE32 (the image section)", Describe(pe32, Text(kPackage + "/" + pe32)),
       Describe("FerncliffMeasurement.efi", sections[kSectionPe32])},
      {"DXE_DEPEX (the dependency section)", Describe(depex, Text(kPackage + "/" + depex)),
       Describe("FerncliffMeasurement.depex", sections[kSectionDxeDepex])},
      // The USB-serial setting, under the driver's token space and number.
      {"[PcdEx] token space (the DEC's GUID)",
       DecGuid(dec["Guids." + pcd.substr(0, pcd.find('.'))]),
       Guid::At(reinterpret_cast<const uint8_t *>(&USB_SERIAL_TOKEN_SPACE_GUID)).Text()},
      {"[PcdEx] token number (the DEC's)", Nth(declared, 2), token},
      {"[PcdEx] default and type (the DEC's)", Nth(declared, 0) + " " + Nth(declared, 1),
       "FALSE BOOLEAN"},
      {"[Packages] (the package that declares it)",
       inf.count("Packages.FerncliffPkg/FerncliffPkg.dec") ? dec["Defines.PACKAGE_NAME"] : "",
       "FerncliffPkg"},
      {"the packaged INF", Describe("the INF", Text(kPackage + "/FerncliffMeasurement.inf")),
       Describe("the INF", Text(kTreeInf))},
      {"the packaged DEC", Describe("the DEC", Text(kPackage + "/FerncliffPkg.dec")),
       Describe("the DEC", Text(kTreeDec))},
      // The shipped image itself, not a variant.
      {"the packaged image", Describe(pe32, Text(kPackage + "/" + pe32)),
       Describe("FerncliffMeasurement.efi",
                Text(FERNCLIFF_SOURCE_DIR "/build/image/FerncliffMeasurement.efi"))},
  };
  for (const Field &field : fields) {
    EXPECT_FALSE(field.in_package.empty()) << field.field;
    EXPECT_EQ(field.in_package, field.expected) << field.field;
  }
}

}  // namespace
