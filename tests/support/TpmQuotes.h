// A real TPM 2.0 (swtpm) on the host, driven by tpm2-tools as a server's
// attestation agent drives its TPM: the PCRs extended with an event log's
// digests, an endorsement key and attestation keys made, quotes taken over
// a nonce. The emulator runs in a private folder, every command under a
// time bound, and it is stopped by its process id when the object goes.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "eventlog/EventLog.h"
#include "tests/support/Command.h"
#include "tests/support/TempFolder.h"
#include "tools/process/Process.h"

namespace test {

class TpmQuotes {
 public:
  // Whether swtpm and tpm2-tools are here; `missing` gets the first absent.
  static bool Available(std::string *missing) {
    for (const char *program :
         {"swtpm", "swtpm_setup", "swtpm_localca", "tpm2_quote", "tpm2_checkquote"}) {
      if (ferncliff::process::FindProgram(program, {"/usr/sbin"}).empty()) {
        *missing = program;
        return false;
      }
    }
    return true;
  }

  // A TPM with the sha256 and sha384 banks, and an EK certificate from a
  // CA made in its folder by swtpm's local CA (ca.pem: its root and
  // issuer; ek-cert.der: the RSA EK's certificate, read back from the
  // TPM's NV index 0x01c00002).
  TpmQuotes() : folder_("tpm-quotes-") {
    const std::string state = Path("state");
    std::filesystem::create_directories(state);
    std::filesystem::create_directories(Path("ca"));
    folder_.Write(
        "swtpm_setup.conf",
        "create_certs_tool = " + ferncliff::process::FindProgram("swtpm_localca", {"/usr/sbin"}) +
            "\ncreate_certs_tool_config = " + Path("swtpm-localca.conf") +
            "\ncreate_certs_tool_options = " + Path("swtpm-localca.options") + "\n");
    folder_.Write("swtpm-localca.conf", "statedir = " + Path("ca") +
                                            "\nsigningkey = " + Path("ca/signkey.pem") +
                                            "\nissuercert = " + Path("ca/issuercert.pem") +
                                            "\ncertserial = " + Path("ca/certserial") + "\n");
    folder_.Write("swtpm-localca.options",
                  "--platform-manufacturer Ferncliff\n--platform-version 2.1\n"
                  "--platform-model test\n");
    Must(ferncliff::process::FindProgram("swtpm_setup", {"/usr/sbin"}),
         {"swtpm_setup", "--tpm2", "--tpmstate", state, "--overwrite", "--pcr-banks",
          "sha256,sha384", "--create-ek-cert", "--config", Path("swtpm_setup.conf")});
    folder_.Write("ca.pem", Read("ca/swtpm-localca-rootca-cert.pem") + Read("ca/issuercert.pem"));
    const std::string socket = Path("tpm.sock");
    pid_ = ferncliff::process::Spawn(
        ferncliff::process::FindProgram("swtpm"),
        {"swtpm", "socket", "--tpm2", "--tpmstate", "dir=" + state, "--server",
         "type=unixio,path=" + socket, "--ctrl", "type=unixio,path=" + socket + ".ctrl", "--flags",
         "not-need-init,startup-clear"},
        Path("swtpm.log"));
    for (int i = 0; i < 500 && !std::filesystem::exists(socket + ".ctrl"); i++) {
      usleep(10000);
    }
    setenv("TPM2TOOLS_TCTI", ("swtpm:path=" + socket).c_str(), 1);
    Tool({"tpm2_createek", "-c", Path("ek.ctx"), "-G", "rsa", "-u", Path("ek.pub")});
    Flush();
    Tool({"tpm2_nvread", "0x01c00002", "-o", Path("ek-cert.der")});
  }
  ~TpmQuotes() {
    if (pid_ > 0) ferncliff::process::Stop(pid_, std::chrono::milliseconds(500));
  }
  TpmQuotes(const TpmQuotes &) = delete;
  TpmQuotes &operator=(const TpmQuotes &) = delete;

  std::string Path(const std::string &name) const { return (folder_.path() / name).string(); }
  std::string Read(const std::string &name) const { return test::Read(Path(name)); }
  std::vector<uint8_t> Bytes(const std::string &name) const { return test::ReadBytes(Path(name)); }
  void Write(const std::string &name, const std::vector<uint8_t> &bytes) const {
    test::WriteBytes(Path(name), bytes);
  }

