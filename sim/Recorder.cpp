#include "sim/Recorder.h"

#include <algorithm>

#include "sim/Format.h"

namespace sim {

const char *KindName(EventKind kind) {
  switch (kind) {
    case EventKind::IoRead:
      return "io-r";
    case EventKind::IoWrite:
      return "io-w";
    case EventKind::MmioRead:
      return "mmio-r";
    case EventKind::MmioWrite:
      return "mmio-w";
    case EventKind::CfgRead:
      return "cfg-r";
    case EventKind::CfgWrite:
      return "cfg-w";
    case EventKind::MsrRead:
      return "msr-r";
    case EventKind::Breakpoint:
    case EventKind::Call:
      return "call";
  }
  return "?";
}

std::string Event::Line() const {
  std::string line = KindName(kind);
  switch (kind) {
    case EventKind::IoRead:
    case EventKind::IoWrite:
    case EventKind::MmioRead:
    case EventKind::MmioWrite:
      return line + " " + Hex(address) + " " + std::to_string(bits) + " " + Hex(value);
    case EventKind::CfgRead:
    case EventKind::CfgWrite:
      return line + " " + Hex(bus) + " " + Hex(device) + " " + Hex(function) + " " + Hex(offset) +
             " " + std::to_string(bits) + " " + Hex(value);
    case EventKind::MsrRead:
      return line + " " + Hex(address) + " 64 " + Hex(value);
    case EventKind::Breakpoint:
      return line + " CpuBreakpoint";
    case EventKind::Call:
      line += " " + name;
      if (!detail.empty()) line += " " + detail;
      if (has_status) line += " -> " + StatusName(status);
      return line;
  }
  return line;
}

void Recorder::Add(Event event) {
  if (enabled) {
    events_.push_back(std::move(event));
  }
}

std::vector<std::string> Recorder::Lines(std::initializer_list<EventKind> kinds,
                                         size_t from) const {
  std::vector<std::string> lines;
  for (size_t i = from; i < events_.size(); i++) {
    const Event &event = events_[i];
    if (kinds.size() == 0 || std::find(kinds.begin(), kinds.end(), event.kind) != kinds.end()) {
      lines.push_back(event.Line());
    }
  }
  return lines;
}

std::vector<std::string> Recorder::Accesses(size_t from) const {
  std::vector<std::string> lines;
  for (size_t i = from; i < events_.size(); i++) {
    if (events_[i].kind != EventKind::Call && events_[i].kind != EventKind::Breakpoint) {
      lines.push_back(events_[i].Line());
    }
  }
  return lines;
}

std::vector<const Event *> Recorder::Calls(std::string_view name, size_t from) const {
  std::vector<const Event *> calls;
  for (size_t i = from; i < events_.size(); i++) {
    const Event &event = events_[i];
    if (event.kind == EventKind::Call && (name.empty() || event.name == name)) {
      calls.push_back(&event);
    }
  }
  return calls;
}

}  // namespace sim
