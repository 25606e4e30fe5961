/*
 * Parses firmware volumes, their files and sections into views that hold offsets, and edits one
 * compressed volume through them. Open walks the top-level volumes, decompresses the LZMA sections
 * it finds in volume-image files and remembers where the one DXE volume came from. Insert changes
 * the decompressed copy alone; Rebuild compresses that copy and puts it into a copy of the
 * original image. The views are not cached: each query parses the bytes again, so it sees earlier
 * insertions and repeats the checks.
 */
#include "tools/fv/Volume.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "tools/fv/Lzma.h"

namespace ferncliff::fv {

const Guid kLzmaSectionGuid = Guid::Parse("EE4E5898-3914-4259-9D6E-DC7BD79403CF");

namespace {

// Volume header fields.
constexpr size_t kVolumeFileSystem = 16, kVolumeLength = 32, kVolumeSignature = 40,
                 kVolumeAttributes = 44, kVolumeHeaderLength = 48, kVolumeExtHeader = 52,
                 kVolumeRevision = 55, kVolumeHeaderMin = 56 + 16;
// The bytes 5F 46 56 48 read as a little-endian number.
constexpr uint32_t kSignatureFvh = 0x4856465F;  // "_FVH"
// Set when erased flash reads as ones; free space is then 0xFF and the file state bits are stored
// inverted.
constexpr uint32_t kEraseOnes = 0x00000800;
const Guid kFfs2 = Guid::Parse("8C8CE578-8A3D-4F1C-9935-896185C32DD3");
const Guid kFfs3 = Guid::Parse("5473C07A-3DCB-4DCA-BD6F-1E9689E7349A");

// File states, as bits that are set once reached (erase polarity 0).
constexpr uint8_t kStateValid = 0x07;  // construction, header valid, data valid
constexpr uint8_t kStateDeleted = 0x10, kStateHeaderInvalid = 0x20;
constexpr uint8_t kFileAttributeAlignment = 0x38 | 0x02;

// GUID-defined section fields, after the common header.
constexpr size_t kGuidedFields = 20;

std::string Hex(size_t value) {
  char text[24];
  std::snprintf(text, sizeof(text), "0x%zX", value);
  return text;
}

// An empty range counts as erased, which lets a volume with no free space pass.
bool IsErased(const Bytes &buffer, size_t begin, size_t end, uint8_t erased) {
  return std::all_of(buffer.begin() + (ptrdiff_t)begin, buffer.begin() + (ptrdiff_t)end,
                     [erased](uint8_t b) { return b == erased; });
}

// Does no bounds check: the caller must know that a whole volume header lies at `offset`, from
// HasVolumeSignature or because Open has walked the image.
bool IsFileSystem(const Bytes &buffer, size_t offset) {
  Guid fs = Guid::At(buffer.data() + offset + kVolumeFileSystem);
  return fs == kFfs2 || fs == kFfs3;
}

// A buffer too short for the smallest header gives false instead of a read past its end, so a true
// result also allows reading the fixed header fields.
bool HasVolumeSignature(const Bytes &buffer, size_t offset) {
  return offset + kVolumeHeaderMin <= buffer.size() &&
         Read32(buffer.data() + offset + kVolumeSignature) == kSignatureFvh;
}

const char *FileTypeName(uint8_t type) {
  switch (type) {
    case kFileTypeRaw:
      return "raw";
    case kFileTypeFreeform:
      return "freeform";
    case kFileTypeSecCore:
      return "sec-core";
    case kFileTypePeiCore:
      return "pei-core";
    case kFileTypeDxeCore:
      return "dxe-core";
    case 0x06:
      return "peim";
    case kFileTypeDriver:
      return "driver";
    case 0x08:
      return "peim-driver";
    case kFileTypeApplication:
      return "application";
    case 0x0A:
      return "mm";
    case kFileTypeVolumeImage:
      return "volume-image";
    case kFileTypePad:
      return "pad";
    default:
      return "other";
  }
}

// The UI section's name when the file's sections are at top level.
std::string UiName(const Bytes &buffer, const FileView &file) {
  // Neither type is parsed as a run of sections, so there is no name to find.
  if (file.type == kFileTypeRaw || file.type == kFileTypePad) return "";
  std::vector<SectionView> sections;
  // The name serves display, so sections that do not parse leave it empty and the volume still
  // loads.
  try {
    sections = ParseSections(buffer, file.offset + file.header, file.offset + file.size);
  } catch (const Refused &) {
    return "";
  }
  for (const SectionView &s : sections) {
    if (s.type != kSectionUserInterface) continue;
    std::string name;
    // The text is 16-bit units up to a zero unit or the section's end; an odd last byte is left
    // out. Units from 0x80 up become '?', so the result is plain ASCII.
    for (size_t at = s.offset + s.header; at + 1 < s.offset + s.size; at += 2) {
      uint16_t c = Read16(buffer.data() + at);
      if (c == 0) break;
      name += c < 0x80 ? (char)c : '?';
    }
    return name;
  }
  return "";
}

// Checks one file in [offset, end) and returns its view with the offset still counted from the
// buffer's start. `offset` must not be past `end`, as the room is found by subtraction.
FileView ParseFile(const Bytes &buffer, size_t offset, size_t end, bool erased_ones) {
  if (end - offset < kFileHeaderSize) throw Refused("a file header cut at " + Hex(offset));
  const uint8_t *p = buffer.data() + offset;
  FileView file;
  file.name = Guid::At(p);
  file.type = p[18];
  file.attributes = p[19];
  file.state = p[23];
  file.offset = offset;
  // A large file keeps its size in a 64-bit field after the common header; the others use the
  // 24-bit field at byte 20.
  if (file.attributes & kFileAttributeLargeFile) {
    if (end - offset < kLargeFileHeaderSize) throw Refused("a file header cut at " + Hex(offset));
    file.header = kLargeFileHeaderSize;
    file.size = (size_t)Read64(p + 24);
  } else {
    file.header = kFileHeaderSize;
    file.size = Read24(p + 20);
  }
  // Comparing with the room left, not adding size to offset, keeps a huge size from wrapping
  // round. The lower bound keeps `file.size - file.header` below from doing so.
  if (file.size < file.header || file.size > end - offset) {
    throw Refused("the file at " + Hex(offset) + " has a size of " + Hex(file.size));
  }
  // The header sum is defined with the file checksum (byte 17) and the state (byte 23) as zero, so
  // both are taken out again. The state can thus change without a new checksum.
  if ((uint8_t)(Sum8(p, file.header) - p[17] - p[23]) != 0) {
    throw Refused("the file at " + Hex(offset) + " has a wrong header checksum");
  }
  // With erase polarity 1 a valid file stores 0xF8, and ~0xF8 is 0x07, the three bits of
  // kStateValid.
  uint8_t state = erased_ones ? (uint8_t)~file.state : file.state;
  // A deleted or header-invalid file is returned, not refused: it still takes up its bytes, and
  // the walk needs its size to reach the next file.
  bool gone = state & (kStateDeleted | kStateHeaderInvalid);
  if (!gone && (state & kStateValid) != kStateValid) {
    throw Refused("the file at " + Hex(offset) + " is in state " + Hex(file.state));
  }
  // The stored byte makes the sum of everything after the header come to zero. Without the
  // attribute the byte must hold the fixed filler value.
  if (file.attributes & kFileAttributeChecksum) {
    if ((uint8_t)(Sum8(p + file.header, file.size - file.header) + p[17]) != 0) {
      throw Refused("the file at " + Hex(offset) + " has a wrong data checksum");
    }
  } else if (p[17] != kFileChecksumNotComputed) {
    throw Refused("the file at " + Hex(offset) + " has a file checksum without its attribute");
  }
  return file;
}

struct Guided {
  Guid guid;
  size_t data_offset = 0;  // from the section's start
  uint16_t attributes = 0;
};

// `s` must come from ParseSections on the same buffer, which has checked that the section lies
// inside it. The offset read here counts from the section's start, so with a 4-byte header it is
// at least 4 + 20 = 24.
Guided ReadGuided(const Bytes &buffer, const SectionView &s) {
  if (s.size < s.header + kGuidedFields) throw Refused("a GUID-defined section cut short");
  const uint8_t *p = buffer.data() + s.offset + s.header;
  Guided g{Guid::At(p), Read16(p + 16), Read16(p + 18)};
  if (g.data_offset < s.header + kGuidedFields || g.data_offset > s.size) {
    throw Refused("a GUID-defined section's data offset is outside it");
  }
  return g;
}

}  // namespace

std::vector<SectionView> ParseSections(const Bytes &buffer, size_t begin, size_t end) {
  std::vector<SectionView> sections;
  size_t at = begin;
  while (at < end) {
    // Alignment counts from `begin`, not from the buffer's start, since a file's content may begin
    // at any offset in the buffer. Padding after the last section can carry `at` to the end or
    // beyond, which ends the walk.
    at = begin + AlignUp(at - begin, kSectionAlignment);
    if (at >= end) break;
    if (end - at < 4) throw Refused("a section header cut at " + Hex(at));
    SectionView s;
    s.offset = at;
    s.type = buffer[at + 3];
    s.size = Read24(buffer.data() + at);
    s.header = 4;
    // This size value marks an extended header, whose real size is in the next four bytes.
    if (s.size == 0xFFFFFF) {
      if (end - at < 8) throw Refused("a section header cut at " + Hex(at));
      s.size = Read32(buffer.data() + at + 4);
      s.header = 8;
    }
    // A size of at least the header also guarantees that `at` moves on, so a zero size cannot hold
    // the loop in place.
    if (s.size < s.header || s.size > end - at) {
      throw Refused("the section at " + Hex(at) + " has a size of " + Hex(s.size));
    }
    sections.push_back(s);
    at += s.size;
  }
  return sections;
}

VolumeView ParseVolume(const Bytes &buffer, size_t offset) {
  // This also proves that the fixed header fields read below are inside the buffer.
  if (!HasVolumeSignature(buffer, offset)) throw Refused("no firmware volume at " + Hex(offset));
  const uint8_t *p = buffer.data() + offset;
  VolumeView v;
  v.offset = offset;
  v.length = (size_t)Read64(p + kVolumeLength);
  v.header_length = Read16(p + kVolumeHeaderLength);
  v.file_system = Guid::At(p + kVolumeFileSystem);
  v.erased_ones = Read32(p + kVolumeAttributes) & kEraseOnes;
  if (v.length > buffer.size() - offset) {
    throw Refused("the volume at " + Hex(offset) + " has a length of " + Hex(v.length) +
                  ", but only " + Hex(buffer.size() - offset) + " bytes follow its start");
  }
  // Sum16 adds 16-bit words, so an odd header length cannot be summed; one beyond the volume would
  // take the sum outside the checked range.
  if (v.header_length < kVolumeHeaderMin || v.header_length > v.length || v.header_length % 2) {
    throw Refused("the volume at " + Hex(offset) + " has a length of " + Hex(v.length) +
                  " and a header of " + Hex(v.header_length));
  }
  if (Sum16(p, v.header_length) != 0) {
    throw Refused("the volume at " + Hex(offset) + " has a wrong header checksum");
  }
  if (p[kVolumeRevision] != 2) {
    throw Refused("the volume at " + Hex(offset) + " has header revision " +
                  std::to_string(p[kVolumeRevision]));
  }
  if (v.file_system != kFfs2 && v.file_system != kFfs3) {
    throw Refused("the volume at " + Hex(offset) + " has file system " + v.file_system.Text());
  }
  // Zero means there is no extended header, and the name keeps its default.
  size_t ext = Read16(p + kVolumeExtHeader);
  if (ext) {
    if (ext + 20 > v.length)
      throw Refused("the volume at " + Hex(offset) + " has no room for its extended header");
    v.name = Guid::At(p + ext);
  }
  uint8_t erased = v.erased_ones ? 0xFF : 0x00;
  // File positions align relative to the volume's start, so `at` is a volume offset and `offset`
  // is added for each access to the buffer.
  size_t at = AlignUp(v.header_length, kFileAlignment);
  while (at < v.length) {
    size_t left = v.length - at;
    // Erased bytes where a header would stand end the list of files. A tail shorter than a header
    // is compared over the bytes it has.
    if (IsErased(buffer, offset + at, offset + at + std::min(left, kFileHeaderSize), erased)) break;
    FileView file = ParseFile(buffer, offset + at, offset + v.length, v.erased_ones);
    // Views in a volume hold offsets from the volume's start, while UiName needs one from the
    // buffer's start, hence the temporary view with `offset` added back.
    file.offset -= offset;
    file.ui = UiName(buffer, FileView{file.name, file.type, file.attributes, file.state,
                                      offset + file.offset, file.header, file.size, ""});
    v.files.push_back(file);
    at = AlignUp(at + file.size, kFileAlignment);
  }
  // Aligning after the last file can step past the volume's end, and the clamp keeps `length -
  // free_offset` from wrapping round.
  v.free_offset = std::min(at, v.length);
  // The loop stopped at the first erased header, so this looks at the whole rest. Insert relies on
  // it: what it overwrites at free_offset is known to be erased.
  if (!IsErased(buffer, offset + v.free_offset, offset + v.length, erased)) {
    throw Refused("the volume at " + Hex(offset) + " has data in its free space");
  }
  return v;
}

FirmwareImage FirmwareImage::Open(Bytes image) {
  FirmwareImage fw;
  fw.image_ = std::move(image);
  const Bytes &bytes = fw.image_;
  if (bytes.size() < kVolumeHeaderMin) {
    throw Refused("the image is " + std::to_string(bytes.size()) +
                  " bytes long, shorter than a firmware volume's header");
  }
  if (!HasVolumeSignature(bytes, 0))
    throw Refused("the image does not begin with a firmware volume");
  int found = 0;
  // Volumes must follow one another without gaps, each found by the length of the one before. The
  // length is checked here because volumes without a known file system are stepped over without
  // ParseVolume.
  for (size_t offset = 0; offset < bytes.size();) {
    if (!HasVolumeSignature(bytes, offset)) {
      throw Refused("the image has bytes at " + Hex(offset) + " that are no firmware volume");
    }
    size_t length = (size_t)Read64(bytes.data() + offset + kVolumeLength);
    // A length of 0 would keep the loop at the same offset for good.
    if (length == 0) throw Refused("the volume at " + Hex(offset) + " has a length of 0");
    if (length > bytes.size() - offset) {
      throw Refused("the image is cut short: the volume at " + Hex(offset) + " has a length of " +
                    Hex(length) + ", but the file ends " + Hex(bytes.size() - offset) +
                    " bytes after its start (" + Hex(bytes.size()) + " bytes in all)");
    }
    if (!IsFileSystem(bytes, offset)) {  // a variable store, say: not ours to read
      offset += length;
      continue;
    }
    VolumeView volume = ParseVolume(bytes, offset);
    for (size_t i = 0; i < volume.files.size(); i++) {
      const FileView &file = volume.files[i];
      if (file.type != kFileTypeVolumeImage) continue;
      size_t begin = offset + file.offset + file.header, end = offset + file.offset + file.size;
      std::vector<SectionView> sections = ParseSections(bytes, begin, end);
      for (const SectionView &s : sections) {
        // Other sections are passed over; a file may hold them as long as it is not the one with
        // the DXE volume.
        if (s.type != kSectionGuidDefined || ReadGuided(bytes, s).guid != kLzmaSectionGuid) {
          continue;
        }
        Guided g = ReadGuided(bytes, s);
        Bytes inner =
            LzmaDecompress(bytes.data() + s.offset + g.data_offset, s.size - g.data_offset);
        for (const SectionView &v : ParseSections(inner, 0, inner.size())) {
          if (v.type != kSectionVolumeImage) continue;
          VolumeView candidate = ParseVolume(inner, v.offset + v.header);
          auto cores = std::count_if(candidate.files.begin(), candidate.files.end(),
                                     [](const FileView &f) { return f.type == kFileTypeDxeCore; });
          // The DXE core file is what tells the DXE volume from its neighbours in the same
          // section.
          if (cores == 0) continue;
          if (cores > 1) {
            throw Refused("the DXE volume has " + std::to_string(cores) + " DXE core files");
          }
          // The counter rises after the test, so the first match passes and a second one, in this
          // or another section, throws.
          if (found++) throw Refused("the image has more than one DXE volume");
          // Rebuild writes one section into this file and erases everything behind it up to the
          // volume's end, so a further section or file there would be lost.
          if (sections.size() != 1 || i + 1 != volume.files.size()) {
            throw Refused("the DXE volume's file shares its room with other sections or files");
          }
          // Places are kept as offsets, not pointers, so they stay right when the object or its
          // buffers move. outer_, file_ and section_ index image_; dxe_ indexes decompressed_ and
          // points past the section header.
          fw.outer_ = offset;
          fw.file_ = offset + file.offset;
          fw.section_ = s.offset;
          fw.dxe_ = v.offset + v.header;
          // Copied, not moved, because the loop goes on reading `inner`.
          fw.decompressed_ = inner;
        }
      }
    }
    offset += length;
  }
  if (!found) throw Refused("the image has no LZMA-compressed DXE volume");
  return fw;
}

Bytes FirmwareImage::DxeVolume() const {
  VolumeView v = Dxe();
  return Bytes(decompressed_.begin() + (ptrdiff_t)dxe_,
               decompressed_.begin() + (ptrdiff_t)(dxe_ + v.length));
}

size_t FirmwareImage::DxeFree() const {
  VolumeView v = Dxe();
  return v.length - v.free_offset;
}

size_t FirmwareImage::Insert(const Bytes &ffs) {
  // The file is parsed by itself with erase polarity 1, so its state byte must be stored inverted.
  FileView file = ParseFile(ffs, 0, ffs.size(), true);
  // ParseFile accepts bytes after the file; here the buffer must be exactly one file.
  if (file.size != ffs.size()) {
    throw Refused("the FFS file says " + Hex(file.size) + " bytes and has " + Hex(ffs.size()));
  }
  // ParseFile lets deleted files through, so the exact state is asked for here.
  if (file.state != kFileStateValid) throw Refused("the FFS file is not in the valid state");
  if (file.attributes & kFileAttributeAlignment) {
    throw Refused("the FFS file asks for a data alignment; only 8-byte placement is offered");
  }
  if (file.type == kFileTypeSecCore || file.type == kFileTypePeiCore ||
      file.type == kFileTypeDxeCore) {
    throw Refused(std::string("the FFS file ") + file.name.Text() + " is a " +
                  FileTypeName(file.type) + " file; the image has its own, and a second is no " +
                  "file this tool adds");
  }
  // Called for its checks alone; the list is dropped. Raw files need not hold sections.
  if (file.type != kFileTypeRaw) ParseSections(ffs, file.header, file.size);
  // A name is looked up in every volume: the dispatchers see them all.
  for (const VolumeView &volume : Volumes()) {
    for (const FileView &existing : volume.files) {
      // Pad files are filler, so a name they carry does not count as taken.
      if (existing.type != kFileTypePad && existing.name == file.name) {
        throw Refused("the image already has a file " + file.name.Text() + " (" +
                      FileTypeName(existing.type) + ")");
      }
    }
  }
  VolumeView v = Dxe();
  // free_offset is already aligned for a file. After 0x123 bytes go in at 0x1000, the next parse
  // gives 0x1128 as the new free offset.
  size_t at = v.free_offset;
  if (ffs.size() > v.length - at) {
    throw Refused("the FFS file " + file.name.Text() + " needs " + std::to_string(ffs.size()) +
                  " bytes; the DXE volume has " + std::to_string(v.length - at) + " free");
  }
  // Only decompressed_ changes; image_ keeps the old compressed section until Rebuild returns a
  // new image. The volume header covers no file data, so its checksum still holds.
  std::copy(ffs.begin(), ffs.end(), decompressed_.begin() + (ptrdiff_t)(dxe_ + at));
  return at;
}

// Steps by the stored lengths without checking them: Open has done so for image_, which no method
// changes afterwards.
std::vector<VolumeView> FirmwareImage::Volumes() const {
  std::vector<VolumeView> volumes;
  for (size_t offset = 0; offset < image_.size();
       offset += (size_t)Read64(image_.data() + offset + kVolumeLength)) {
    if (IsFileSystem(image_, offset)) volumes.push_back(ParseVolume(image_, offset));
  }
  for (const SectionView &s : ParseSections(decompressed_, 0, decompressed_.size())) {
    if (s.type == kSectionVolumeImage) {
      volumes.push_back(ParseVolume(decompressed_, s.offset + s.header));
    }
  }
  return volumes;
}

Bytes FirmwareImage::Rebuild(const StopAsked &stop) const {
  const uint8_t *old_file = image_.data() + file_;
  size_t header = (old_file[19] & kFileAttributeLargeFile) ? kLargeFileHeaderSize : kFileHeaderSize;
  size_t old_size =
      header == kLargeFileHeaderSize ? (size_t)Read64(old_file + 24) : Read24(old_file + 20);
  // Open accepted the file only with a single section, so the first one is the section to replace.
  const SectionView old = ParseSections(image_, file_ + header, file_ + old_size).front();
  Guided g = ReadGuided(image_, old);

  Bytes compressed = LzmaCompress(decompressed_, stop);
  size_t section_size = g.data_offset + compressed.size();
  // A 4-byte section header can state at most 0xFFFFFE, as 0xFFFFFF marks the extended form. The
  // old header is reused, so the new size must need the same form, in either direction.
  if ((old.header == 8) != (section_size >= 0xFFFFFF)) {
    throw Refused("the recompressed section would need another header size");
  }
  // Everything up to the data offset is kept, GUID and attributes included; the size is the one
  // field patched.
  Bytes section(image_.begin() + (ptrdiff_t)section_,
                image_.begin() + (ptrdiff_t)(section_ + g.data_offset));
  if (old.header == 8) {
    Write32(section.data() + 4, (uint32_t)section_size);
  } else {
    Write24(section.data(), (uint32_t)section_size);
  }
  section.insert(section.end(), compressed.begin(), compressed.end());

  size_t file_size = header + section.size();
  // For a file 0xFFFFFF is still an ordinary size, so the limit is one higher than for the
  // section.
  if ((header == kLargeFileHeaderSize) != (file_size > 0xFFFFFF)) {
    throw Refused("the rebuilt file would need another header size");
  }
  VolumeView outer = ParseVolume(image_, outer_);
  // The file is the last in its volume, so it may grow over the free space up to the volume's end.
  size_t room = outer.offset + outer.length - file_;
  if (file_size > room) {
    throw Refused("the recompressed DXE volume needs " + std::to_string(file_size) +
                  " bytes; its volume has room for " + std::to_string(room));
  }
  // Works on a copy, so image_ and the offsets into it stay matched and Rebuild can be called
  // again after more insertions.
  Bytes out = image_;
  uint8_t *p = out.data() + file_;
  std::memcpy(p + header, section.data(), section.size());
  if (header == kLargeFileHeaderSize) {
    Write64(p + 24, file_size);
  } else {
    Write24(p + 20, (uint32_t)file_size);
  }
  // The header is summed with both checksums and the state at zero, after the new size is in
  // place; the state goes back last. A sum of 0x34 gives 0xCC, and a sum of 0 gives 0x100, which
  // the cast turns into 0.
  uint8_t state = p[23];
  p[16] = 0;
  p[17] = 0;
  p[23] = 0;
  p[16] = (uint8_t)(0x100 - Sum8(p, header));
  p[17] = (p[19] & kFileAttributeChecksum) ? (uint8_t)(0x100 - Sum8(p + header, file_size - header))
                                           : kFileChecksumNotComputed;
  p[23] = state;
  // A shorter result leaves the old file's tail behind it. Filling to the volume's end turns that
  // into free space, which ParseVolume demands to be erased.
  std::fill(out.begin() + (ptrdiff_t)(file_ + file_size),
            out.begin() + (ptrdiff_t)(outer.offset + outer.length),
            outer.erased_ones ? 0xFF : 0x00);
  // Run for its checks: it throws Refused when the sizes, checksums or fill do not agree.
  ParseVolume(out, outer_);  // what was written reads back
  return out;
}

// Top-level files show their offset in the image. Inside the compressed section volumes show
// theirs in the decompressed data, after "dxe+" or "lzma+", and files theirs from the volume's
// start, after a plain "+".
std::string FirmwareImage::Listing() const {
  std::string out;
  auto volume_line = [&](const VolumeView &v, const std::string &indent, const std::string &at) {
    out += indent + "volume " + at + " length " + Hex(v.length) + " name " +
           (v.name == Guid{} ? std::string("-") : v.name.Text()) + " free " +
           Hex(v.length - v.free_offset) + "\n";
  };
  auto file_line = [&](const FileView &f, const std::string &indent, const std::string &at) {
    out += indent + "file " + at + " " + FileTypeName(f.type) + " " + f.name.Text() + " size " +
           Hex(f.size) + (f.ui.empty() ? "" : " \"" + f.ui + "\"") + "\n";
  };
  for (size_t offset = 0; offset < image_.size();) {
    size_t length = (size_t)Read64(image_.data() + offset + kVolumeLength);
    if (!IsFileSystem(image_, offset)) {
      out += "volume " + Hex(offset) + " length " + Hex(length) + " (no file system)\n";
      offset += length;
      continue;
    }
    VolumeView v = ParseVolume(image_, offset);
    volume_line(v, "", Hex(offset));
    for (const FileView &f : v.files) {
      file_line(f, "  ", Hex(offset + f.offset));
      // The decompressed volumes are listed below the one file Open took them from; other
      // volume-image files get a line but are not unpacked.
      if (offset + f.offset != file_) continue;
      for (const SectionView &s : ParseSections(decompressed_, 0, decompressed_.size())) {
        if (s.type != kSectionVolumeImage) continue;
        VolumeView inner = ParseVolume(decompressed_, s.offset + s.header);
        bool dxe = inner.offset == dxe_;
        volume_line(inner, "    ", std::string(dxe ? "dxe" : "lzma") + "+" + Hex(inner.offset));
        for (const FileView &g : inner.files) file_line(g, "      ", "+" + Hex(g.offset));
      }
    }
    offset += length;
  }
  return out;
}

}  // namespace ferncliff::fv
