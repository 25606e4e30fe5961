/*
 * Keeps a readable trace of events without letting a polling loop fill it. Add counts an event,
 * shows it to the observer and offers it to the running fold; what the fold does not absorb goes
 * to Keep, and a kept read may start a new fold. The fold is held as indexes into events_, so kept
 * lines must not be removed or reordered while it runs. Once the limit drops a line, counting and
 * the observer go on but the trace stands still until Clear.
 */
#include "sim/Recorder.h"

#include <algorithm>

#include "sim/Format.h"

namespace sim {

namespace {

// MSR reads are left out, so a loop over one MSR is kept line by line.
bool IsPoll(const Event &event) {
  return event.kind == EventKind::IoRead || event.kind == EventKind::MmioRead ||
         event.kind == EventKind::CfgRead;
}

}  // namespace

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
    case EventKind::Repeat:
      return "repeat";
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
    case EventKind::Repeat:
      return line + " " + std::to_string(address) + " " + std::to_string(value);
  }
  return line;
}

// The value read takes part, so a polled register that changes ends the fold and the new value
// gets its own line.
bool Event::operator==(const Event &other) const {
  return kind == other.kind && address == other.address && bits == other.bits &&
         value == other.value && bus == other.bus && device == other.device &&
         function == other.function && offset == other.offset && name == other.name &&
         detail == other.detail && status == other.status && has_status == other.has_status;
}

void Recorder::Add(Event event) {
  if (!enabled) return;
  counts_[(size_t)event.kind]++;
  total_++;
  if (observer) observer(event);
  // Fold may itself append lines: on a mismatch it first writes back the half-seen block, so this
  // event lands after it.
  if (truncated_ || Fold(event)) return;
  // Asked before the move below empties the event.
  bool poll = IsPoll(event);
  if (Keep(std::move(event)) && poll) StartFoldIfRepeating();
}

void Recorder::Clear() {
  events_.clear();
  counts_.fill(0);
  total_ = represented_ = 0;
  truncated_ = false;
  fold_period_ = fold_start_ = fold_pos_ = 0;
  fold_marked_ = false;
}

bool Recorder::Keep(Event event) {
  if (truncated_) return false;
  // A fold that already has its repeat line can go on at the limit, since it raises a count and
  // adds no line.
  if (events_.size() >= limit) {
    truncated_ = true;
    fold_period_ = 0;
    return false;
  }
  events_.push_back(std::move(event));
  represented_++;
  return true;
}

// An event that continues the block being folded is only counted.
bool Recorder::Fold(const Event &event) {
  if (fold_period_ == 0) return false;
  if (event == events_[fold_start_ + fold_pos_]) {
    if (++fold_pos_ < fold_period_) return true;
    fold_pos_ = 0;
    if (fold_marked_) {
      events_.back().value++;
      represented_ += fold_period_;
      return true;
    }
    // For one read polled five times, three lines are kept, the fourth read adds "repeat 1 1" and
    // the fifth turns it into "repeat 1 2".
    Event repeat{EventKind::Repeat, fold_period_, 0, 1};
    if (Keep(repeat)) {
      fold_marked_ = true;
      represented_ += fold_period_ - 1;  // Keep counted the line itself
    }
    return true;
  }
  EndFold();
  return false;
}

// The block of the last k events, when all are reads and it stands
// kFoldAfter times in a row, is folded from here on.
void Recorder::StartFoldIfRepeating() {
  size_t n = events_.size();
  for (size_t k = 1; k <= kMaxFoldPeriod; k++) {
    if (n < k * kFoldAfter) break;
    bool repeating = true;
    for (size_t i = n - k * kFoldAfter; i < n && repeating; i++) {
      // Each event is compared with the one k later; the last block has no successor and is
      // checked for being reads. A Repeat line is no read, so a block cannot reach back across an
      // earlier fold.
      repeating = IsPoll(events_[i]) && (i + k >= n || events_[i] == events_[i + k]);
    }
    if (repeating) {
      fold_period_ = k;
      fold_start_ = n - k;
      fold_pos_ = 0;
      fold_marked_ = false;
      return;
    }
  }
}

// The part of a block seen when the repetition broke is kept as it is.
void Recorder::EndFold() {
  // Copied out first, because Keep appends to events_ and may move its storage. These events were
  // counted and observed when they arrived, so they go through Keep and not Add.
  std::vector<Event> partial(events_.begin() + (std::ptrdiff_t)fold_start_,
                             events_.begin() + (std::ptrdiff_t)(fold_start_ + fold_pos_));
  fold_period_ = fold_pos_ = 0;
  fold_marked_ = false;
  for (Event &event : partial) Keep(std::move(event));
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

// The pointers lead into events_, so a later Add or Clear can leave them dangling.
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
