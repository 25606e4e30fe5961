// A conversation with a program in the guest, held by the run's loop.
#pragma once

#include <string>

namespace ferncliff::qemu {

// Speaks with a program in Linux on COM4, which the harness no longer uses
// once Linux runs (the attestation agent): the lines it sends that begin
// with "attest: " are handed over without that prefix.
class GuestPeer {
 public:
  virtual ~GuestPeer() = default;
  // `at`: seconds since QEMU started. Returns the lines to send back (""
  // for none).
  virtual std::string Hear(const std::string &line, double at) = 0;
  // Every turn of the run's loop, so that a guest gone silent is noticed.
  virtual void Wait(double at) = 0;
  // The conversation is over, either way.
  virtual bool Done() const = 0;
  // The run ends before the conversation is over.
  virtual void Abandon(const std::string &why) = 0;
};

}  // namespace ferncliff::qemu
