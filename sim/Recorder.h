// Records every hardware access and every firmware call the driver makes,
// in order, so a test can compare a trace with a table of expected lines.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

enum class EventKind {
  IoRead,
  IoWrite,
  MmioRead,
  MmioWrite,
  CfgRead,
  CfgWrite,
  MsrRead,
  Breakpoint,
  Call,
};

// The first field of an event's trace line: "io-r", "cfg-w", "call", ...
const char *KindName(EventKind kind);

struct Event {
  EventKind kind;
  uint64_t address = 0;  // port, memory address or MSR index
  unsigned bits = 0;
  uint64_t value = 0;
  uint8_t bus = 0, device = 0, function = 0;
  uint16_t offset = 0;
  std::string name;    // Call: the service or protocol function
  std::string detail;  // Call: its arguments and outputs, free form
  uint64_t status = 0;
  bool has_status = false;

  // One trace line: "io-w 0x4e 8 0x7", "cfg-r 0x0 0xe 0x0 0x18 32 0x0",
  // "call LocateProtocol gEfiTcg2ProtocolGuid -> Not Found".
  std::string Line() const;
};

class Recorder {
 public:
  void Add(Event event);
  const std::vector<Event> &Events() const { return events_; }
  void Clear() { events_.clear(); }
  size_t Size() const { return events_.size(); }

  // Trace lines of the events of the given kinds (all kinds when empty),
  // from index `from` on.
  std::vector<std::string> Lines(std::initializer_list<EventKind> kinds = {},
                                 size_t from = 0) const;
  // Hardware accesses only (everything but calls).
  std::vector<std::string> Accesses(size_t from = 0) const;
  // Calls named `name` (all calls when empty).
  std::vector<const Event *> Calls(std::string_view name = {}, size_t from = 0) const;
  size_t CountCalls(std::string_view name, size_t from = 0) const {
    return Calls(name, from).size();
  }

  bool enabled = true;

 private:
  std::vector<Event> events_;
};

}  // namespace sim
