// Fuzz target: arbitrary text through octstr_parse_long at several positions
// and in several bases.
//
// Input layout: byte 0 chooses a base (its value modulo 37, with 1 meaning
// base 0), byte 1 a position (its value modulo the text's length + 2, so
// that positions at and past the end come up); the rest is the text.
//
// Each text is parsed in the chosen base and in the bases 0, 10, 16 and 36:
// at the chosen position, at position 0, at the end of the text, and as a
// scan that parses number after number from position 0 (on a failure it
// moves one byte on), at most max_steps times. Every call must agree with
// strtol run on a NUL-terminated copy of the bytes from the position on
// (so that a NUL byte in the data ends the number): on success the value
// stored and the position after the number; a range error as -1 with errno
// ERANGE; no digits, or a position at or past the end, as -1 with errno
// EINVAL. On failure the output is left untouched.
#include <cerrno>
#include <string>

#include "tests/fuzz/fuzz_common.h"

namespace {

constexpr int max_steps = 64;
constexpr long untouched = 0x5eed5eed;

// Parses at `pos` in `base`, checks the result against strtol and returns it.
long check_parse(const Octstr *text, const std::string &bytes, long pos, int base)
{
    long value = untouched;
    errno = 0;
    long ret = octstr_parse_long(&value, text, pos, base);
    int err = errno;

    long want_ret;
    long want_value = untouched;
    int want_err = 0;
    if (pos >= static_cast<long>(bytes.size())) {
        want_ret = -1;
        want_err = EINVAL;
    } else {
        std::string copy = bytes.substr(static_cast<size_t>(pos));
        const char *start = copy.c_str(); // ends at the first NUL byte
        char *end = nullptr;
        errno = 0;
        long number = strtol(start, &end, base);
        if (errno == ERANGE) {
            want_ret = -1;
            want_err = ERANGE;
        } else if (end == start) {
            want_ret = -1;
            want_err = EINVAL;
        } else {
            want_ret = pos + (end - start);
            want_value = number;
        }
    }

    if (ret != want_ret)
        fuzz_fail("octstr_parse_long returns another position than strtol gives", text);
    if (value != want_value)
        fuzz_fail(ret == -1 ? "octstr_parse_long wrote its output on a failure"
                            : "octstr_parse_long stores another number than strtol gives",
                  text);
    if (ret == -1 && err != want_err)
        fuzz_fail("octstr_parse_long sets another errno than EINVAL or ERANGE as due", text);
    return ret;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    int chosen = data[0] % 37;
    if (chosen == 1)
        chosen = 0;
    std::string bytes(reinterpret_cast<const char *>(data) + 2, size - 2);
    long len = static_cast<long>(bytes.size());
    long chosen_pos = data[1] % (len + 2);
    Octstr *text = octstr_create_from_data(bytes.data(), len);

    const int bases[] = {chosen, 0, 10, 16, 36};
    for (int base : bases) {
        check_parse(text, bytes, chosen_pos, base);
        check_parse(text, bytes, 0, base);
        check_parse(text, bytes, len, base);
        long pos = 0;
        for (int step = 0; step < max_steps && pos < len; ++step) {
            long next = check_parse(text, bytes, pos, base);
            if (next != -1 && next <= pos)
                fuzz_fail("octstr_parse_long did not move past the number", text);
            pos = next == -1 ? pos + 1 : next;
        }
    }

    octstr_destroy(text);
    return 0;
}
