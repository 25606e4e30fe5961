"""The engine's kind of tests for the driver's PCR 2 records."""

import typing

from keylime.mba.elchecking import tests

from . import record

# A log's problems past this many are counted, not listed.
_LISTED = 8


def _event_bytes(event: typing.Mapping[str, typing.Any]) -> typing.Optional[bytes]:
    data = event.get("Event")
    if not isinstance(data, str):
        return None
    try:
        return bytes.fromhex(data)
    except ValueError:
        return None


class IsDriverRecord(tests.Test):
    """Passes an event the driver logged: on PCR 2, of the type tpm2_eventlog
    gives EV_EFI_SPDM_FIRMWARE_BLOB, and no standard device-security event."""

    def why_not(self, globs: tests.Globals, subject: tests.Data) -> str:
        if not isinstance(subject, dict):
            return "is not a dict"
        if subject.get("PCRIndex") != record.PCR or subject.get("EventType") not in record.EVENT_TYPES:
            return "is not a device-security event on PCR 2"
        data = _event_bytes(subject)
        if data is not None and data.startswith(record.STANDARD_SIGNATURE):
            return "is a standard device-security event"
        return ""


class WithoutDriverRecords(tests.Test):
    """Applies a test to the log with the driver's records taken out, as a
    boot without the driver would have logged it."""

    def __init__(self, test: tests.Test):
        super().__init__()
        self.test = test
        self.is_record = IsDriverRecord()

    def why_not(self, globs: tests.Globals, subject: tests.Data) -> str:
        if not isinstance(subject, dict) or not isinstance(subject.get("events"), list):
            return "has no list of events"
        rest = dict(subject)
        rest["events"] = [e for e in subject["events"] if self.is_record.why_not(globs, e)]
        return self.test.why_not(globs, rest)


def _digests(event: typing.Mapping[str, typing.Any]) -> typing.Dict[str, typing.List[str]]:
    found: typing.Dict[str, typing.List[str]] = {}
    for digest in event.get("Digests") or []:
        if isinstance(digest, dict) and isinstance(digest.get("AlgorithmId"), str):
            found.setdefault(digest["AlgorithmId"], []).append(str(digest.get("Digest", "")).lower())
    return found


class RecordsTest(tests.Test):
    """The driver's records, in the order logged, against the reference:
    their count and order, every byte of each, and its digest in every bank
    of the reference (each one, where DigestsTest takes any). A DIMM that
    differs is named by socket, channel and slot."""

    def __init__(self, reference: record.Reference):
        super().__init__()
        self.reference = reference

    def why_not(self, globs: tests.Globals, subject: tests.Data) -> str:
        if not isinstance(subject, list):
            return "is not a list"
        problems: typing.List[str] = []
        logged: typing.List[typing.Tuple[record.Slot, bytes, typing.Mapping[str, typing.Any]]] = []
        for event in subject:
            data = _event_bytes(event)
            number = event.get("EventNum", "?")
            if data is None or len(data) != record.RECORD_SIZE:
                size = "no hex data" if data is None else f"{len(data)} bytes"
                problems.append(f"event {number} on PCR 2 is no record of the driver ({size}, not {record.RECORD_SIZE} bytes)")
                continue
            logged.append((record.slot_of(data), data, event))
        want = {e.slot: e for e in self.reference.records}
        got_slots = [slot for slot, _, _ in logged]
        for expected in self.reference.records:
            if expected.slot not in got_slots:
                problems.append(f"{expected.slot} is missing from the log")
        for slot in dict.fromkeys(got_slots):
            if slot not in want:
                problems.append(f"the log has a record of {slot}, which the reference lacks")
            elif got_slots.count(slot) > 1:
                problems.append(f"{slot} is logged {got_slots.count(slot)} times")
        known = [slot for slot in got_slots if slot in want]
        order = [e.slot for e in self.reference.records if e.slot in got_slots]
        if not problems and known != order:
            at = next(i for i, (a, b) in enumerate(zip(known, order)) if a != b)
            problems.append(f"the records are out of order: record {at + 1} is of {known[at]}, the reference's of {order[at]}")
        for slot, data, event in logged:
            expected = want.get(slot)
            if expected is None:
                continue
            if data != expected.data:
                fields = ", ".join(record.differing_fields(data, expected.data))
                problems.append(f"{slot} differs from the reference in its {fields}")
            digests = _digests(event)
            missing = [bank for bank in self.reference.banks if bank not in digests]
            extra = [bank for bank in digests if bank not in self.reference.banks]
            if missing or extra:
                problems.append(
                    f"{slot} has digests in {', '.join(digests) or 'no bank'}; the reference in {', '.join(self.reference.banks)}"
                )
            for bank in self.reference.banks:
                values = digests.get(bank, [])
                if values and values != [expected.digests[bank]]:
                    problems.append(f"{slot}'s {bank} digest is {', '.join(values)}, the reference's {expected.digests[bank]}")
        if not problems:
            return ""
        text = "; ".join(problems[:_LISTED])
        if len(problems) > _LISTED:
            text += f"; and {len(problems) - _LISTED} more"
        machine = f" of machine {self.reference.machine!r}" if self.reference.machine else ""
        return f"the driver's PCR 2 records disagree with the reference{machine}: {text}"
