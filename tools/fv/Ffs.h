// Firmware file system records as platform firmware lays them out: GUIDs
// in their byte order, FFS file headers with their checksums, the leaf
// sections (PE32, user interface, version, raw, dependency expressions).
// Writing only: shared by the image build's make-ffs and the host tools.
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace ferncliff::fv {

using Bytes = std::vector<uint8_t>;

// Input this code does not understand or refuses to write; the tools exit
// with status 2 on it.
class Refused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Long work (compression) asks this between its pieces; true stops it.
using StopAsked = std::function<bool()>;

// Thrown when StopAsked said true.
class Stopped : public std::runtime_error {
 public:
  Stopped() : std::runtime_error("stopped on request") {}
};

struct Guid {
  uint8_t bytes[16] = {};
  // "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX"; throws Refused when malformed.
  static Guid Parse(const std::string &text);
  static Guid At(const uint8_t *p);
  std::string Text() const;
  bool operator==(const Guid &other) const;
  bool operator!=(const Guid &other) const { return !(*this == other); }
};

// File types.
inline constexpr uint8_t kFileTypeRaw = 0x01;
inline constexpr uint8_t kFileTypeFreeform = 0x02;
inline constexpr uint8_t kFileTypeSecCore = 0x03;
inline constexpr uint8_t kFileTypePeiCore = 0x04;
inline constexpr uint8_t kFileTypeDxeCore = 0x05;
inline constexpr uint8_t kFileTypeDriver = 0x07;
inline constexpr uint8_t kFileTypeApplication = 0x09;
inline constexpr uint8_t kFileTypeVolumeImage = 0x0B;
inline constexpr uint8_t kFileTypePad = 0xF0;

// File attributes and states (the states as written with erase polarity 1).
inline constexpr uint8_t kFileAttributeLargeFile = 0x01;
inline constexpr uint8_t kFileAttributeChecksum = 0x40;
inline constexpr uint8_t kFileChecksumNotComputed = 0xAA;
inline constexpr uint8_t kFileStateValid = 0xF8;  // header and data valid

inline constexpr size_t kFileHeaderSize = 24;
inline constexpr size_t kLargeFileHeaderSize = 32;
inline constexpr size_t kFileAlignment = 8;
inline constexpr size_t kSectionAlignment = 4;

// Section types.
inline constexpr uint8_t kSectionCompression = 0x01;
inline constexpr uint8_t kSectionGuidDefined = 0x02;
inline constexpr uint8_t kSectionPe32 = 0x10;
inline constexpr uint8_t kSectionVersion = 0x14;
inline constexpr uint8_t kSectionUserInterface = 0x15;
inline constexpr uint8_t kSectionVolumeImage = 0x17;
inline constexpr uint8_t kSectionRaw = 0x19;
inline constexpr uint8_t kSectionDxeDepex = 0x13;

// Dependency expression opcodes.
inline constexpr uint8_t kDepexPush = 0x02;
inline constexpr uint8_t kDepexAnd = 0x03;
inline constexpr uint8_t kDepexTrue = 0x06;
inline constexpr uint8_t kDepexEnd = 0x08;

uint8_t Sum8(const uint8_t *p, size_t n);
uint16_t Sum16(const uint8_t *p, size_t n);  // little-endian words; n even
uint32_t Read24(const uint8_t *p);
uint16_t Read16(const uint8_t *p);
uint32_t Read32(const uint8_t *p);
uint64_t Read64(const uint8_t *p);
void Write16(uint8_t *p, uint16_t v);
void Write24(uint8_t *p, uint32_t v);
void Write32(uint8_t *p, uint32_t v);
void Write64(uint8_t *p, uint64_t v);

inline size_t AlignUp(size_t n, size_t to) { return (n + to - 1) / to * to; }

// One section: the 4-byte header (8 with the extended size) and the body.
Bytes Section(uint8_t type, const Bytes &body);
// The name as UCS-2 with its terminating zero.
Bytes UserInterfaceSection(const std::string &name);
Bytes VersionSection(uint16_t build_number, const std::string &version);
// A dependency on every protocol named: PUSH each, AND them, END; with no
// protocol, TRUE END. The expression alone (what a binary module's DXE_DEPEX
// file holds), and as a section.
Bytes DependencyExpression(const std::vector<Guid> &protocols);
Bytes DependencySection(const std::vector<Guid> &protocols);

// An FFS file of the given sections, each placed at 4-byte alignment: header
// checksum set, file checksum 0xAA (not computed), state valid. Sizes of
// 16 MiB and more take the large-file header.
Bytes FfsFile(const Guid &name, uint8_t type, const std::vector<Bytes> &sections);

}  // namespace ferncliff::fv