  // Extends the PCRs as the log's records do (those of a PCR, in every
  // bank they name that the TPM has).
  void Extend(const eventlog::LogView &log) {
    for (const eventlog::EventRef &event : log.events) {
      if (event.pcr >= eventlog::kPcrCount || event.type == 3 /* EV_NO_ACTION */) continue;
      std::string digests;
      for (const eventlog::DigestRef &digest : log.Digests(event)) {
        if (digest.alg != eventlog::kAlgSha256 && digest.alg != eventlog::kAlgSha384) continue;
        digests += (digests.empty() ? "" : ",") + eventlog::BankName(digest.alg) + "=" +
                   eventlog::HexBytes(digest.digest, digest.size);
      }
      if (!digests.empty()) Tool({"tpm2_pcrextend", std::to_string(event.pcr) + ":" + digests});
    }
  }

  // An attestation key under the EK: `name` names its files (NAME.pub as
  // tpm2_createak writes it, NAME.pem, NAME.ctx). `kind` is "rsa" or
  // "ecc", `scheme` "rsassa", "rsapss" or "ecdsa", `hash` "sha256" or
  // "sha384".
  void MakeAk(const std::string &name, const std::string &kind = "rsa",
              const std::string &scheme = "rsassa", const std::string &hash = "sha256") {
    Tool({"tpm2_createak", "-C", Path("ek.ctx"), "-c", Path(name + ".ctx"), "-G", kind, "-g", hash,
          "-s", scheme, "-u", Path(name + ".pub"), "-f", "tss", "-n", Path(name + ".name"), "-r",
          Path(name + ".priv")});
    Flush();
    Tool({"tpm2_readpublic", "-c", Path(name + ".ctx"), "-f", "pem", "-o", Path(name + ".pem")});
    Flush();
  }

  // A signing key that is not restricted (so the TPM signs any digest with
  // it) in the owner hierarchy: NAME.pub, NAME.ctx.
  void MakeUnrestrictedKey(const std::string &name) {
    Tool({"tpm2_createprimary", "-C", "o", "-G", "rsa", "-c", Path(name + "-primary.ctx")});
    Flush();
    Tool({"tpm2_create", "-C", Path(name + "-primary.ctx"), "-G", "rsa:rsassa-sha256", "-a",
          "fixedtpm|fixedparent|sensitivedataorigin|userwithauth|sign", "-u", Path(name + ".pub"),
          "-r", Path(name + ".priv")});
    Flush();
    Tool({"tpm2_load", "-C", Path(name + "-primary.ctx"), "-u", Path(name + ".pub"), "-r",
          Path(name + ".priv"), "-c", Path(name + ".ctx")});
    Flush();
  }

  // The PCRs as tpm2_pcrread prints them, into NAME.
  void ReadPcrs(const std::string &name) {
    const ferncliff::process::Result result = ferncliff::process::Run(
        ferncliff::process::FindProgram("tpm2_pcrread"), {"tpm2_pcrread", "sha256:all+sha384:all"},
        std::chrono::seconds(30), folder_.path().string());
    ASSERT_TRUE(result.ok()) << result.output;
    folder_.Write(name, result.output);
  }

  // A quote by the key `ak` of `pcrs` ("sha256:0,1,2+sha384:0,1") over
  // `nonce` (hexadecimal), into PREFIX.msg, PREFIX.sig and PREFIX.pcrs.
  void Quote(const std::string &ak, const std::string &pcrs, const std::string &nonce,
             const std::string &prefix, const std::string &hash = "sha256",
             const std::string &scheme = "rsassa") {
    Tool({"tpm2_quote", "-c", Path(ak + ".ctx"), "-l", pcrs, "-q", nonce, "-g", hash, "--scheme",
          scheme, "-m", Path(prefix + ".msg"), "-s", Path(prefix + ".sig"), "-o",
          Path(prefix + ".pcrs")});
    Flush();
  }

  // tpm2-tools as the test's user runs them, under a time bound; fails
  // the test with the output when one fails.
  void Tool(std::vector<std::string> args) {
    const std::string program = ferncliff::process::FindProgram(args[0]);
    Must(program, args);
  }

 private:
  // The TPM has no resource manager here: what a command leaves loaded
  // would fill its object slots.
  void Flush() {
    Tool({"tpm2_flushcontext", "-t"});
    Tool({"tpm2_flushcontext", "-s"});
  }
  void Must(const std::string &program, const std::vector<std::string> &args) {
    ASSERT_FALSE(program.empty()) << args[0] << " is missing";
    const ferncliff::process::Result result =
        ferncliff::process::Run(program, args, std::chrono::seconds(30), folder_.path().string());
    ASSERT_TRUE(result.ok()) << args[0] << ": " << result.output;
  }

  TempFolder folder_;
  pid_t pid_ = -1;
};

}  // namespace test
