// Hostile event logs: the readers, the verifier's checks and comparisons
// and both of its reports must stop cleanly, whatever the bytes.
#include <cstddef>
#include <cstdint>

#include "eventlog/EventLog.h"
#include "tools/ferncliff-verify/Report.h"
#include "tools/ferncliff-verify/Verify.h"

namespace {

using eventlog::Bytes;

// Two driver events of the default banks and one of TCG 1.2, for the
// comparison with a machine's events.
const ferncliff::verify::Reference &Machine() {
  static const ferncliff::verify::Reference reference = [] {
    ferncliff::verify::Reference machine;
    machine.armed = true;
    for (uint8_t dimm = 0; dimm < 2; dimm++) {
      Bytes record(228, 0);
      record[227] = dimm;
      machine.events.push_back(
          {"tcg2",
           2,
           0x800000E1,
           record,
           {{eventlog::kAlgSha256, Bytes(32, dimm)}, {eventlog::kAlgSha384, Bytes(48, dimm)}}});
    }
    machine.events.push_back(
        {"tcg12", 2, 0x800000E1, Bytes(228, 0), {{eventlog::kAlgSha1, Bytes(20, 0)}}});
    return machine;
  }();
  return reference;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  for (eventlog::LogFormat format :
       {eventlog::LogFormat::kCryptoAgile, eventlog::LogFormat::kSha1}) {
    eventlog::Replay(eventlog::ReadLog(data, size, format));
  }
  eventlog::Replay(eventlog::DecodeCryptoAgileLog(data, size));
  eventlog::ReplaySha1(eventlog::DecodeSha1Log(data, size));

  ferncliff::verify::Verification v = ferncliff::verify::VerifyLog(
      ferncliff::verify::Input(Bytes(data, data + size)), ferncliff::verify::Format::kAuto, "fuzz");
  try {
    ferncliff::verify::ComparePcrs(
        v, {{eventlog::kAlgSha256, {{2, Bytes(32, 0)}}}, {eventlog::kAlgSha1, {{0, Bytes(20, 0)}}}},
        "fuzz.yaml");
  } catch (const ferncliff::verify::UnusablePcrValues &) {
    // A log of other banks than these values: as the tool, refused.
  }
  ferncliff::verify::CompareWithReference(v, Machine());
  ferncliff::verify::TextReport(v);
  ferncliff::verify::JsonReport(v);
  return 0;
}
