// What ferncliff-verify shows: a report for a person, JSON for programs,
// and the reference events of a machine for an attestation server's
// policy. The forms are documented in docs/ferncliff-verify.md.
#pragma once

#include <cstdio>
#include <string>

#include "tools/ferncliff-verify/Verify.h"

namespace ferncliff::verify {

// How a report is made: as the tool makes it (a long log's events run by
// run side by side, the driver's events laid down from literals), or one
// event after another through the general writers, which the tests hold
// the other to, byte for byte.
enum class Making { kFast, kPlain };

// One line per event, the driver's records indented below their event,
// then the replayed PCRs, the comparisons, the findings and the result.
std::string TextReport(const Verification &verification, Making making = Making::kFast);
// The same, written to a file as it is made, so that the report of a long
// log is never held whole; throws std::runtime_error when writing fails.
void WriteTextReport(const Verification &verification, std::FILE *file);
// The events, the findings and the replayed PCRs, for programs.
std::string JsonReport(const Verification &verification, Making making = Making::kFast);
void WriteJsonReport(const Verification &verification, std::FILE *file);
// The driver events a machine implies, with their digests per bank.
std::string ReferenceJson(const Reference &reference);

}  // namespace ferncliff::verify
