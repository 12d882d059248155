"""The allocation test of test_no_allocation on the host clock: there the station's own thread
applies the ether's frames and the chip's timers as they come, a path virtual time does not
take. A minute of host time."""

import unittest

import test_no_allocation as base


class NoAllocationRealTimeTest(base.NoAllocationTest):
    clock = "real"

    # Named here as well, so that the test runner lists it for this module.
    def test_a_minute_of_traffic_allocates_nothing(self):
        super().test_a_minute_of_traffic_allocates_nothing()


if __name__ == "__main__":
    unittest.main()
