// What ferncliff-verify shows: a report for a person, JSON for programs,
// and the reference events of a machine for an attestation server's
// policy. The forms are documented in docs/ferncliff-verify.md.
#pragma once

#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "tools/ferncliff-verify/Verify.h"

namespace ferncliff::verify {

// One line per event, the driver's records indented below their event,
// then the replayed PCRs, the comparisons, the findings and the result.
std::string TextReport(const Verification &verification);
// The same, written to a file as it is made, so that the report of a long
// log is never held whole; throws std::runtime_error when writing fails.
void WriteTextReport(const Verification &verification, std::FILE *file);
nlohmann::ordered_json JsonReport(const Verification &verification);
nlohmann::ordered_json ReferenceJson(const Reference &reference);
// JSON text, indented, with any invalid UTF-8 of a foreign record replaced.
std::string JsonText(const nlohmann::ordered_json &value);

// Writes text to path through a temporary file renamed into place, or to
// standard output for "-"; throws std::runtime_error naming the path.
void WriteOutput(const std::string &path, const std::string &text);

}  // namespace ferncliff::verify
