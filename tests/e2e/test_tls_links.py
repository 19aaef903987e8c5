"""The fault and bounds tests of the bridge's links run again with TLS on
both links (BridgeTestCase.TLS: the bridge with tls_bridge_keys(), the fake
cores and front-ends speaking TLS, the front-ends presenting a client
certificate): the core lost and connected again, the frame limit, peers
that take nothing (back-pressure) and the front-end's idle time-out. Each
class here is the class of the other file with its chosen tests only; the
test bodies are the same.

Left out, because Python's ssl module cannot give them what they do to a
plain socket: tests that half-close a connection and read on (an SSL
socket's shutdown drops TLS), that dup() a socket, or that read and write
one connection from two threads at once (an SSL socket is not safe for
that). E2E_TLS=1 runs any other file with TLS on as well, for a look.
"""

import unittest

import test_ack
import test_core_faults
import test_descriptors
import test_faults
import test_feeder
import test_relay
import test_status


def over_tls(cls, *names):
    """A subclass of the test class `cls` that runs its tests `names` (all
    of them when none are given) with TLS on."""
    attrs = {"TLS": True, "__module__": __name__,
             "__doc__": "%s.%s over TLS" % (cls.__module__, cls.__name__)}
    tests = [n for n in dir(cls) if n.startswith("test") and callable(getattr(cls, n))]
    for n in names:
        if n not in tests:
            raise AttributeError("%s has no test %s" % (cls.__name__, n))
    for n in tests:
        if names and n not in names:
            attrs[n] = None  # the loader takes only callables
    return type(cls.__name__ + "OverTls", (cls,), attrs)


# The core lost, and the link coming back.
CoreDropsTheFeederOverTls = over_tls(test_core_faults.CoreDropsTheFeeder)
OneLinePerLostConnectionOverTls = over_tls(test_core_faults.OneLinePerLostConnection)
ProgramEndOverTls = over_tls(test_core_faults.ProgramEnd)
CoreComesLaterOverTls = over_tls(test_ack.CoreComesLater)
CoreCutsTheFeederOverTls = over_tls(test_faults.CoreCutsTheFeeder)
FeederConnectionEndsOverTls = over_tls(test_feeder.FeederConnectionEnds)
HealthOverTls = over_tls(test_status.Health)
RelayEndsOverTls = over_tls(
    test_relay.RelayEnds,
    "test_admin_0_and_4_each_end_one_relay_after_what_came_before",
    "test_core_closing_one_relay",
    "test_frontend_closing_sends_what_it_sent_then_closes_the_core_side",
    "test_admin_shutdown_sends_what_came_before_to_a_slow_frontend",
    "test_max_message_size_bounds_both_directions",
    "test_program_shutdown_closes_silent_relays")

# The frame limit.
RawForwardingOverTls = over_tls(
    test_relay.RawForwarding,
    "test_frame_of_max_message_size_from_a_front_end_passes_one_byte_more_does_not",
    "test_idle_relays_end_at_once_when_their_core_side_closes_or_the_program_stops")
BatchesOverTls = over_tls(
    test_relay.Batches,
    "test_frames_before_an_oversized_one_in_the_same_read_go_on_then_the_relay_ends",
    "test_a_stream_held_back_by_a_core_that_stops_reading_resumes_without_loss")
MaxMessageSizeOverTls = over_tls(test_feeder.MaxMessageSize)

# Peers that take nothing.
SlowPeersOverTls = over_tls(
    test_relay.SlowPeers,
    "test_front_end_that_never_reads_holds_back_the_core_not_memory",
    "test_sigint_while_a_front_end_streams_a_long_frame")
RowsToCoreOverTls = over_tls(test_feeder.RowsToCore,
                             "test_stalled_core_costs_a_bounded_number_of_rows")
NoAcksOverTls = over_tls(test_ack.NoAcks, "test_a_stalled_core_holds_a_bounded_number_of_rows")

# The front-end's idle time-out.
IdleFrontEndsOverTls = over_tls(test_descriptors.IdleFrontEnds)


if __name__ == "__main__":
    unittest.main()
