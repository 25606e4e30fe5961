"""What the Keylime tests share: paths, a Keylime of the test's own
(configuration, CA and database in the test's folder), and skipping where
a developer's machine lacks a tool, which fails under CI instead."""

import base64
import json
import os
import pathlib
import subprocess
import typing
import unittest

SOURCE = pathlib.Path(__file__).resolve().parents[2]
BINARY = pathlib.Path(os.environ.get("FERNCLIFF_BINARY_DIR", SOURCE / "build" / "host"))
EXAMPLES = SOURCE / "examples"
MODULE_PATH = SOURCE / "integration" / "keylime"


def in_ci() -> bool:
    return os.environ.get("CI") == "true"


def require(condition: bool, what: str) -> None:
    """Skips the test when `what` is missing, except under CI, where it fails."""
    if condition:
        return
    if in_ci():
        raise AssertionError(f"CI lacks {what}")
    raise unittest.SkipTest(f"{what} is missing")


def tool(name: str) -> pathlib.Path:
    path = BINARY / "bin" / name
    require(path.is_file(), f"{path} (the host build)")
    return path


def run(args: typing.Sequence[typing.Union[str, pathlib.Path]], **kwargs: typing.Any) -> subprocess.CompletedProcess:
    """A tool run to its end, bounded in time, its output kept."""
    kwargs.setdefault("timeout", 120)
    return subprocess.run([str(a) for a in args], capture_output=True, text=True, check=False, **kwargs)


def merged_refstate(folder: pathlib.Path, machine: str, keylime_refstate: typing.Optional[pathlib.Path]) -> dict:
    """ferncliff-verify's refstate for `machine` (a file of examples/),
    merged into Keylime's refstate for the rest of the boot."""
    out = folder / f"refstate-{machine}"
    args = [tool("ferncliff-verify"), "--reference", EXAMPLES / machine, "--keylime", out]
    if keylime_refstate is not None:
        args += ["--keylime-refstate", keylime_refstate]
    done = run(args)
    if done.returncode != 0:
        raise AssertionError(f"ferncliff-verify --keylime: {done.stderr}")
    return json.loads(out.read_text())


class Keylime:
    """Keylime's configuration for one test folder: every component's file
    there (Keylime then reads no other), its work folder (CA, database)
    there, the ferncliff module on the import path."""

    def __init__(self, folder: pathlib.Path, policy: str, port: int = 0):
        self.folder = folder
        self.policy = policy
        self.port = port
        folder.mkdir(parents=True, exist_ok=True)
        self.files = {
            "verifier": folder / "verifier.conf",
            "logging": folder / "logging.conf",
            "ca": folder / "ca.conf",
            "tenant": folder / "tenant.conf",
            "registrar": folder / "registrar.conf",
        }
        self.files["verifier"].write_text(self._verifier())
        self.files["logging"].write_text(_LOGGING.format(log=folder / "keylime.log"))
        self.files["ca"].write_text(_CA)
        # Read by no step the tests take; present so that none is looked for
        # in the system's folders.
        self.files["tenant"].write_text("[tenant]\nversion = 2.5\n")
        self.files["registrar"].write_text("[registrar]\nversion = 2.5\n")

    def environment(self) -> typing.Dict[str, str]:
        env = {k: v for k, v in os.environ.items() if not k.startswith("KEYLIME")}
        for component, path in self.files.items():
            env[f"KEYLIME_{component.upper()}_CONFIG"] = str(path)
        env["KEYLIME_DIR"] = str(self.folder)
        env["PYTHONPATH"] = str(MODULE_PATH)
        env["TMPDIR"] = str(self.folder)
        env["PYTHONDONTWRITEBYTECODE"] = "1"
        return env

    def _verifier(self) -> str:
        return _VERIFIER.format(
            port=self.port,
            database=f"sqlite:///{self.folder / 'cv_data.sqlite'}",
            policy=self.policy,
        )


# Keylime 7.14.3's verifier options (its configuration version 2.5), the
# measured-boot ones as a fleet sets them for this policy.
_VERIFIER = """[verifier]
version = 2.5
uuid = default
ip = 127.0.0.1
port = {port}
registrar_ip = 127.0.0.1
registrar_port = 0
enable_agent_mtls = False
tls_dir = generate
server_key = default
server_key_password =
server_cert = default
trusted_client_ca = default
client_key = default
client_key_password =
client_cert = default
trusted_server_ca = default
database_url = {database}
database_pool_sz_ovfl = 5,10
auto_migrate_db = True
num_workers = 1
exponential_backoff = True
retry_interval = 2
max_retries = 5
quote_interval = 2
request_timeout = 60.0
measured_boot_policy_name = {policy}
measured_boot_imports = ['ferncliff']
measured_boot_evaluate = always
severity_labels = ["info", "notice", "warning", "error", "critical", "alert", "emergency"]
severity_policy = [{{"event_id": ".*", "severity_label": "emergency"}}]
ignore_tomtou_errors = False
durable_attestation_import =
persistent_store_url =
transparency_log_url =
time_stamp_authority_url =
time_stamp_authority_certs_path =
persistent_store_format = json
persistent_store_encoding =
transparency_log_sign_algo = sha256
signed_attributes =
require_allow_list_signatures = False
revocation_notifiers = []
zmq_ip = 127.0.0.1
zmq_port = 0
webhook_url =
max_upload_size = 104857600
mode = pull
"""

_CA = """[ca]
version = 2.5
password = default
cert_country = US
cert_ca_name = Keylime Certificate Authority
cert_state = MA
cert_locality = Lexington
cert_organization = MITLL
cert_org_unit = 53
cert_ca_lifetime = 3650
cert_lifetime = 365
cert_bits = 2048
cert_crl_dist = http://localhost:38080/crl
"""

_LOGGING = """[logging]
version = 2.5

[loggers]
keys = root,keylime

[handlers]
keys = file

[formatters]
keys = formatter

[formatter_formatter]
format = %(asctime)s.%(msecs)03d - %(name)s - %(levelname)s - %(message)s
datefmt = %Y-%m-%d %H:%M:%S

[logger_root]
level = INFO
handlers = file

[handler_file]
class = FileHandler
level = INFO
formatter = formatter
args = ('{log}',)

[logger_keylime]
level = INFO
qualname = keylime
handlers =
"""


def evidence(attestation: pathlib.Path, refstate: typing.Mapping[str, typing.Any], log: bytes) -> dict:
    """The body of a POST to /verify/evidence from an --attest run's files:
    the one-bank quote an agent makes, the AK, the nonce, the log and the
    measured-boot refstate."""

    def b64(data: bytes) -> str:
        return base64.b64encode(data).decode()

    quote = "r" + ":".join(b64((attestation / f"keylime-quote.{part}").read_bytes()) for part in ("msg", "sig", "pcrs"))
    nonce = bytes.fromhex((attestation / "nonce").read_text().strip())
    return {
        "type": "tpm",
        "data": {
            "quote": quote,
            "nonce": b64(nonce),
            "hash_alg": "sha256",
            "tpm_ek": b64((attestation / "ek.pub").read_bytes()),
            "tpm_ak": b64((attestation / "ak.pub").read_bytes()),
            "mb_policy": json.dumps(refstate),
            "mb_log": b64(log),
        },
    }
