// PCR values in the YAML form tpm2_pcrread prints: a bank name, then one
// line per PCR ("  sha256:", "    2 : 0x4E7B...", "    10: 0x...").
#pragma once

#include <map>
#include <stdexcept>
#include <string>

#include "eventlog/EventLog.h"

namespace eventlog {

// Bank (algorithm identifier) to PCR index to value.
using PcrValues = std::map<uint16_t, std::map<unsigned, Bytes>>;

// Text that is not PCR values; what() names the line and what is wrong.
class PcrValuesError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads the text tpm2_pcrread prints (either case of hexadecimal, "0x"
// optional); throws PcrValuesError for an unknown bank, a PCR above 23 or
// given twice, a value of the wrong size, or a line of another form.
PcrValues ParsePcrValues(const std::string &text);
// Every PCR of every bank, as tpm2_pcrread prints them.
std::string FormatPcrValues(const std::map<uint16_t, PcrBank> &banks);

}  // namespace eventlog
