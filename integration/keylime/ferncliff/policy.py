"""The "ferncliff" policy: Keylime's example policy for the boot, and the
driver's PCR 2 records pinned to the machine's reference."""

import typing

from keylime.mba.elchecking import example, policies, tests

from . import checks, record

NAME = "ferncliff"
RECORDS = "ferncliff_records"


class Ferncliff(policies.Policy):
    """The refstate is Keylime's (``keylime-policy create measured-boot``)
    with a "ferncliff" member (``ferncliff-verify --keylime``). The example
    policy judges the log without the driver's records, exactly as it judges
    a boot without the driver (its PCR 2 drivers and separator included); the
    records are judged against the reference."""

    def get_relevant_pcrs(self) -> typing.FrozenSet[int]:
        return example.Example.relevant_pcr_indices

    def refstate_to_test(self, refstate: policies.RefState) -> tests.Test:
        if not isinstance(refstate, dict):
            raise Exception(f"Expected refstate to be a Python dict but instead got this Python value: {refstate!r}")
        if NAME not in refstate:
            raise Exception(
                "refstate lacks 'ferncliff', the driver's reference "
                "(ferncliff-verify --reference MACHINE.json --keylime FILE --keylime-refstate REFSTATE)"
            )
        reference = record.load_reference(refstate[NAME])
        boot = example.Example().refstate_to_test({k: v for k, v in refstate.items() if k != NAME})
        records = tests.DelayToFields(tests.FieldTest(RECORDS, checks.RecordsTest(reference), show_name=False), RECORDS)
        collect = tests.Or(tests.And(checks.IsDriverRecord(), records.get(RECORDS)), tests.AcceptAll())
        driver = tests.FieldTest(
            "events",
            tests.And(records.get_initializer(), tests.IterateTest(collect), records),
            show_name=False,
        )
        return tests.And(driver, checks.WithoutDriverRecords(boot))


policies.register(NAME, Ferncliff())
