// Records every hardware access and every firmware call the driver makes,
// in order, so a test can compare a trace with a table of expected lines.
//
// The kept trace is bounded: a block of up to kMaxFoldPeriod reads that
// repeats (a status register polled) is kept kFoldAfter times and then
// folded into one "repeat" line with a count, and at most `limit` lines are
// kept. Counts by kind stay exact whatever was kept.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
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
  // Not an access: the `address` lines before it happened `value` more
  // times (a folded poll).
  Repeat,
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
  // "call LocateProtocol gEfiTcg2ProtocolGuid -> Not Found", "repeat 1 999997".
  std::string Line() const;
  bool operator==(const Event &other) const;
};

class Recorder {
 public:
  static constexpr size_t kDefaultLimit = 100000;
  static constexpr size_t kMaxFoldPeriod = 4;
  static constexpr size_t kFoldAfter = 3;

  void Add(Event event);
  // The kept trace, "repeat" lines included.
  const std::vector<Event> &Events() const { return events_; }
  void Clear();
  size_t Size() const { return events_.size(); }

  // Events recorded of one kind, and of all kinds: exact, kept or not.
  uint64_t Count(EventKind kind) const { return counts_[(size_t)kind]; }
  uint64_t Total() const { return total_; }
  // True once a line had to be dropped; the kept trace then stands for the
  // first KeptEvents() events.
  bool Truncated() const { return truncated_; }
  uint64_t KeptEvents() const { return represented_; }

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
  // Lines kept at most.
  size_t limit = kDefaultLimit;
  // Sees every event as it is recorded, before folding and the limit.
  std::function<void(const Event &)> observer;

 private:
  bool Keep(Event event);
  bool Fold(const Event &event);
  void StartFoldIfRepeating();
  void EndFold();

  std::vector<Event> events_;
  std::array<uint64_t, (size_t)EventKind::Repeat + 1> counts_{};
  uint64_t total_ = 0;
  uint64_t represented_ = 0;
  bool truncated_ = false;
  // The block being folded: events_[fold_start_, fold_start_ + fold_period_),
  // followed by its "repeat" line once one repeat is complete.
  size_t fold_period_ = 0, fold_start_ = 0, fold_pos_ = 0;
  bool fold_marked_ = false;
};

}  // namespace sim
