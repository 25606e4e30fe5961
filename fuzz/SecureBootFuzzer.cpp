// Hostile variable stores, signature lists and images: the store reader, its
// listing, an update, the signature-list reader and the image digest and
// signature reader must stop cleanly; a store that reads and is updated
// reads back, its other live variables as they were.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <tuple>
#include <vector>

#include "eventlog/Algorithms.h"
#include "tools/secureboot/ImageDigest.h"
#include "tools/secureboot/VariableStore.h"

namespace {

using namespace ferncliff::secureboot;

std::vector<std::tuple<std::string, std::string, Bytes>> OthersLive(const VariableStore &store,
                                                                    const Variable &except) {
  std::vector<std::tuple<std::string, std::string, Bytes>> live;
  for (const Variable &v : store.variables()) {
    if (store.Find(v.name, v.vendor) == &v &&
        (v.name != except.name || v.vendor != except.vendor)) {
      live.emplace_back(v.vendor.Text(), v.name, v.data);
    }
  }
  return live;
}

void Store(const Bytes &bytes) {
  VariableStore store = VariableStore::Open(bytes);
  store.Listing();
  const Variable *first = nullptr;
  for (const Variable &v : store.variables()) {
    if (store.Find(v.name, v.vendor) == &v) {
      first = &v;
      break;
    }
  }
  if (!first) return;
  Bytes data(first->data.size() / 2 + 1, 0xA5);
  size_t name_size = first->size - kVariableHeaderSize - first->data.size();
  if (kVariableHeaderSize + name_size + data.size() > store.FreeSpace()) return;
  auto before = OthersLive(store, *first);
  std::string name = first->name;
  Guid vendor = first->vendor;
  store.Replace(name, vendor, data);  // a refusal now is a fault: it fits
  const Variable *replaced = store.Find(name, vendor);
  if (!replaced || replaced->data != data || OthersLive(store, *replaced) != before) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const Bytes bytes(data, data + size);
  try {
    Store(bytes);
  } catch (const Refused &) {
  }
  try {
    ParseSignatureLists(bytes);
  } catch (const Refused &) {
  }
  try {
    ImageDigest(bytes, eventlog::kAlgSha256);
    ImageSignatures(bytes);
  } catch (const Refused &) {
  }
  return 0;
}
