"""Keylime's own verifier judging a real boot of the driver: ferncliff-qemu
boots OVMF natively with shim and GRUB and attests (--attest), and the
evidence the guest sent (the one-bank quote, the AK, the nonce, the log) is
posted to /verify/evidence of keylime_verifier, started for the test on
127.0.0.1 with its own configuration, CA and database, the ferncliff module
loaded and measured_boot_evaluate = always."""

import concurrent.futures
import json
import os
import pathlib
import shutil
import signal
import socket
import ssl
import subprocess
import tempfile
import time
import typing
import unittest
import urllib.error
import urllib.request

import boot_log
import keylime_support as support

VENV = pathlib.Path(os.environ.get("FERNCLIFF_KEYLIME_VENV", support.SOURCE / "build" / "keylime-venv"))
START_LIMIT = 60.0  # seconds for the verifier to listen
REQUEST_LIMIT = 60.0
QEMU_LIMIT = 240  # seconds for one attested boot (about 15 s here)
EXIT_MISSING = 3  # ferncliff-qemu: QEMU, OVMF, swtpm or a file of setup's is missing


def free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return int(probe.getsockname()[1])


class Verifier:
    """One keylime_verifier of the test's own, stopped by its process id (its
    workers are in its process group)."""

    def __init__(self, folder: pathlib.Path, policy: str):
        self.keylime = support.Keylime(folder, policy, free_port())
        self.folder = folder
        self.output = open(folder / "verifier.out", "w")
        self.process = subprocess.Popen(
            [str(VENV / "bin" / "keylime_verifier")],
            cwd=folder,
            env=self.keylime.environment(),
            stdout=self.output,
            stderr=subprocess.STDOUT,
            stdin=subprocess.DEVNULL,
            start_new_session=True,
        )

    def wait_listening(self) -> None:
        deadline = time.monotonic() + START_LIMIT
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise AssertionError(f"keylime_verifier exited {self.process.returncode}: {self.log()}")
            try:
                socket.create_connection(("127.0.0.1", self.keylime.port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.1)
        raise AssertionError(f"keylime_verifier did not listen within {START_LIMIT} s: {self.log()}")

    def log(self) -> str:
        self.output.flush()
        text = ""
        for name in ("verifier.out", "keylime.log"):
            if (self.folder / name).exists():
                text += (self.folder / name).read_text()
        return text[-3000:]

    def post(self, body: typing.Mapping[str, typing.Any]) -> typing.Tuple[dict, float]:
        """The verifier's answer to /verify/evidence, and the seconds it took."""
        ca = self.folder / "cv_ca"
        context = ssl.create_default_context(cafile=str(ca / "cacert.crt"))
        context.load_cert_chain(str(ca / "client-cert.crt"), str(ca / "client-private.pem"))
        context.check_hostname = False
        request = urllib.request.Request(
            f"https://127.0.0.1:{self.keylime.port}/v2.6/verify/evidence",
            data=json.dumps(body).encode(),
            method="POST",
            headers={"Content-Type": "application/json"},
        )
        started = time.monotonic()
        try:
            with urllib.request.urlopen(request, context=context, timeout=REQUEST_LIMIT) as answer:
                text = answer.read()
        except urllib.error.HTTPError as error:
            text = error.read()
        return json.loads(text), time.monotonic() - started

    def stop(self) -> None:
        if self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGTERM)
            try:
                self.process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, signal.SIGKILL)
                self.process.wait(timeout=20)
        self.output.close()


def attested_boot(out: pathlib.Path, *options: str) -> subprocess.CompletedProcess:
    args = [support.tool("ferncliff-qemu"), support.EXAMPLES / "default.json", "--native", "--shim-grub", "--attest", *options, "--out", out]
    return support.run(args, timeout=QEMU_LIMIT)


def failures(answer: dict) -> typing.List[typing.Tuple[str, str]]:
    """(type, reason) of each failure the verifier reports."""
    found = []
    for failure in answer["results"]["failures"]:
        context = failure["context"]
        found.append((failure["type"], context.get("reason", json.dumps(context)) if isinstance(context, dict) else str(context)))
    return found


