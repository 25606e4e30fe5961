// Reading and editing a firmware image of the layout OVMF ships: top-level
// firmware volumes, one of which holds a volume-image file whose LZMA
// GUID-defined section carries the volumes the PEI phase unpacks, among them
// the DXE volume (the one with the DXE core). New FFS files go into the DXE
// volume's erased free space, so its header stays as it is; the compressed
// section, the file around it and the free space after it are rebuilt.
// Everything else is refused with a reason.
#pragma once

#include <string>
#include <vector>

#include "tools/fv/Ffs.h"

namespace ferncliff::fv {

// The GUID of the LZMA GUID-defined section.
extern const Guid kLzmaSectionGuid;

struct SectionView {
  uint8_t type = 0;
  size_t offset = 0;  // of the header, in the buffer parsed
  size_t header = 0;  // header bytes (4 or 8; the GUID-defined fields not counted)
  size_t size = 0;    // header included
};

struct FileView {
  Guid name;
  uint8_t type = 0, attributes = 0, state = 0;
  size_t offset = 0, header = 0, size = 0;
  std::string ui;  // the user-interface section's name, when it has one at top level
};

struct VolumeView {
  size_t offset = 0, length = 0, header_length = 0;
  Guid file_system, name;   // name: from the extended header, when present
  bool erased_ones = true;  // erase polarity: free space is 0xFF
  std::vector<FileView> files;
  size_t free_offset = 0;  // where free space begins (relative to the volume)
};

// Checks and walks the sections in [begin, end).
std::vector<SectionView> ParseSections(const Bytes &buffer, size_t begin, size_t end);
// Checks and walks the volume at `offset`: signature, header checksum,
// length, each file's header checksum, size and state, and that nothing but
// erased bytes follows the last file.
VolumeView ParseVolume(const Bytes &buffer, size_t offset);

class FirmwareImage {
 public:
  // Throws Refused when the image is not of the layout above.
  static FirmwareImage Open(Bytes image);

  const Bytes &image() const { return image_; }
  // The DXE volume as it stands (after insertions).
  Bytes DxeVolume() const;
  VolumeView Dxe() const { return ParseVolume(decompressed_, dxe_); }
  // Bytes of erased space left in the DXE volume.
  size_t DxeFree() const;
  // Puts a whole FFS file into the DXE volume's free space; returns its
  // offset within the volume. Refused when it is malformed, is a core file
  // (SEC, PEI or DXE: the image has each already), its name is already in
  // one of the image's volumes, or it does not fit.
  size_t Insert(const Bytes &ffs);
  // Recompresses and writes the section, its file and the free space after
  // it; refused when the result does not fit its volume. Throws Stopped
  // when `stop` says so during the compression.
  Bytes Rebuild(const StopAsked &stop = {}) const;
  // One line per volume and file, nested as they are.
  std::string Listing() const;

 private:
  // Every volume with a file system: the top-level ones, then those in the
  // compressed section.
  std::vector<VolumeView> Volumes() const;

  Bytes image_;
  size_t outer_ = 0;    // the top-level volume holding the compressed file
  size_t file_ = 0;     // the volume-image file, in image_
  size_t section_ = 0;  // its GUID-defined section, in image_
  Bytes decompressed_;
  size_t dxe_ = 0;  // the DXE volume, in decompressed_
};

}  // namespace ferncliff::fv
