"""The ferncliff policy on logs the simulator writes, wrapped in a
distribution's boot, through Keylime's own measured-boot entry points (the
parser over tpm2_eventlog, then elchecker's evaluation), as its verifier
calls them; and ferncliff-verify's refstate for it."""

import base64
import json
import os
import pathlib
import shutil
import sys
import tempfile
import typing
import unittest

import boot_log
import keylime_support as support

# Keylime reads its configuration when first imported: the test's own.
FOLDER = pathlib.Path(tempfile.mkdtemp(prefix="ferncliff-keylime-policy-"))
KEYLIME = support.Keylime(FOLDER, "ferncliff")
os.environ.clear()
os.environ.update(KEYLIME.environment())
tempfile.tempdir = str(FOLDER)
sys.path.insert(0, str(support.MODULE_PATH))

from keylime import config  # noqa: E402
from keylime.mba import mba  # noqa: E402

mba.load_imports()


def tearDownModule() -> None:
    shutil.rmtree(FOLDER, ignore_errors=True)


def simulated(machine: str) -> boot_log.Log:
    out = FOLDER / f"{machine}.bin"
    done = support.run([support.tool("ferncliff-sim"), support.EXAMPLES / machine, "--eventlog", out])
    if done.returncode != 0:
        raise AssertionError(f"ferncliff-sim {machine}: {done.stdout}{done.stderr}")
    return boot_log.read(out.read_bytes())


def evaluate(policy: str, refstate: typing.Mapping[str, typing.Any], log: bytes) -> str:
    """What Keylime's verifier concludes: "" for a boot it accepts, else the
    reason its failure reports."""
    config.get_config("verifier").set("verifier", "measured_boot_policy_name", policy)
    _, _, data, failure = mba.bootlog_parse(base64.b64encode(log).decode(), "sha256")
    if failure:
        raise AssertionError(f"Keylime could not parse the log: {failure.events}")
    failure = mba.bootlog_evaluate(json.dumps(refstate), data, set(range(10)) | {14}, "test")
    reasons = [json.loads(event.context).get("reason", event.context) for event in failure.events]
    return "; ".join(reasons)


def keylime_refstate(log: bytes) -> pathlib.Path:
    """keylime-policy's refstate for the boot (without Secure Boot)."""
    path = FOLDER / "boot.bin"
    path.write_bytes(log)
    out = FOLDER / "keylime-refstate.json"
    venv = pathlib.Path(os.environ.get("FERNCLIFF_KEYLIME_VENV", support.SOURCE / "build" / "keylime-venv"))
    done = support.run(
        [venv / "bin" / "keylime-policy", "create", "measured-boot", "-i", "-e", path, "-o", out], env=dict(os.environ)
    )
    if done.returncode != 0 or not out.is_file():
        raise AssertionError(f"keylime-policy: {done.stderr}")
    return out


def forge(event: boot_log.Event, banks: typing.Sequence[typing.Tuple[int, int]], measurement_byte: int = 128) -> boot_log.Event:
    """The record with a byte of its measurement changed, its digests made to
    agree with it again, as a forger keeps the log consistent."""
    data = bytearray(event.data)
    data[measurement_byte] ^= 0xFF
    measurement = bytes(data[128:224])
    return event._replace(data=bytes(data), digests={alg: boot_log.digest(alg, measurement) for alg, _ in banks})


class Setup:
    driver = simulated("default.json")
    sound = boot_log.write(boot_log.boot(driver))
    refstate = support.merged_refstate(FOLDER, "default.json", keylime_refstate(sound))


class TheSoundBoot(unittest.TestCase):
    def test_passes_with_every_dimm_checked(self) -> None:
        self.assertEqual(evaluate("ferncliff", Setup.refstate, Setup.sound), "")
        self.assertEqual(len(Setup.refstate["ferncliff"]["records"]), 9)

    def test_is_refused_by_keylimes_example_policy_for_the_drivers_events(self) -> None:
        rest = {k: v for k, v in Setup.refstate.items() if k != "ferncliff"}
        reason = evaluate("example", rest, Setup.sound)
        self.assertIn("has unexpected ('PCRIndex', 'EventType') combination (2, 'Unknown event type')", reason)

    def test_keylimes_accept_all_takes_a_forged_record(self) -> None:
        # Why the module exists: Keylime's default judges nothing.
        events = list(Setup.driver.events)
        events[1] = forge(events[1], Setup.driver.banks)
        forged = boot_log.write(boot_log.boot(Setup.driver._replace(events=events)))
        self.assertEqual(evaluate("accept-all", Setup.refstate, forged), "")


