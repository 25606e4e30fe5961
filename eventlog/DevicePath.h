// UEFI device paths as text, in the text form UEFI defines for them
// ("PciRoot(0x0)/Pci(0x1F,0x2)/Sata(0x0,0xFFFF,0x0)/HD(1,GPT,...)/\EFI\BOOT\BOOTX64.EFI").
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace eventlog {

// Appends the text of the device path in data[0, size): nodes joined by
// '/', instances by ','. Nodes of a kind without a text form of their own
// are shown in the generic form ("Msg(0x1E,0a0b)", "Path(0x9,0x1,...)").
// A node whose length is under 4 or runs past the end stops the text with
// "<malformed node ...>"; bytes after the end node are ignored. Returns
// false when the path is malformed.
bool AppendDevicePathText(std::string &out, const uint8_t *data, size_t size);

}  // namespace eventlog
