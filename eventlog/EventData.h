// What an event's data says, for every PC Client event type: UEFI
// variables (Secure Boot databases as signature lists with their
// certificates, boot options with their device paths), image loads, GPT
// tables, strings, firmware blobs and hand-off tables, separators, tagged
// and device-security events, the documented EV_NO_ACTION records, and
// the SIPA events Windows logs its boot configuration and trust point in.
//
// A decoder writes what it reads into a DataSink, field by field, as it
// reads it; a renderer turns that into text lines (TextSink, below) or
// JSON (ferncliff-verify's), so nothing is built up per event. Decoders
// read foreign records: every length is checked against the event's data,
// and what does not fit is said ("problem") instead of being read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace eventlog {

// Bytes of a byte field a renderer shows; the rest are counted, not shown.
inline constexpr size_t kShownBytes = 64;

// Where a decoder's fields go. Keys are lowercase words joined by '_' (the
// JSON keys; text shows them as words). Within one object no key is given
// twice, and Named and Guid use key + "_name" too.
class DataSink {
 public:
  virtual ~DataSink() = default;
  // Text from the log (a name, a description), UTF-8 or not.
  virtual void String(std::string_view key, std::string_view text) = 0;
  // Text this library makes: a device path, a form's name.
  virtual void Text(std::string_view key, std::string_view text) = 0;
  virtual void Number(std::string_view key, uint64_t value) = 0;
  // A number best read in hexadecimal: an address, a flag word.
  virtual void Hex(std::string_view key, uint64_t value) = 0;
  // A number and what it means ("1 (enabled)").
  virtual void Named(std::string_view key, uint64_t value, std::string_view name, bool hex) = 0;
  // A GUID (16 bytes) and its well-known name, or null.
  virtual void Guid(std::string_view key, const uint8_t *guid, const char *name) = 0;
  // Bytes, of which a renderer shows the first kShownBytes.
  virtual void Bytes(std::string_view key, const uint8_t *data, size_t size) = 0;
  // An object of fields; in a list, the list's next item (key unused).
  virtual void Begin(std::string_view key) = 0;
  virtual void End() = 0;
  // A list of objects; `item` names one in text ("signature list" makes
  // "signature list 1:").
  virtual void BeginList(std::string_view key, std::string_view item) = 0;
  virtual void EndList() = 0;
};

// UEFI_IMAGE_LOAD_EVENT: where an image was loaded, and from where.
struct ImageLoadEvent {
  uint64_t location = 0, length = 0, link_time_address = 0;
  uint64_t path_size = 0;  // LengthOfDevicePath as logged
  bool path_fits = false;  // whether that many bytes follow
  std::span<const uint8_t> device_path, after;
};
// The record with UINTN of `uintn_size` bytes, or of the other size where
// only that one makes the path end where the event does; nothing when the
// data ends inside the fields before the path.
std::optional<ImageLoadEvent> ReadImageLoadEvent(const uint8_t *data, size_t size,
                                                 unsigned uintn_size);

// Decodes events' data into a sink. It keeps its working text between
// events, so that decoding a long log allocates next to nothing; one per
// thread.
class EventDataDecoder {
 public:
  // `uintn_size`: bytes of a UINTN in image-load and hand-off records, 4
  // or 8 (the header's uintnSize: 1 is 32 bits); where a record only fits
  // the other size, that one is read.
  explicit EventDataDecoder(unsigned uintn_size = 8) : uintn_(uintn_size == 4 ? 4 : 8) {}

  // Whether Describe has anything to say of such an event: not for empty
  // data, nor for the driver's own records (PmemRecord.h decodes those).
  static bool Describes(uint32_t pcr, uint32_t type, const uint8_t *data, size_t size);
  // Writes what the event's data says; false, with nothing written, where
  // Describes is false.
  bool Describe(uint32_t pcr, uint32_t type, const uint8_t *data, size_t size, DataSink &sink);

 private:
  friend class EventDataReader;
  unsigned uintn_;
  std::string text_;   // a string or a device path in the making
  std::string names_;  // a certificate's subject, then its issuer
};

// Renders fields as indented lines ("vendor: 8BE4DF61-... (EFI_GLOBAL_VARIABLE)"),
// each starting with `indent` and two more spaces per level of nesting,
// appended to `out`. Text from the log is quoted and escaped so that it
// cannot steer a terminal.
class TextSink final : public DataSink {
 public:
  TextSink(std::string &out, std::string_view indent) : out_(out), indent_(indent) {}

  void String(std::string_view key, std::string_view text) override;
  void Text(std::string_view key, std::string_view text) override;
  void Number(std::string_view key, uint64_t value) override;
  void Hex(std::string_view key, uint64_t value) override;
  void Named(std::string_view key, uint64_t value, std::string_view name, bool hex) override;
  void Guid(std::string_view key, const uint8_t *guid, const char *name) override;
  void Bytes(std::string_view key, const uint8_t *data, size_t size) override;
  void Begin(std::string_view key) override;
  void End() override;
  void BeginList(std::string_view key, std::string_view item) override;
  void EndList() override;

 private:
  static constexpr size_t kMaxDepth = 16;  // decoders nest far less
  struct Frame {
    bool list = false;
    std::string_view item;
    size_t items = 0;
  };
  void Line(std::string_view key);
  void Label(std::string_view key);
  void Number(uint64_t value, bool hex);

  std::string &out_;
  std::string_view indent_;
  Frame frames_[kMaxDepth];
  size_t depth_ = 0;  // frames open
  size_t level_ = 0;  // objects open: the indentation
};

}  // namespace eventlog