def changed(change: typing.Callable[[typing.List[boot_log.Event], typing.Sequence[typing.Tuple[int, int]]], None]) -> bytes:
    events = list(Setup.driver.events)
    change(events, Setup.driver.banks)
    return boot_log.write(boot_log.boot(Setup.driver._replace(events=events)))


def set_digest(events: typing.List[boot_log.Event], index: int, alg: int) -> None:
    digests = dict(events[index].digests or {})
    digests[alg] = bytes(len(digests[alg]))
    events[index] = events[index]._replace(digests=digests)


# (name, the driver's events changed, what the failure must say)
LOG_CASES: typing.Sequence[typing.Tuple[str, typing.Callable[..., None], typing.Sequence[str]]] = (
    (
        "ForgedMeasurementWithConsistentDigests",
        lambda e, b: e.__setitem__(1, forge(e[1], b)),
        ("DIMM socket 0 channel 1 slot 1 differs from the reference in its measurement (bytes 128-223)",
         "DIMM socket 0 channel 1 slot 1's sha256 digest is"),
    ),
    (
        # DigestsTest would pass it: its sha256 digest is the reference's.
        "OnlyTheSha384DigestChanged",
        lambda e, b: set_digest(e, 2, 0x000C),
        ("DIMM socket 0 channel 3 slot 0's sha384 digest is 0000",),
    ),
    (
        "IdentityChanged",
        lambda e, b: e.__setitem__(0, e[0]._replace(data=e[0].data[:82] + b"X" + e[0].data[83:])),
        ("DIMM socket 0 channel 0 slot 0 differs from the reference in its identity C (bytes 82-111)",),
    ),
    ("MissingDimm", lambda e, b: e.pop(4), ("DIMM socket 1 channel 1 slot 0 is missing from the log",)),
    ("DimmLoggedTwice", lambda e, b: e.insert(3, e[3]), ("DIMM socket 0 channel 3 slot 1 is logged 2 times",)),
    (
        "RecordsSwapped",
        lambda e, b: e.__setitem__(slice(0, 2), [e[1], e[0]]),
        ("the records are out of order: record 1 is of DIMM socket 0 channel 1 slot 1, the reference's of DIMM socket 0 channel 0 slot 0",),
    ),
    (
        "ShortRecord",
        lambda e, b: e.__setitem__(5, e[5]._replace(data=e[5].data[:200])),
        ("is no record of the driver (200 bytes, not 228 bytes)", "is missing from the log"),
    ),
)


class ADriverEventThatDiffers(unittest.TestCase):
    def test_is_refused_naming_the_dimm(self) -> None:
        for name, change, expected in LOG_CASES:
            with self.subTest(name):
                reason = evaluate("ferncliff", Setup.refstate, changed(change))
                self.assertTrue(reason.startswith("the driver's PCR 2 records disagree with the reference of machine 'default'"), reason)
                for text in expected:
                    self.assertIn(text, reason)


class TheReference(unittest.TestCase):
    def test_of_another_machine_is_refused(self) -> None:
        other = support.merged_refstate(FOLDER, "largest.json", keylime_refstate(Setup.sound))
        reason = evaluate("ferncliff", other, Setup.sound)
        self.assertIn("disagree with the reference of machine 'largest'", reason)
        self.assertIn("DIMM socket 0 channel 0 slot 1 is missing from the log", reason)

    def test_with_a_bank_the_log_lacks_is_refused(self) -> None:
        reference = json.loads(json.dumps(Setup.refstate))
        reference["ferncliff"]["banks"].append("sha512")
        for record in reference["ferncliff"]["records"]:
            record["digests"]["sha512"] = "0x" + "00" * 64
        reason = evaluate("ferncliff", reference, Setup.sound)
        self.assertIn("DIMM socket 0 channel 0 slot 0 has digests in sha256, sha384; the reference in sha256, sha384, sha512", reason)

    def test_that_is_malformed_is_refused_saying_what_is_wrong(self) -> None:
        def without(key: str) -> typing.Callable[[dict], None]:
            return lambda r: r["ferncliff"].pop(key)

        def record(key: str, value: typing.Any) -> typing.Callable[[dict], None]:
            return lambda r: r["ferncliff"]["records"][0].__setitem__(key, value)

        cases = (
            ("NoFerncliffMember", lambda r: r.pop("ferncliff"), "refstate lacks 'ferncliff'"),
            ("NoRecords", without("records"), "['records'] is None, not a list"),
            ("NoBanks", without("banks"), "['banks'] is None, not a list of bank names"),
            ("DataNotHex", record("data", "5461"), "['data'] is '5461', not 0x and lowercase hex digits"),
            ("DataShort", record("data", "0x00"), "['data'] has 1 bytes, not 228"),
            ("SlotDisagrees", record("channel", 5), "names DIMM socket 0 channel 5 slot 0, and its data DIMM socket 0 channel 0 slot 0"),
            ("DigestMissing", lambda r: r["ferncliff"]["records"][0]["digests"].pop("sha384"), "it must hold a digest of each of"),
            ("AnotherPcr", record("pcr", 3), "is on PCR 3; the driver extends PCR 2"),
        )
        for name, change, expected in cases:
            with self.subTest(name):
                reference = json.loads(json.dumps(Setup.refstate))
                change(reference)
                self.assertIn(expected, evaluate("ferncliff", reference, Setup.sound))


