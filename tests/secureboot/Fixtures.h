// Small inputs made in the test: PE32+ images of chosen section tables and
// certificate tables, and variable stores of chosen records.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "eventlog/Algorithms.h"
#include "tools/pecheck/PeCheck.h"
#include "tools/secureboot/VariableStore.h"

namespace test {

using ferncliff::fv::Bytes;

// A section's raw data: offset from the end of the headers, and size.
struct RawSection {
  uint32_t offset = 0;
  uint32_t size = 0;
};

// A PE32+ image of these sections over `data` bytes of a pattern (so that
// order matters), its headers as short as the section table allows.
inline Bytes MakeImage(const std::vector<RawSection> &sections, size_t data,
                       const std::string &name = ".text") {
  namespace offset = pecheck::offset;
  constexpr size_t kPe = 0x40, kFile = kPe + 4, kOptional = kFile + offset::kFileHeaderSize;
  constexpr size_t kOptionalSize = offset::kDataDirectories + 16 * offset::kDataDirectorySize;
  const size_t table = kOptional + kOptionalSize;
  const size_t headers = (table + offset::kSectionHeaderSize * sections.size() + 511) / 512 * 512;
  Bytes image(headers + data, 0);
  for (size_t i = 0; i < data; i++) image[headers + i] = (uint8_t)(i * 7 % 251);
  image[0] = 'M';
  image[1] = 'Z';
  pecheck::Write32(image, offset::kNewHeader, kPe);
  image[kPe] = 'P';
  image[kPe + 1] = 'E';
  pecheck::Write16(image, kFile + offset::kMachine, pecheck::kMachineX64);
  pecheck::Write16(image, kFile + offset::kNumberOfSections, (uint16_t)sections.size());
  pecheck::Write16(image, kFile + offset::kSizeOfOptionalHeader, kOptionalSize);
  pecheck::Write16(image, kOptional + offset::kMagic, pecheck::kMagicPe32Plus);
  pecheck::Write32(image, kOptional + offset::kSectionAlignment, 4096);
  pecheck::Write32(image, kOptional + offset::kFileAlignment, 512);
  pecheck::Write32(image, kOptional + offset::kSizeOfHeaders, (uint32_t)headers);
  pecheck::Write16(image, kOptional + offset::kSubsystem, 10);
  pecheck::Write32(image, kOptional + offset::kNumberOfRvaAndSizes, 16);
  for (size_t i = 0; i < sections.size(); i++) {
    const size_t at = table + offset::kSectionHeaderSize * i;
    std::copy_n(name.begin(), std::min<size_t>(name.size(), 8), image.begin() + (ptrdiff_t)at);
    pecheck::Write32(image, at + offset::kSectionVirtualSize, sections[i].size);
    pecheck::Write32(image, at + offset::kSectionVirtualAddress, (uint32_t)(0x1000 * (i + 1)));
    pecheck::Write32(image, at + offset::kSectionRawSize, sections[i].size);
    pecheck::Write32(image, at + offset::kSectionRawOffset,
                     (uint32_t)(headers + sections[i].offset));
  }
  return image;
}

inline size_t CertificateEntry(const pecheck::Image &pe) {
  return pe.OptionalHeader + pecheck::offset::kDataDirectories +
         pecheck::kSecurityDirectory * pecheck::offset::kDataDirectorySize;
}

// Everything the digest covers by its definition, in one buffer.
inline Bytes ReferenceBytes(const Bytes &image) {
  const pecheck::Image pe = pecheck::Parse(image);
  const size_t checksum = pe.OptionalHeader + 64, entry = CertificateEntry(pe);
  auto range = [&](size_t from, size_t to) {
    return Bytes(image.begin() + (ptrdiff_t)from, image.begin() + (ptrdiff_t)to);
  };
  Bytes hashed = range(0, checksum);
  for (const Bytes &part : {range(checksum + 4, entry), range(entry + 8, pe.SizeOfHeaders)}) {
    hashed.insert(hashed.end(), part.begin(), part.end());
  }
  std::vector<pecheck::Section> sections = pe.Sections;
  std::stable_sort(sections.begin(), sections.end(),
                   [](const auto &a, const auto &b) { return a.RawOffset < b.RawOffset; });
  size_t sum = pe.SizeOfHeaders;
  for (const pecheck::Section &s : sections) {
    const Bytes part = range(s.RawOffset, s.RawOffset + s.RawSize);
    hashed.insert(hashed.end(), part.begin(), part.end());
    sum += s.RawSize;
  }
  const size_t table = pe.DirectoryAt(pecheck::kSecurityDirectory).Size;
  if (image.size() > sum) {
    const Bytes rest = range(sum, image.size() - table);
    hashed.insert(hashed.end(), rest.begin(), rest.end());
  }
  return hashed;
}

inline Bytes ReferenceDigest(const Bytes &image, uint16_t bank) {
  const Bytes hashed = ReferenceBytes(image);
  return eventlog::Hash(bank, hashed.data(), hashed.size());
}

// The image, padded to 8 bytes, with these PKCS#7 signatures as its
// certificate table (each a WIN_CERTIFICATE of PKCS_SIGNED_DATA).
inline Bytes WithSignatures(Bytes image, const std::vector<Bytes> &signatures) {
  image.resize((image.size() + 7) / 8 * 8, 0);
  const size_t entry = CertificateEntry(pecheck::Parse(image)), table = image.size();
  for (const Bytes &signature : signatures) {
    const size_t at = image.size();
    image.resize(at + 8);
    pecheck::Write32(image, at, (uint32_t)(8 + signature.size()));
    pecheck::Write16(image, at + 4, 0x0200);
    pecheck::Write16(image, at + 6, 0x0002);
    image.insert(image.end(), signature.begin(), signature.end());
    image.resize((image.size() + 7) / 8 * 8, 0);
  }
  pecheck::Write32(image, entry, (uint32_t)table);
  pecheck::Write32(image, entry + 4, (uint32_t)(image.size() - table));
  return image;
}

// A variable record: state, UCS-2 name (without its NUL), data.
struct StoreRecord {
  uint8_t state = ferncliff::secureboot::kVarAdded;
  std::u16string name;
  Bytes data;
};

// A variable store volume of `size` bytes holding these records (of the
// global variable vendor, non-volatile with boot and runtime access) and
// erased space after them.
inline Bytes MakeStore(const std::vector<StoreRecord> &records, size_t size) {
  using namespace ferncliff::secureboot;
  constexpr size_t kHeaderLength = 0x48, kStoreHeader = 28;
  Bytes file(size, 0xFF);
  std::fill(file.begin(), file.begin() + kHeaderLength, 0);
  std::copy_n(kSystemNvDataFvGuid.bytes, 16, file.begin() + 16);
  ferncliff::fv::Write64(&file[32], size);
  ferncliff::fv::Write32(&file[40], 0x4856465F);  // "_FVH"
  ferncliff::fv::Write32(&file[44], 0x0004FEFF);
  ferncliff::fv::Write16(&file[48], kHeaderLength);
  file[55] = 2;
  ferncliff::fv::Write32(&file[56], (uint32_t)(size / 4096));
  ferncliff::fv::Write32(&file[60], 4096);
  ferncliff::fv::Write16(&file[50],
                         (uint16_t)(0x10000 - ferncliff::fv::Sum16(file.data(), kHeaderLength)));
  std::fill(file.begin() + kHeaderLength, file.begin() + kHeaderLength + kStoreHeader, 0);
  std::copy_n(kAuthenticatedVariableGuid.bytes, 16, file.begin() + kHeaderLength);
  ferncliff::fv::Write32(&file[kHeaderLength + 16], (uint32_t)(size - kHeaderLength));
  file[kHeaderLength + 20] = 0x5A;
  file[kHeaderLength + 21] = 0xFE;
  size_t at = kHeaderLength + kStoreHeader;
  for (const StoreRecord &record : records) {
    at = (at + 3) / 4 * 4;
    const size_t name_size = 2 * (record.name.size() + 1);
    std::fill_n(file.begin() + (ptrdiff_t)at, kVariableHeaderSize + name_size, 0);
    ferncliff::fv::Write16(&file[at], 0x55AA);
    file[at + 2] = record.state;
    ferncliff::fv::Write32(
        &file[at + 4], kVariableNonVolatile | kVariableBootserviceAccess | kVariableRuntimeAccess);
    ferncliff::fv::Write32(&file[at + 36], (uint32_t)name_size);
    ferncliff::fv::Write32(&file[at + 40], (uint32_t)record.data.size());
    std::copy_n(kGlobalVariableGuid.bytes, 16, file.begin() + (ptrdiff_t)at + 44);
    for (size_t i = 0; i < record.name.size(); i++) {
      ferncliff::fv::Write16(&file[at + kVariableHeaderSize + 2 * i], record.name[i]);
    }
    std::copy(record.data.begin(), record.data.end(),
              file.begin() + (ptrdiff_t)(at + kVariableHeaderSize + name_size));
    at += kVariableHeaderSize + name_size + record.data.size();
  }
  return file;
}

}  // namespace test
