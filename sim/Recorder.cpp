#include "sim/Recorder.h"

#include <algorithm>

#include "sim/Format.h"

namespace sim {

std::string Event::Line() const {
  auto hex = [](uint64_t v) { return Hex(v); };
  std::string bits_text = std::to_string(bits);
  switch (kind) {
    case EventKind::IoRead:
      return "io-r " + hex(address) + " " + bits_text + " " + hex(value);
    case EventKind::IoWrite:
      return "io-w " + hex(address) + " " + bits_text + " " + hex(value);
    case EventKind::MmioRead:
      return "mmio-r " + hex(address) + " " + bits_text + " " + hex(value);
    case EventKind::MmioWrite:
      return "mmio-w " + hex(address) + " " + bits_text + " " + hex(value);
    case EventKind::CfgRead:
    case EventKind::CfgWrite:
      return std::string(kind == EventKind::CfgRead ? "cfg-r " : "cfg-w ") + hex(bus) + " " +
             hex(device) + " " + hex(function) + " " + hex(offset) + " " + bits_text + " " +
             hex(value);
    case EventKind::MsrRead:
      return "msr-r " + hex(address) + " 64 " + hex(value);
    case EventKind::Breakpoint:
      return "call CpuBreakpoint";
    case EventKind::Call: {
      std::string line = "call " + name;
      if (!detail.empty()) line += " " + detail;
      if (has_status) line += " -> " + StatusName(status);
      return line;
    }
  }
  return "?";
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
