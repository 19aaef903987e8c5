// Fuzz target: arbitrary bytes as a message body. msg_unpack must turn every
// body into a message or into null without crashing or reading out of
// bounds, and every message it yields must survive a pack/unpack round trip
// unchanged in packed form.
#include "tests/fuzz/fuzz_common.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Octstr *body =
        octstr_create_from_data(reinterpret_cast<const char *>(data), static_cast<long>(size));
    fuzz_check_msg_round_trip(body);
    octstr_destroy(body);
    return 0;
}
