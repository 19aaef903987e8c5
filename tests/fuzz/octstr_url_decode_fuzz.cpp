// Fuzz target: arbitrary bytes through octstr_url_decode, and through
// octstr_url_encode followed by octstr_url_decode.
//
// Checks: decoding gives exactly the bytes and the result of a plain
// reference decoder written from the decoding rules (the data read as text
// that ends at its first NUL; '+' to a space; "%XY" with two hexadecimal
// digits to its byte; a '%' with another byte among the next two kept with
// them and reported; a '%' with fewer than two bytes after it dropped with
// the rest and reported), is never longer than its input and leaves the
// string NUL-terminated. Encoding gives only URL-safe bytes, '+' and "%XY"
// escapes with upper-case digits, exactly two bytes longer per byte that is
// neither URL-safe nor a space, and decoding that gives back the original
// bytes, NUL bytes included, with the result 0.
#include <cstring>
#include <string>

#include "tests/fuzz/fuzz_common.h"

namespace {

int hex_digit(unsigned char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool url_safe(unsigned char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           (c != '\0' && strchr("-_.!~*'()", c) != nullptr);
}

bool upper_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

// The decoding rules, written independently of the module.
int reference_decode(const std::string &in, std::string &out)
{
    std::string text = in.substr(0, in.find('\0'));
    out.clear();
    int ret = 0;
    for (size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '+') {
            out += ' ';
            ++i;
        } else if (c != '%') {
            out += static_cast<char>(c);
            ++i;
        } else if (text.size() - i < 3) {
            return -1;
        } else {
            int hi = hex_digit(static_cast<unsigned char>(text[i + 1]));
            int lo = hex_digit(static_cast<unsigned char>(text[i + 2]));
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi << 4 | lo);
            } else {
                out.append(text, i, 3);
                ret = -1;
            }
            i += 3;
        }
    }
    return ret;
}

std::string bytes_of(const Octstr *os)
{
    return std::string(octstr_get_cstr(os), static_cast<size_t>(octstr_len(os)));
}

void check_terminated(const Octstr *os, const char *what)
{
    if (octstr_get_cstr(os)[octstr_len(os)] != '\0')
        fuzz_fail(what, os);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string input(reinterpret_cast<const char *>(data), size);
    Octstr *original = octstr_create_from_data(input.data(), static_cast<long>(size));

    // Decoding arbitrary bytes.
    Octstr *decoded = octstr_duplicate(original);
    int ret = octstr_url_decode(decoded);
    std::string want;
    int want_ret = reference_decode(input, want);
    if (ret != want_ret)
        fuzz_fail("octstr_url_decode reports another result than the decoding rules", original);
    if (octstr_len(decoded) > octstr_len(original))
        fuzz_fail("octstr_url_decode made the string longer", original);
    if (bytes_of(decoded) != want)
        fuzz_fail("octstr_url_decode gave other bytes than the decoding rules", original);
    check_terminated(decoded, "octstr_url_decode left the string without its NUL");
    octstr_destroy(decoded);

    // Encoding, then decoding the encoded form.
    Octstr *encoded = octstr_duplicate(original);
    octstr_url_encode(encoded);
    check_terminated(encoded, "octstr_url_encode left the string without its NUL");
    long escaped = 0;
    for (unsigned char c : input)
        if (c != ' ' && !url_safe(c))
            ++escaped;
    if (octstr_len(encoded) != static_cast<long>(size) + 2 * escaped)
        fuzz_fail("octstr_url_encode gave a text of the wrong length", original);
    std::string enc = bytes_of(encoded);
    for (size_t i = 0; i < enc.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(enc[i]);
        if (c == '%') {
            if (i + 2 >= enc.size())
                fuzz_fail("octstr_url_encode cut an escape", original);
            if (!upper_hex(enc[i + 1]) || !upper_hex(enc[i + 2]))
                fuzz_fail("octstr_url_encode wrote an escape without upper-case digits", original);
            i += 2;
        } else if (c != '+' && !url_safe(c)) {
            fuzz_fail("octstr_url_encode left a byte that is not URL-safe", original);
        }
    }
    if (octstr_url_decode(encoded) != 0)
        fuzz_fail("octstr_url_decode reports a malformed escape in an encoded text", original);
    if (octstr_compare(encoded, original) != 0)
        fuzz_fail("octstr_url_decode of the encoded text differs from the original", original);
    check_terminated(encoded, "octstr_url_decode left the string without its NUL");
    octstr_destroy(encoded);

    octstr_destroy(original);
    return 0;
}
