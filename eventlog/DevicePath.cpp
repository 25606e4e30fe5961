/*
 * Walks a binary UEFI device path node by node and appends a readable form to the caller's string.
 * AppendDevicePathText checks a node's header against the bytes left, deals with end nodes and
 * separators itself, and hands the body to Node, which tries the table of fixed layouts first and
 * its switch second. When Node returns false, GenericNode writes the same body in hexadecimal.
 * Nothing appended is taken back, so Node and Fixed have to refuse a node before they write their
 * first character. Node gets its reader by value, so a refusal also leaves the body whole for
 * GenericNode.
 */
#include "eventlog/DevicePath.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "eventlog/Algorithms.h"
#include "eventlog/Text.h"

namespace eventlog {

namespace {

constexpr uint8_t kHardware = 0x01, kAcpi = 0x02, kMessaging = 0x03, kMedia = 0x04, kBbs = 0x05,
                  kEnd = 0x7F;
// Subtypes of an end node. 0x01 closes one instance with another to follow, 0xFF closes the path.
// A type 0x7F node with another subtype is not taken as an end and comes out generically, 0x02 as
// "Path(0x7f,0x2)".
constexpr uint8_t kEndInstance = 0x01, kEndEntire = 0xFF;
// A node's length counts its own header, so 4 is the smallest valid length and means an empty
// body.
constexpr size_t kNodeHeader = 4;  // Type, SubType, Length (UINT16)

// The compressed EISA vendor of a PNP identifier ("PNP" in the low 16 bits).
constexpr uint32_t kEisaPnp = 0x41D0;

// Appends the pieces of a node's text.
class Text {
 public:
  explicit Text(std::string &out) : out_(out) {}

  Text &operator<<(std::string_view text) {
    out_.append(text);
    return *this;
  }
  // The digits are lower case without leading zeros, so 0 gives "0x0". A 64-bit value needs at
  // most 16 hexadecimal or 20 decimal digits, so 24 characters suffice here and in Dec, and the
  // conversion cannot run out of room.
  Text &Hex(uint64_t value) {
    char text[24];
    out_ += "0x";
    out_.append(text, std::to_chars(text, text + sizeof(text), value, 16).ptr);
    return *this;
  }
  Text &Dec(uint64_t value) {
    char text[24];
    out_.append(text, std::to_chars(text, text + sizeof(text), value).ptr);
    return *this;
  }
  Text &Guid(const uint8_t *guid) {
    AppendGuid(out_, guid);
    return *this;
  }
  Text &Bytes(std::span<const uint8_t> bytes) {
    AppendHex(out_, bytes.data(), bytes.size());
    return *this;
  }
  // Single-byte text up to its NUL.
  Text &Ascii(std::span<const uint8_t> bytes) {
    // An empty span may carry a null pointer, which must not reach strnlen.
    if (bytes.empty()) return *this;
    out_.append((const char *)bytes.data(), strnlen((const char *)bytes.data(), bytes.size()));
    return *this;
  }
  // Half the byte count is the number of UCS-2 units, so an odd last byte is dropped.
  Text &Ucs2(std::span<const uint8_t> bytes) {
    AppendUcs2(out_, bytes.data(), bytes.size() / 2);
    return *this;
  }
  // An IP protocol by name where it has one.
  Text &Protocol(uint16_t protocol) {
    if (protocol == 6) return *this << "TCP";
    if (protocol == 17) return *this << "UDP";
    return Hex(protocol);
  }
  Text &Ipv4(std::span<const uint8_t> address) {
    for (size_t i = 0; i < 4; i++) {
      if (i > 0) *this << ".";
      Dec(address[i]);
    }
    return *this;
  }
  // Writes eight groups of two bytes with their leading zeros and no "::" shortening, so ::1 ends
  // in ":0000:0001".
  Text &Ipv6(std::span<const uint8_t> address) {
    for (size_t i = 0; i < 16; i += 2) {
      if (i > 0) *this << ":";
      Bytes(address.subspan(i, 2));
    }
    return *this;
  }
  // An EISA identifier: "PNP0A03", or the number when it is not one.
  Text &Eisa(uint32_t id) {
    // The low 16 bits pack three letters of 5 bits, where 1 is 'A'. 0x41D0 splits into 16, 14 and
    // 16, which gives "PNP".
    const uint16_t vendor = (uint16_t)id;
    const char letters[3] = {(char)('@' + (vendor >> 10 & 0x1F)),
                             (char)('@' + (vendor >> 5 & 0x1F)), (char)('@' + (vendor & 0x1F))};
    // Five bits can also hold 0 and 27 to 31, which are no letters. Those, or a set top bit, make
    // the whole identifier print as a number, so 0 becomes "0x0".
    bool valid = (vendor & 0x8000) == 0;
    for (char c : letters) valid = valid && c >= 'A' && c <= 'Z';
    if (!valid) return Hex(id);
    char product[5];
    static const char digits[] = "0123456789ABCDEF";
    // The high 16 bits are the product, read from the top hexadecimal digit down: 0x0A0341D0 gives
    // "0A03".
    for (int i = 0; i < 4; i++) product[i] = digits[id >> (28 - 4 * i) & 0xF];
    product[4] = 0;
    out_.append(letters, 3);
    out_.append(product, 4);
    return *this;
  }

