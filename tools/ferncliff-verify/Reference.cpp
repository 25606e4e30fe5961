/*
 * Boots a simulated machine from its configuration and gathers what its TPMs logged into one list
 * of expected events, each tagged with its protocol. TCG2 events come first, then those of TCG
 * 1.2, each in log order.
 */
#include "tools/ferncliff-verify/Reference.h"

#include "tools/ferncliff-sim/Boot.h"

namespace ferncliff::verify {

Reference ReferenceFor(const MachineConfig &config) {
  BootSession session(config);
  // The boot comes before the reads below, which take its outcome.
  session.Run();
  Reference reference;
  reference.machine = config.name;
  reference.description = config.description;
  reference.armed = session.armed();
  reference.not_armed_reason = session.not_armed_reason();
  // The simulated TPMs hold only what the driver measured: every event after
  // the header is one of the driver's.
  if (sim::Tcg2Tpm *tpm = session.tcg2()) {
    reference.tcg2_present = true;
    reference.tcg2_banks = tpm->Banks();
    eventlog::CryptoAgileLog log = tpm->DecodedLog();
    // Not const, so that data and digests can be moved out of the local log.
    for (eventlog::Event2 &event : log.events) {
      reference.events.push_back(
          {"tcg2", event.pcr, event.type, std::move(event.data), std::move(event.digests)});
    }
  }
  if (sim::Tcg12Tpm *tpm = session.tcg12()) {
    reference.tcg12_present = true;
    eventlog::Sha1Log log = tpm->DecodedLog();
    for (eventlog::Sha1Event &event : log.events) {
      // The single SHA-1 digest becomes a one-element list, giving both protocols' events the same
      // shape.
      reference.events.push_back({"tcg12",
                                  event.pcr,
                                  event.type,
                                  std::move(event.data),
                                  {{eventlog::kAlgSha1, std::move(event.digest)}}});
    }
  }
  return reference;
}

Reference LoadReference(const std::string &machine_file) {
  return ReferenceFor(LoadMachineFile(machine_file));
}

}  // namespace ferncliff::verify
