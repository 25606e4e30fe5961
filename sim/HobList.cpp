/*
 * Keeps HOBs as ready-made byte blocks and lays them end to end in one zeroed buffer behind a
 * hand-off table. The adding and switching methods change pending state and set dirty_; Publish
 * assigns the offsets, copies the blocks and updates the configuration table. GuidHobData relies
 * on those offsets, so it needs a Publish after the last change.
 */
#include "sim/HobList.h"

#include <Pi/Hob.h>

#include <cstring>
#include <stdexcept>

#include "sim/Format.h"
#include "sim/Machine.h"
#include "sim/PlatformGuids.h"

namespace sim {

namespace {
void Put16(std::vector<uint8_t> &bytes, size_t at, uint16_t value) {
  std::memcpy(bytes.data() + at, &value, sizeof(value));
}
std::vector<uint8_t> WithHeader(uint16_t type, const std::vector<uint8_t> &body) {
  // Rounds up to a multiple of 8: a GUID HOB with 5 data bytes has 8 + 21 = 29 bytes and becomes
  // 32, the rest staying zero.
  size_t length = (sizeof(EFI_HOB_GENERIC_HEADER) + body.size() + 7) & ~size_t{7};
  // HobLength has 16 bits; after rounding, the longest accepted HOB has 65528.
  if (length > 0xFFFF) {
    throw std::length_error("HOB longer than 65535 bytes");
  }
  std::vector<uint8_t> bytes(length, 0);
  Put16(bytes, 0, type);
  Put16(bytes, 2, (uint16_t)length);
  std::memcpy(bytes.data() + sizeof(EFI_HOB_GENERIC_HEADER), body.data(), body.size());
  return bytes;
}
}  // namespace

HobList &HobList::AddGuidHob(const EFI_GUID &name, std::vector<uint8_t> data) {
  std::vector<uint8_t> body(sizeof(EFI_GUID) + data.size());
  std::memcpy(body.data(), &name, sizeof(EFI_GUID));
  std::memcpy(body.data() + sizeof(EFI_GUID), data.data(), data.size());
  Entry entry{WithHeader(EFI_HOB_TYPE_GUID_EXTENSION, body), true, name, 0};
  entries_.push_back(std::move(entry));
  dirty_ = true;
  return *this;
}

HobList &HobList::AddHob(uint16_t type, std::vector<uint8_t> body) {
  entries_.push_back(Entry{WithHeader(type, body)});
  dirty_ = true;
  return *this;
}

HobList &HobList::AddRaw(std::vector<uint8_t> bytes) {
  entries_.push_back(Entry{std::move(bytes)});
  dirty_ = true;
  return *this;
}

HobList &HobList::OmitEndHob() {
  end_hob_ = false;
  dirty_ = true;
  return *this;
}

HobList &HobList::SetListed(bool listed) {
  listed_ = listed;
  dirty_ = true;
  return *this;
}

void HobList::Publish() {
  // An unchanged list stays where it is, so pointers into it remain good.
  if (!dirty_) {
    return;
  }
  size_t total = sizeof(EFI_HOB_HANDOFF_INFO_TABLE);
  for (auto &entry : entries_) {
    entry.offset = total;
    total += entry.bytes.size();
  }
  size_t end_offset = total;
  total += sizeof(EFI_HOB_GENERIC_HEADER);
  // Spare zeroed room behind the list, so a list without its end HOB still
  // ends in a (zero-length) HOB instead of unmapped memory.
  size_t allocated = total + 64;
  // This may move the buffer, so the end address in the hand-off table is computed after it.
  memory_.assign(allocated, 0);
  // Leaves out the spare 64 bytes but counts the end HOB's place, even when that HOB is omitted.
  size_ = total;

  EFI_HOB_HANDOFF_INFO_TABLE handoff{};
  handoff.Header.HobType = EFI_HOB_TYPE_HANDOFF;
  handoff.Header.HobLength = sizeof(handoff);
  handoff.Version = EFI_HOB_HANDOFF_TABLE_VERSION;
  handoff.EfiEndOfHobList = (EFI_PHYSICAL_ADDRESS)(uintptr_t)(memory_.data() + end_offset);
  std::memcpy(memory_.data(), &handoff, sizeof(handoff));
  for (const auto &entry : entries_) {
    std::memcpy(memory_.data() + entry.offset, entry.bytes.data(), entry.bytes.size());
  }
  if (end_hob_) {
    EFI_HOB_GENERIC_HEADER end{EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof(EFI_HOB_GENERIC_HEADER), 0};
    std::memcpy(memory_.data() + end_offset, &end, sizeof(end));
  }
  // A null table removes the entry, or does nothing when there was none.
  machine_.SetConfigurationTable(kHobListGuid, listed_ ? memory_.data() : nullptr);
  dirty_ = false;
}

uint8_t *HobList::GuidHobData(const EFI_GUID &name, size_t index) const {
  for (const auto &entry : entries_) {
    if (entry.guid_hob && entry.name == name) {
      // The index counts matching HOBs alone: index 1 passes over one match and returns the
      // second.
      if (index-- == 0) {
        return !memory_.empty() ? const_cast<uint8_t *>(memory_.data()) + entry.offset +
                                      sizeof(EFI_HOB_GUID_TYPE)
                                : nullptr;
      }
    }
  }
  return nullptr;
}

}  // namespace sim
