"""Keylime's measured-boot policy "ferncliff".

Loaded by the verifier through ``measured_boot_imports = ['ferncliff']``
and chosen with ``measured_boot_policy_name = ferncliff``: Keylime's example
policy for the boot, and the Ferncliff PMem driver's PCR 2 records pinned to
the machine's reference (``ferncliff-verify --reference MACHINE.json
--keylime``).
"""

from . import policy as _policy  # noqa: F401  (registers the policy)
