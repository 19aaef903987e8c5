// Helpers shared by the fuzz targets of tests/fuzz.
//
// Each target defines LLVMFuzzerInitialize (which calls fuzz_init once per
// process) and LLVMFuzzerTestOneInput. The same sources are linked either
// with libFuzzer (the clang fuzz build) or with replay_main.cpp, which runs
// the committed corpora once in every build. A failed check prints what
// went wrong and aborts, which both drivers report as a crash.
#ifndef TESTS_FUZZ_FUZZ_COMMON_H
#define TESTS_FUZZ_FUZZ_COMMON_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "basekit/basekit.h"
#include "basekit/log.h"
#include "basekit/octstr.h"
#include "gw/msg.h"

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

// Brings the library up and silences everything below panic level: every
// malformed input logs error lines, and a panic must still be seen.
inline void fuzz_init()
{
    basekit_init();
    log_set_output_level(GW_PANIC);
}

// Prints `what` (and the bytes of `os` in hexadecimal when given), then aborts.
[[noreturn]] inline void fuzz_fail(const char *what, const Octstr *os = nullptr)
{
    fprintf(stderr, "fuzz check failed: %s\n", what);
    if (os != nullptr) {
        fprintf(stderr, "  %ld bytes:", octstr_len(os));
        for (long i = 0; i < octstr_len(os); ++i)
            fprintf(stderr, " %02x", static_cast<unsigned>(octstr_get_char(os, i)));
        fprintf(stderr, "\n");
    }
    abort();
}

// Unpacks `body`. When it is a message, packs it, unpacks the packed form and
// packs that again: the two packed forms must be the same bytes and of the
// same kind. A packed form is never longer than the body it came from, since
// every field packs to as many bytes as it was read from (a cut string to its
// real length), and bytes after the last field are dropped.
inline void fuzz_check_msg_round_trip(const Octstr *body)
{
    Msg *msg = msg_unpack(body);
    if (msg == nullptr)
        return;
    Octstr *packed = msg_pack(msg);
    if (octstr_len(packed) > octstr_len(body))
        fuzz_fail("packed message is longer than the body it was unpacked from", body);
    Msg *again = msg_unpack(packed);
    if (again == nullptr)
        fuzz_fail("packed message does not unpack", packed);
    if (msg_type(again) != msg_type(msg))
        fuzz_fail("message kind changed in a pack/unpack round trip", body);
    Octstr *repacked = msg_pack(again);
    if (octstr_compare(packed, repacked) != 0)
        fuzz_fail("pack/unpack round trip changed the packed message", body);
    octstr_destroy(repacked);
    msg_destroy(again);
    octstr_destroy(packed);
    msg_destroy(msg);
}

#endif
