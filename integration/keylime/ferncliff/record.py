"""The driver's 228-byte record as a reader sees it, and its reference."""

import re
import typing

RECORD_SIZE = 228
PCR = 2
# How tpm2_eventlog names EV_EFI_SPDM_FIRMWARE_BLOB (0x800000E1): tpm2-tools
# 5.4 knows no name for it.
EVENT_TYPES = frozenset({"Unknown event type", "EV_EFI_SPDM_FIRMWARE_BLOB"})
# A standard device-security event ("SPDM Device Sec", "...Sec2") on PCR 2
# is another device's, not the driver's.
STANDARD_SIGNATURE = b"SPDM Device Sec"

# (name, first byte, width): every byte range of the record, in order.
FIELDS: typing.Tuple[typing.Tuple[str, int, int], ...] = (
    ("signature", 0, 16),
    ("version", 16, 2),
    ("length", 18, 2),
    ("hash algorithm", 20, 4),
    ("device type", 24, 4),
    ("device path length", 28, 4),
    ("device path node", 32, 4),
    ("vendor GUID", 36, 16),
    ("unassigned bytes 52-59", 52, 8),
    ("identity A", 60, 5),
    ("unassigned bytes 65-77", 65, 13),
    ("identity B", 78, 4),
    ("identity C", 82, 30),
    ("unassigned bytes 112-127", 112, 16),
    ("measurement", 128, 96),
    ("socket", 224, 1),
    ("unassigned byte 225", 225, 1),
    ("channel", 226, 1),
    ("DIMM", 227, 1),
)

_HEX = re.compile("0x(?:[0-9a-f]{2})+")


class Slot(typing.NamedTuple):
    """Where a DIMM sits, as its record says."""

    socket: int
    channel: int
    dimm: int

    def __str__(self) -> str:
        return f"DIMM socket {self.socket} channel {self.channel} slot {self.dimm}"


def slot_of(data: bytes) -> Slot:
    return Slot(data[224], data[226], data[227])


def differing_fields(got: bytes, want: bytes) -> typing.List[str]:
    """The fields in which two records differ: "measurement (bytes 128-223)"."""
    names = []
    for name, first, width in FIELDS:
        if got[first : first + width] != want[first : first + width]:
            names.append(f"{name} (bytes {first}-{first + width - 1})" if width > 1 else f"{name} (byte {first})")
    return names


class Expected(typing.NamedTuple):
    """One record the reference holds: its bytes and its digest per bank."""

    slot: Slot
    data: bytes
    digests: typing.Mapping[str, str]  # bank -> lowercase hex, no 0x


class Reference(typing.NamedTuple):
    machine: str
    banks: typing.Tuple[str, ...]
    records: typing.Tuple[Expected, ...]


def _hex(value: typing.Any, what: str) -> bytes:
    if not isinstance(value, str) or not _HEX.fullmatch(value):
        raise Exception(f"{what} is {value!r}, not 0x and lowercase hex digits")
    return bytes.fromhex(value[2:])


def _count(value: typing.Any, what: str) -> int:
    if not isinstance(value, int) or isinstance(value, bool) or not 0 <= value <= 255:
        raise Exception(f"{what} is {value!r}, not a number of 0-255")
    return value


def load_reference(data: typing.Any) -> Reference:
    """The refstate's "ferncliff" member, checked; raises Exception naming what is wrong."""
    if not isinstance(data, dict):
        raise Exception(f"refstate['ferncliff'] is {data!r}, not an object")
    machine = data.get("machine", "")
    banks = data.get("banks")
    if not isinstance(banks, list) or not banks or not all(isinstance(b, str) for b in banks):
        raise Exception(f"refstate['ferncliff']['banks'] is {banks!r}, not a list of bank names")
    if len(set(banks)) != len(banks):
        raise Exception(f"refstate['ferncliff']['banks'] names a bank twice: {banks!r}")
    records = data.get("records")
    if not isinstance(records, list):
        raise Exception(f"refstate['ferncliff']['records'] is {records!r}, not a list")
    expected = []
    for index, item in enumerate(records):
        what = f"refstate['ferncliff']['records'][{index}]"
        if not isinstance(item, dict):
            raise Exception(f"{what} is {item!r}, not an object")
        if item.get("pcr", PCR) != PCR:
            raise Exception(f"{what} is on PCR {item.get('pcr')!r}; the driver extends PCR {PCR}")
        record = _hex(item.get("data"), f"{what}['data']")
        if len(record) != RECORD_SIZE:
            raise Exception(f"{what}['data'] has {len(record)} bytes, not {RECORD_SIZE}")
        slot = Slot(*(_count(item.get(key), f"{what}[{key!r}]") for key in ("socket", "channel", "dimm")))
        if slot != slot_of(record):
            raise Exception(f"{what} names {slot}, and its data {slot_of(record)}")
        digests = item.get("digests")
        if not isinstance(digests, dict) or sorted(digests) != sorted(banks):
            raise Exception(f"{what}['digests'] is {digests!r}: it must hold a digest of each of {banks}")
        expected.append(
            Expected(slot, record, {bank: _hex(value, f"{what}['digests'][{bank!r}]").hex() for bank, value in digests.items()})
        )
    slots = [e.slot for e in expected]
    for slot in slots:
        if slots.count(slot) > 1:
            raise Exception(f"refstate['ferncliff'] holds {slot} twice")
    return Reference(str(machine), tuple(banks), tuple(expected))