 private:
  std::string &out_;
};

// A vendor-defined node: its GUID, then any data in hexadecimal.
void Vendor(Text &t, const char *form, ByteReader &r) {
  // The caller must have made sure of the 16 GUID bytes, because the pointer goes on to Guid
  // without a length. What the reader has left after them is the vendor's data.
  std::span<const uint8_t> guid = r.Bytes(kGuidSize);
  t << form << "(";
  t.Guid(guid.data());
  if (r.left() > 0) t << ",";
  t.Bytes(r.Rest()) << ")";
}

// A node whose text is its name and its fields in order: each field is a
// width in bytes and a form, 'x' hexadecimal, 'd' decimal or '-' a field
// the text leaves out ("x4x8x8" is MemoryMapped's type, start and end).
struct FixedNode {
  uint8_t type;
  uint8_t subtype;
  const char *name;
  const char *fields;
};
// Widths must be 1, 2, 4 or 8: Fixed adds up the digit itself but reads 8 bytes for a width it
// does not name.
constexpr FixedNode kFixedNodes[] = {
    {kHardware, 0x02, "PcCard", "x1"},   {kHardware, 0x03, "MemoryMapped", "x4x8x8"},
    {kHardware, 0x05, "Ctrl", "x4"},     {kHardware, 0x06, "BMC", "x1x8"},
    {kMessaging, 0x02, "Scsi", "x2x2"},  {kMessaging, 0x03, "Fibre", "-4x8x8"},
    {kMessaging, 0x04, "I1394", "-4x8"}, {kMessaging, 0x05, "USB", "x1x1"},
    {kMessaging, 0x06, "I2O", "x4"},     {kMessaging, 0x0F, "UsbClass", "x2x2x1x1x1"},
    {kMessaging, 0x11, "Unit", "x1"},    {kMessaging, 0x12, "Sata", "x2x2x2"},
    {kMessaging, 0x14, "Vlan", "d2"},    {kMessaging, 0x19, "UFS", "x1x1"},
    {kMessaging, 0x1A, "SD", "d1"},      {kMessaging, 0x1D, "eMMC", "d1"},
    {kMedia, 0x02, "CDROM", "x4x8x8"},   {kMedia, 0x08, "Offset", "-4x8x8"},
};

// The fixed node's text, when its body holds its fields.
bool Fixed(Text &t, const FixedNode &node, ByteReader r) {
  // Sums the widths before anything is written; "x4x8x8" needs 20 bytes. Bytes beyond the listed
  // fields are accepted and not shown.
  size_t needed = 0;
  for (const char *f = node.fields; *f; f += 2) needed += (size_t)(f[1] - '0');
  if (r.left() < needed) return false;
  t << node.name << "(";
  bool first = true;
  for (const char *f = node.fields; *f; f += 2) {
    const unsigned width = (unsigned)(f[1] - '0');
    const uint64_t value = width == 1   ? r.U8()
                           : width == 2 ? r.U16()
                           : width == 4 ? r.U32()
                                        : r.U64();
    // A left-out field has been read by now, which keeps the later fields lined up: "-4x8x8" skips
    // 4 bytes and prints the next two values.
    if (f[0] == '-') continue;
    if (!first) t << ",";
    first = false;
    if (f[0] == 'd') {
      t.Dec(value);
    } else {
      t.Hex(value);
    }
  }
  t << ")";
  return true;
}

// The text of one node of `type` and `subtype` whose body (after its
// header) is `r`; false when this kind has no text form of its own or the
// body is too short for it.
bool Node(Text &t, uint8_t type, uint8_t subtype, ByteReader r) {
  for (const FixedNode &node : kFixedNodes) {
    if (node.type == type && node.subtype == subtype) return Fixed(t, node, r);
  }
  auto fits = [&](size_t size) { return r.left() >= size; };
  switch (type) {
    case kHardware:
      switch (subtype) {
        case 0x01:  // PCI: Function, Device
          if (!fits(2)) return false;
          {
            // The text has the device first although the function is stored first: bytes 02 1F
            // give "Pci(0x1f,0x2)". Separate declarators are read left to right; arguments of one
            // call would have no fixed order.
            const uint8_t function = r.U8(), device = r.U8();
            t << "Pci(";
            t.Hex(device) << ",";
            t.Hex(function) << ")";
          }
          return true;
        case 0x04:
          if (!fits(kGuidSize)) return false;
          Vendor(t, "VenHw", r);
          return true;
      }
      return false;
    case kAcpi:
      switch (subtype) {
        case 0x01: {  // HID, UID
          if (!fits(8)) return false;
          const uint32_t hid = r.U32(), uid = r.U32();
          const char *form = nullptr;
          // The low half names the vendor and the high half the product, so 0x0A0341D0 with UID 0
          // becomes "PciRoot(0x0)". Identifiers without a short form go through Eisa, as in
          // "Acpi(PNP0C02,0x1)".
          if ((hid & 0xFFFF) == kEisaPnp) {
            switch (hid >> 16) {
              case 0x0A03:
                form = "PciRoot";
                break;
              case 0x0A08:
                form = "PcieRoot";
                break;
              case 0x0604:
                form = "Floppy";
                break;
              case 0x0301:
                form = "Keyboard";
                break;
              case 0x0501:
                form = "Serial";
                break;
              case 0x0401:
                form = "ParallelPort";
                break;
            }
          }
          if (form != nullptr) {
            t << form << "(";
          } else {
            t << "Acpi(";
            t.Eisa(hid) << ",";
          }
          t.Hex(uid) << ")";
          return true;
        }
        case 0x02: {  // HID, UID, CID, then HIDSTR, UIDSTR, CIDSTR
          if (!fits(12)) return false;
          const uint32_t hid = r.U32(), uid = r.U32(), cid = r.U32();
          std::span<const uint8_t> strings = r.Rest();
          std::string_view parts[3];
          for (std::string_view &part : parts) {
            if (strings.empty()) break;
            const char *begin = (const char *)strings.data();
            const size_t length = strnlen(begin, strings.size());
            part = std::string_view(begin, length);
            // Steps over the string and its NUL. A last string without a NUL makes length + 1 one
            // more than the bytes left, and subspan must not be given an offset past the end.
            strings = strings.subspan(std::min(strings.size(), length + 1));
          }
          t << "AcpiEx(";
          t.Eisa(hid) << ",";
          t.Eisa(cid) << ",";
          // The text orders these as hardware, compatible and unique identifier, in numbers and
          // strings alike, while the node stores the unique one second; hence parts[2] before
          // parts[1].
          t.Hex(uid) << "," << parts[0] << "," << parts[2] << "," << parts[1] << ")";
          return true;
        }
        case 0x03:  // _ADR values
          if (!fits(4)) return false;
          t << "AcpiAdr(";
          // A comma is written only when another whole value follows, so 1 to 3 stray bytes at the
          // end leave no trace.
          while (r.left() >= 4) {
            t.Hex(r.U32());
            if (r.left() >= 4) t << ",";
          }
          t << ")";
          return true;
      }
      return false;
    case kMessaging:
      switch (subtype) {
        case 0x01:
          if (!fits(4)) return false;
          {
            const uint8_t primary = r.U8(), slave = r.U8();
            t << "Ata(" << (primary ? "Secondary" : "Primary") << ","
              << (slave ? "Slave" : "Master") << ",";
            t.Hex(r.U16()) << ")";
          }
          return true;
        case 0x0A: {
          if (!fits(kGuidSize)) return false;
          struct Terminal {
            const char *guid;
            const char *form;
          };
          static constexpr Terminal kTerminals[] = {
              {"E0C14753-F9BE-11D2-9A0C-0090273FC14D", "VenPcAnsi()"},
              {"DFA66065-B419-11D3-9A2D-0090273FC14D", "VenVt100()"},
              {"7BAEC70B-57E0-4C76-8E87-2F9E28088343", "VenVt100Plus()"},
              {"AD15A0D6-8BEC-4ACF-A073-D01DE77E2D88", "VenUtf8()"},
          };
          std::span<const uint8_t> body = r.Rest();
          // The short names have no place for data, so they are used only when the body is the
          // GUID and nothing more.
          for (const Terminal &terminal : kTerminals) {
            if (body.size() == kGuidSize && GuidIs(body.data(), terminal.guid)) {
              t << terminal.form;
              return true;
            }
          }
          Vendor(t, "VenMsg", r);
          return true;
        }
        case 0x0B: {  // MAC address (32 bytes), interface type
          if (!fits(33)) return false;
          std::span<const uint8_t> address = r.Bytes(32);
          const uint8_t interface_type = r.U8();
          // Ethernet and 802.3 addresses take 6 of the 32 bytes.
          t << "MAC(";
          t.Bytes(address.first(interface_type <= 1 ? 6 : 32)) << ",";
          t.Hex(interface_type) << ")";
          return true;
        }
        case 0x0C: {  // IPv4
          // 4 + 4 + 2 + 2 + 2 + 1 + 4 + 4 bytes. The two ports are read only to reach the
          // protocol; the text leaves them out and puts the remote address before the local one.
          if (!fits(23)) return false;
          std::span<const uint8_t> local = r.Bytes(4), remote = r.Bytes(4);
          r.U16();
          r.U16();
          const uint16_t protocol = r.U16();
          const uint8_t static_address = r.U8();
          std::span<const uint8_t> gateway = r.Bytes(4), mask = r.Bytes(4);
          t << "IPv4(";
          t.Ipv4(remote) << ",";
          t.Protocol(protocol) << "," << (static_address ? "Static" : "DHCP") << ",";
          t.Ipv4(local) << ",";
          t.Ipv4(gateway) << ",";
          t.Ipv4(mask) << ")";
          return true;
        }
        case 0x0D: {  // IPv6
          if (!fits(56)) return false;
          std::span<const uint8_t> local = r.Bytes(16), remote = r.Bytes(16);
          r.U16();
          r.U16();
          const uint16_t protocol = r.U16();
          const uint8_t origin = r.U8(), prefix = r.U8();
          std::span<const uint8_t> gateway = r.Bytes(16);
          t << "IPv6(";
          t.Ipv6(remote) << ",";
          t.Protocol(protocol) << ","
                               << (origin == 0   ? "Static"
                                   : origin == 1 ? "StatelessAutoConfigure"
                                                 : "StatefulAutoConfigure")
                               << ",";
          t.Ipv6(local) << ",";
          t.Dec(prefix) << ",";
          t.Ipv6(gateway) << ")";
          return true;
        }
        case 0x0E: {  // UART
          if (!fits(15)) return false;
          r.U32();
          const uint64_t baud = r.U64();
          const uint8_t data_bits = r.U8(), parity = r.U8(), stop_bits = r.U8();
          static const char *const kParity[] = {"D", "N", "E", "O", "M", "S"};
          static const char *const kStopBits[] = {"D", "1", "1.5", "2"};
          t << "Uart(";
          t.Dec(baud) << ",";
          t.Dec(data_bits) << ",";
          // Both tables are indexed by a byte from the node, so a value past their end is written
          // as a number. 115200 baud, 8 data bits, parity 1 and stop bits 1 give
          // "Uart(115200,8,N,1)".
          if (parity < 6) {
            t << kParity[parity];
          } else {
            t.Hex(parity);
          }
          t << ",";
          if (stop_bits < 4) {
            t << kStopBits[stop_bits];
          } else {
            t.Hex(stop_bits);
          }
          t << ")";
          return true;
        }
        case 0x10: {
          if (!fits(6)) return false;
          const uint16_t interface = r.U16(), vendor = r.U16(), product = r.U16();
          t << "UsbWwid(";
          t.Hex(vendor) << ",";
          t.Hex(product) << ",";
          t.Hex(interface) << ",\"";
          t.Ucs2(r.Rest()) << "\")";
          return true;
        }
        case 0x17: {  // NVM Express namespace: NSID, EUI-64
          if (!fits(12)) return false;
          t << "NVMe(";
          t.Hex(r.U32()) << ",";
          std::span<const uint8_t> eui = r.Bytes(8);
          for (size_t i = 0; i < 8; i++) {
            t.Bytes(eui.subspan(i, 1));
            if (i < 7) t << "-";
          }
          t << ")";
          return true;
        }
        // Has no minimum size: an empty body gives "Uri()".
        case 0x18:
          t << "Uri(";
          t.Ascii(r.Rest()) << ")";
          return true;
        case 0x1B:
          if (!fits(6)) return false;
          t << "Bluetooth(";
          t.Bytes(r.Bytes(6)) << ")";
          return true;
        case 0x1C:
          if (!fits(32)) return false;
          t << "Wi-Fi(";
          t.Ascii(r.Bytes(32)) << ")";
          return true;
      }
      return false;
    case kMedia:
      switch (subtype) {
        case 0x01: {  // hard drive partition
          if (!fits(38)) return false;
          const uint32_t number = r.U32();
          const uint64_t start = r.U64(), size = r.U64();
          std::span<const uint8_t> signature = r.Bytes(16);
          r.U8();  // partition format: what the signature type says again
          const uint8_t signature_type = r.U8();
          t << "HD(";
          t.Dec(number) << ",";
          // An MBR signature is only the first 4 of the 16 bytes, read little-endian, while a GPT
          // one is a GUID. Other types show their number and the 16 bytes unchanged.
          if (signature_type == 1) {
            t << "MBR,";
            t.Hex(Le32(signature.data()));
          } else if (signature_type == 2) {
            t << "GPT,";
            t.Guid(signature.data());
          } else {
            t.Hex(signature_type) << ",";
            t.Bytes(signature);
          }
          t << ",";
          t.Hex(start) << ",";
          t.Hex(size) << ")";
          return true;
        }
        case 0x03:
          if (!fits(kGuidSize)) return false;
          Vendor(t, "VenMedia", r);
          return true;
        case 0x04:  // file path: the UCS-2 path itself
          t.Ucs2(r.Rest());
          return true;
        case 0x05:
        case 0x06:
        case 0x07:
          if (!fits(kGuidSize)) return false;
          t << (subtype == 0x05 ? "Media(" : subtype == 0x06 ? "FvFile(" : "Fv(");
          t.Guid(r.Bytes(kGuidSize).data()) << ")";
          return true;
        case 0x09: {
          if (!fits(34)) return false;
          const uint64_t start = r.U64(), end = r.U64();
          std::span<const uint8_t> disk_type = r.Bytes(kGuidSize);
          t << "RamDisk(";
          t.Hex(start) << ",";
          t.Hex(end) << ",";
          t.Dec(r.U16()) << ",";
          t.Guid(disk_type.data()) << ")";
          return true;
        }
      }
      return false;
    case kBbs:
      if (subtype != 0x01 || !fits(4)) return false;
      {
        static const char *const kBbsTypes[] = {nullptr,  "Floppy", "HD",     "CDROM",
                                                "PCMCIA", "USB",    "Network"};
        const uint16_t device_type = r.U16(), flags = r.U16();
        t << "BBS(";
        // The first slot of the table is null and must not be streamed; 0 and values above 6 print
        // as numbers.
        if (device_type >= 1 && device_type <= 6) {
          t << kBbsTypes[device_type];
        } else {
          t.Hex(device_type);
        }
        t << ",\"";
        t.Ascii(r.Rest()) << "\",";
        t.Hex(flags) << ")";
      }
      return true;
  }
  return false;
}

// A node of a kind without a text form of its own.
void GenericNode(Text &t, uint8_t type, uint8_t subtype, std::span<const uint8_t> body) {
  switch (type) {
    case kHardware:
      t << "HardwarePath(";
      break;
    case kAcpi:
      t << "AcpiPath(";
      break;
    case kMessaging:
      t << "Msg(";
      break;
    case kMedia:
      t << "MediaPath(";
      break;
    case kBbs:
      t << "BbsPath(";
      break;
    default:
      t << "Path(";
      t.Hex(type) << ",";
  }
  t.Hex(subtype);
  if (!body.empty()) t << ",";
  t.Bytes(body) << ")";
}

}  // namespace

bool AppendDevicePathText(std::string &out, const uint8_t *data, size_t size) {
  Text t(out);
  size_t at = 0;
  bool separate = false;  // a node before this one in the same instance
  while (at < size) {
    const size_t left = size - at;
    // The length is read only when the whole header is there. The 0 it gets otherwise is not used
    // as a length, as the next test catches the short header first.
    const uint16_t length = left >= kNodeHeader ? Le16(data + at + 2) : 0;
    // Past this test a node is at least 4 bytes and ends inside the data, so the loop moves on
    // each time and the body's size cannot wrap below zero.
    if (left < kNodeHeader || length < kNodeHeader || length > left) {
      if (separate) t << "/";
      t << "<malformed node at byte ";
      t.Dec(at) << ": ";
      if (left < kNodeHeader) {
        t.Dec(left) << " bytes left>";
      } else {
        t << "length ";
        t.Dec(length) << ">";
      }
      return false;
    }
    const uint8_t type = data[at], subtype = data[at + 1];
    const std::span<const uint8_t> body(data + at + kNodeHeader, length - kNodeHeader);
    at += length;
    if (type == kEnd) {
      if (subtype == kEndEntire) break;
      if (subtype == kEndInstance) {
        t << ",";
        // The first node of the next instance follows the comma directly, without a slash.
        separate = false;
        continue;
      }
    }
    if (separate) t << "/";
    separate = true;
    if (!Node(t, type, subtype, ByteReader(body))) GenericNode(t, type, subtype, body);
  }
  // Reached through an end node or when the last node ends exactly at size, so an empty path and
  // one without an end node count as well formed.
  return true;
}

}  // namespace eventlog