class KeylimesVerifier(unittest.TestCase):
    folder: pathlib.Path
    verifiers: typing.Dict[str, Verifier]
    refstate: dict
    other: dict
    sound: pathlib.Path
    forged: pathlib.Path

    @classmethod
    def setUpClass(cls) -> None:
        support.require((VENV / "bin" / "keylime_verifier").is_file(), f"{VENV} (integration/keylime/venv makes it)")
        cls.folder = pathlib.Path(tempfile.mkdtemp(prefix="ferncliff-keylime-verifier-"))
        cls.verifiers = {}
        # Run even when the set-up fails half way.
        cls.addClassCleanup(shutil.rmtree, cls.folder, ignore_errors=True)
        cls.addClassCleanup(lambda: [verifier.stop() for verifier in cls.verifiers.values()])
        cls.sound, cls.forged = cls.folder / "sound", cls.folder / "forged"
        # The two boots at once, and both verifiers starting meanwhile.
        with concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:
            runs = [pool.submit(attested_boot, cls.sound), pool.submit(attested_boot, cls.forged, "--attest-forge-dimm", "0:1:1")]
            for policy in ("ferncliff", "example"):
                cls.verifiers[policy] = Verifier(cls.folder / f"verifier-{policy}", policy)
            sound, forged = (run.result() for run in runs)
        if sound.returncode == EXIT_MISSING:
            support.require(False, f"what the real-firmware run needs: {sound.stdout}{sound.stderr}")
        if sound.returncode != 0:
            raise AssertionError(f"the attested boot failed: {sound.stdout[-3000:]}{sound.stderr}")
        if forged.returncode != 1:
            raise AssertionError(f"the forged boot's checks did not fail: {forged.stdout[-3000:]}{forged.stderr}")
        for verifier in cls.verifiers.values():
            verifier.wait_listening()
        keylime = support.Keylime(cls.folder / "policy-tool", "ferncliff")
        refstate = cls.folder / "keylime-refstate.json"
        done = support.run(
            [VENV / "bin" / "keylime-policy", "create", "measured-boot", "-i", "-e", cls.sound / "attestation" / "eventlog.bin", "-o", refstate],
            env=keylime.environment(),
        )
        if done.returncode != 0 or not refstate.is_file():
            raise AssertionError(f"keylime-policy create measured-boot: {done.stderr}")
        cls.refstate = support.merged_refstate(cls.folder, "default.json", refstate)
        cls.other = support.merged_refstate(cls.folder, "largest.json", refstate)

    def evidence(self, run: pathlib.Path, refstate: dict, log: typing.Optional[bytes] = None) -> dict:
        attestation = run / "attestation"
        return support.evidence(attestation, refstate, log if log is not None else (attestation / "eventlog.bin").read_bytes())

    def test_accepts_the_sound_boot_with_every_dimm_checked(self) -> None:
        answer, seconds = self.verifiers["ferncliff"].post(self.evidence(self.sound, self.refstate))
        self.assertEqual(failures(answer), [])
        self.assertTrue(answer["results"]["valid"])
        self.assertEqual(len(self.refstate["ferncliff"]["records"]), 9)
        print(f"\none attestation through Keylime's verifier: {seconds:.3f} s")
        # The boot chain the example policy expects was there to be judged.
        kernel = self.refstate["kernels"][0]
        for key in ("shim_authcode_sha256", "grub_authcode_sha256", "vmlinuz_plain_sha256", "initrd_plain_sha256", "kernel_cmdline"):
            self.assertIn(key, kernel)
        self.assertEqual(len(self.refstate["mokdig"]), 1)

    def test_keylimes_example_policy_refuses_the_same_boot(self) -> None:
        rest = {k: v for k, v in self.refstate.items() if k != "ferncliff"}
        answer, _ = self.verifiers["example"].post(self.evidence(self.sound, rest))
        self.assertFalse(answer["results"]["valid"])
        reasons = " ".join(reason for _, reason in failures(answer))
        self.assertIn("has unexpected ('PCRIndex', 'EventType') combination (2, 'Unknown event type')", reasons)

    def test_refuses_a_forged_record_naming_the_dimm(self) -> None:
        answer, _ = self.verifiers["ferncliff"].post(self.evidence(self.forged, self.refstate))
        self.assertFalse(answer["results"]["valid"])
        found = dict(failures(answer))
        self.assertIn(
            "DIMM socket 0 channel 1 slot 1 differs from the reference in its measurement (bytes 128-223)",
            found.get("measured_boot.policy_ferncliff", ""),
        )
        self.assertIn("DIMM socket 0 channel 1 slot 1's sha384 digest is", found["measured_boot.policy_ferncliff"])
        # Keylime's replay of PCR 2 against the quote (sha256 alone) says so too.
        self.assertIn("measured_boot.invalid_pcr_2", found)

    def test_refuses_a_log_missing_a_dimm_naming_it(self) -> None:
        log = boot_log.read((self.sound / "attestation" / "eventlog.bin").read_bytes())
        kept = [e for e in log.events if not (e.type == boot_log.EV_EFI_SPDM_FIRMWARE_BLOB and e.data[224:228] == bytes([1, 0, 1, 0]))]
        self.assertEqual(len(kept), len(log.events) - 1)
        answer, _ = self.verifiers["ferncliff"].post(self.evidence(self.sound, self.refstate, boot_log.write(log._replace(events=kept))))
        found = dict(failures(answer))
        self.assertIn("DIMM socket 1 channel 1 slot 0 is missing from the log", found.get("measured_boot.policy_ferncliff", ""))

    def test_refuses_the_reference_of_another_machine(self) -> None:
        answer, _ = self.verifiers["ferncliff"].post(self.evidence(self.sound, self.other))
        self.assertFalse(answer["results"]["valid"])
        found = dict(failures(answer))
        self.assertEqual(list(found), ["measured_boot.policy_ferncliff"])
        self.assertIn("disagree with the reference of machine 'largest'", found["measured_boot.policy_ferncliff"])


if __name__ == "__main__":
    unittest.main()
