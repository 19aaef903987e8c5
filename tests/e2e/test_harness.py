"""The harness's own choices that every end-to-end test relies on."""

import unittest

import harness


class FreePorts(unittest.TestCase):
    def test_no_port_is_handed_out_twice_while_its_listener_has_not_started(self):
        # A test takes a core's port and a bridge's port before either
        # listens; were the same port handed out twice, the bridge would
        # connect to itself. 3000 draws from the 10,000 ports of the range
        # repeat one at least once almost surely when nothing prevents it.
        ports = [harness.free_port() for _ in range(3000)]
        self.assertEqual(len(set(ports)), len(ports), "a port was handed out twice")
        low, high = harness._PORT_RANGE
        self.assertTrue(all(low <= p <= high for p in ports))


if __name__ == "__main__":
    unittest.main()