class TheRestOfTheBoot(unittest.TestCase):
    def test_is_judged_by_keylimes_example_checks(self) -> None:
        other_command_line = boot_log.write(boot_log.boot(Setup.driver, command_line="/vmlinuz init=/bin/sh"))
        reason = evaluate("ferncliff", Setup.refstate, other_command_line)
        self.assertIn("kernel_cmdlines", reason)
        self.assertNotIn("driver's PCR 2 records", reason)

    def test_a_standard_device_security_event_on_pcr_2_is_no_driver_record(self) -> None:
        spdm = boot_log.Event(2, boot_log.EV_EFI_SPDM_FIRMWARE_BLOB, b"SPDM Device Sec\0" + bytes(212))
        reason = evaluate("ferncliff", Setup.refstate, boot_log.write(boot_log.boot(Setup.driver, extra_pcr2=[spdm])))
        self.assertIn("has unexpected ('PCRIndex', 'EventType') combination (2, 'Unknown event type')", reason)
        self.assertNotIn("driver's PCR 2 records", reason)


class TheRefstateTool(unittest.TestCase):
    """ferncliff-verify --reference MACHINE --keylime FILE [--keylime-refstate R]."""

    def verify(self, *args: typing.Union[str, pathlib.Path]) -> "typing.Any":
        return support.run([support.tool("ferncliff-verify"), *args])

    def test_merges_keylimes_refstate_and_replaces_an_earlier_reference(self) -> None:
        earlier = FOLDER / "earlier.json"
        earlier.write_text(json.dumps(support.merged_refstate(FOLDER, "largest.json", keylime_refstate(Setup.sound))))
        out = FOLDER / "again.json"
        done = self.verify("--reference", support.EXAMPLES / "default.json", "--keylime", out, "--keylime-refstate", earlier)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout, "")
        self.assertEqual(json.loads(out.read_text()), Setup.refstate)

    def test_writes_each_record_and_every_banks_digest(self) -> None:
        done = self.verify("--reference", support.EXAMPLES / "default.json", "--keylime", "-")
        self.assertEqual(done.returncode, 0, done.stderr)
        reference = json.loads(done.stdout)["ferncliff"]
        self.assertEqual(reference["banks"], ["sha256", "sha384"])
        for want, got in zip(Setup.driver.events, reference["records"]):
            self.assertEqual(got["data"], "0x" + want.data.hex())
            self.assertEqual(got["digests"], {"sha256": "0x" + want.digests[0x000B].hex(), "sha384": "0x" + want.digests[0x000C].hex()})
            self.assertEqual((got["socket"], got["channel"], got["dimm"]), (want.data[224], want.data[226], want.data[227]))

    def test_refuses_what_it_cannot_make(self) -> None:
        not_object = FOLDER / "list.json"
        not_object.write_text("[1]")
        broken = FOLDER / "broken.json"
        broken.write_text("{")
        cases = (
            ("Tcg12Machine", ["--reference", support.EXAMPLES / "tcg2-absent.json", "--keylime", "-"], "logs through TCG 1.2"),
            ("RefstateNotAnObject", ["--reference", support.EXAMPLES / "default.json", "--keylime", "-", "--keylime-refstate", not_object], "not a JSON object"),
            ("RefstateNotJson", ["--reference", support.EXAMPLES / "default.json", "--keylime", "-", "--keylime-refstate", broken], "not JSON"),
            ("RefstateMissing", ["--reference", support.EXAMPLES / "default.json", "--keylime", "-", "--keylime-refstate", FOLDER / "none.json"], "cannot be read"),
            ("WithoutReference", ["--keylime", "-"], "--keylime requires --reference"),
            ("BothOnStandardOutput", ["--reference", support.EXAMPLES / "default.json", "--keylime", "-", "--json", "-"], "both name standard output"),
        )
        for name, args, expected in cases:
            with self.subTest(name):
                done = self.verify(*args)
                self.assertEqual(done.returncode, 2, done.stdout + done.stderr)
                self.assertIn(expected, done.stderr)
                self.assertEqual(done.stdout, "")


if __name__ == "__main__":
    unittest.main()
