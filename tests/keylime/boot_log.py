"""A whole boot's TCG2 log around the driver's events that the simulator
logged: the firmware's, shim's, GRUB's and the kernel's events as a
distribution's boot without Secure Boot logs them, so that Keylime's
example checks have a boot to judge."""

import hashlib
import struct
import typing

EV_IPL = 0x0D
EV_SEPARATOR = 0x04
EV_EFI_ACTION = 0x80000007
EV_S_CRTM_VERSION = 0x08
EV_EFI_PLATFORM_FIRMWARE_BLOB = 0x80000008
EV_EFI_VARIABLE_DRIVER_CONFIG = 0x80000001
EV_EFI_BOOT_SERVICES_APPLICATION = 0x80000003
EV_EFI_BOOT_SERVICES_DRIVER = 0x80000004
EV_EFI_SPDM_FIRMWARE_BLOB = 0x800000E1

_HASHES = {0x0004: "sha1", 0x000B: "sha256", 0x000C: "sha384", 0x000D: "sha512"}
# \EFI\BOOT\BOOTX64.EFI on the first disk, as OVMF logs it.
_DEVICE_PATH = bytes.fromhex(
    "02010c00d041030a00000000010106000001040430005c004500460049005c0042004f004f0054005c00"
    "42004f004f0054005800360034002e0045004600490000007fff0400"
)
_EFI_GLOBAL = bytes.fromhex("61dfe48bca93d211aa0d00e098032b8c")  # 8be4df61-93ca-11d2-..., as stored


class Event(typing.NamedTuple):
    pcr: int
    type: int
    data: bytes
    digests: typing.Optional[typing.Mapping[int, bytes]] = None  # None: each bank's hash of data


class Log(typing.NamedTuple):
    header: bytes  # the header record, as the log begins
    banks: typing.Tuple[typing.Tuple[int, int], ...]  # (algorithm, digest size)
    events: typing.List[Event]


def read(log: bytes) -> Log:
    """A crypto-agile log's header and events (the simulator's)."""
    (size,) = struct.unpack_from("<I", log, 28)
    header = log[: 32 + size]
    (count,) = struct.unpack_from("<I", header, 32 + 24)
    banks = tuple(struct.unpack_from("<HH", header, 32 + 28 + 4 * i) for i in range(count))
    sizes = dict(banks)
    events = []
    at = len(header)
    while at < len(log):
        pcr, kind, digests = struct.unpack_from("<III", log, at)
        at += 12
        values = {}
        for _ in range(digests):
            (alg,) = struct.unpack_from("<H", log, at)
            values[alg] = log[at + 2 : at + 2 + sizes[alg]]
            at += 2 + sizes[alg]
        (length,) = struct.unpack_from("<I", log, at)
        events.append(Event(pcr, kind, log[at + 4 : at + 4 + length], values))
        at += 4 + length
    return Log(header, banks, events)


def digest(alg: int, data: bytes) -> bytes:
    return hashlib.new(_HASHES[alg], data).digest()


def write(log: Log) -> bytes:
    out = bytearray(log.header)
    for event in log.events:
        values = event.digests if event.digests is not None else {alg: digest(alg, event.data) for alg, _ in log.banks}
        out += struct.pack("<III", event.pcr, event.type, len(values))
        for alg, value in values.items():
            out += struct.pack("<H", alg) + value
        out += struct.pack("<I", len(event.data)) + event.data
    return bytes(out)


def _image(label: str, banks: typing.Sequence[typing.Tuple[int, int]]) -> Event:
    data = struct.pack("<QQQQ", 0x1DD1E018, 4096, 0, len(_DEVICE_PATH)) + _DEVICE_PATH
    return Event(4, EV_EFI_BOOT_SERVICES_APPLICATION, data, {alg: digest(alg, label.encode()) for alg, _ in banks})


def _variable(name: str, value: bytes) -> Event:
    unicode = name.encode("utf-16-le")
    data = _EFI_GLOBAL + struct.pack("<QQ", len(name), len(value)) + unicode + value
    return Event(7, EV_EFI_VARIABLE_DRIVER_CONFIG, data)


def _text(pcr: int, kind: int, text: str, nul: bool = True) -> Event:
    return Event(pcr, kind, text.encode() + (b"\0" if nul else b""))


def boot(driver: Log, command_line: str = "/vmlinuz console=ttyS0 panic=-1", extra_pcr2: typing.Sequence[Event] = ()) -> Log:
    """The simulator's log with a distribution's boot around its events."""
    banks = driver.banks
    before = [
        _text(0, EV_S_CRTM_VERSION, "\0", nul=False),
        Event(0, EV_EFI_PLATFORM_FIRMWARE_BLOB, struct.pack("<QQ", 0x820000, 0xE0000)),
        _variable("SecureBoot", b"\0"),
        _variable("PK", b""),
        Event(7, EV_SEPARATOR, b"\0\0\0\0"),
        Event(2, EV_EFI_BOOT_SERVICES_DRIVER, struct.pack("<QQQQ", 0x7E000, 8192, 0, len(_DEVICE_PATH)) + _DEVICE_PATH),
    ]
    after = list(extra_pcr2)
    after += [Event(pcr, EV_SEPARATOR, b"\0\0\0\0") for pcr in range(7)]
    after += [
        _text(4, EV_EFI_ACTION, "Calling EFI Application from Boot Option", nul=False),
        _image("shim", banks),
        _image("grub", banks),
        _text(8, EV_IPL, "grub_cmd: linuxefi /vmlinuz " + command_line.split(" ", 1)[1]),
        _text(9, EV_IPL, "(hd0)/vmlinuz"),
        _text(8, EV_IPL, "kernel_cmdline: " + command_line),
        _text(8, EV_IPL, "grub_cmd: initrdefi /initrd.img"),
        _text(9, EV_IPL, "(hd0)/initrd.img"),
        _text(5, EV_EFI_ACTION, "Exit Boot Services Invocation", nul=False),
    ]
    return Log(driver.header, banks, before + list(driver.events) + after)
