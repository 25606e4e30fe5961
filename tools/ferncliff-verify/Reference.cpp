#include "tools/ferncliff-verify/Reference.h"

#include <nlohmann/json.hpp>

#include "eventlog/Algorithms.h"
#include "eventlog/PmemRecord.h"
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

std::string KeylimeReferenceJson(const Reference &reference, const std::string &refstate) {
  using Json = nlohmann::ordered_json;
  Json merged = Json::object();
  if (!refstate.empty()) {
    try {
      merged = Json::parse(refstate);
    } catch (const Json::parse_error &error) {
      throw KeylimeError(std::string("the refstate is not JSON: ") + error.what());
    }
    if (!merged.is_object()) throw KeylimeError("the refstate is not a JSON object");
  }
  Json records = Json::array();
  for (const ReferenceEvent &event : reference.events) {
    if (event.protocol != "tcg2") {
      throw KeylimeError(
          "the machine's driver logs through TCG 1.2 (a SHA-1 log), and Keylime "
          "attests TPM 2.0 logs");
    }
    const eventlog::PmemRecord record{event.data.data(), event.data.size()};
    Json digests = Json::object();
    for (const eventlog::DigestValue &value : event.digests) {
      digests[eventlog::BankName(value.alg)] = "0x" + eventlog::HexBytes(value.digest);
    }
    records.push_back({{"socket", record.socket()},
                       {"channel", record.channel()},
                       {"dimm", record.dimm()},
                       {"pcr", event.pcr},
                       {"data", "0x" + eventlog::HexBytes(event.data)},
                       {"digests", digests}});
  }
  Json banks = Json::array();
  for (uint16_t id : reference.tcg2_banks) banks.push_back(eventlog::BankName(id));
  // A refstate made before for another machine is replaced, not mixed in.
  merged["ferncliff"] = {{"machine", reference.machine},
                         {"description", reference.description},
                         {"banks", banks},
                         {"records", records}};
  return merged.dump(2) + "\n";
}

}  // namespace ferncliff::verify
