// Octet-string operations the bridge runs on every message: formatting the
// SQL statements of the message store and URL-encoding and -decoding a
// message text of 160 bytes.
#include <benchmark/benchmark.h>

#include <string>

#include "basekit/basekit.h"
#include "basekit/octstr.h"

namespace {

// Brings the library up once for the whole program.
struct Library {
    Library() { basekit_init(); }
};

void ensure_library() { static Library library; }

// The statement that writes one log row: the table name is the only
// formatted part, the 25 values are bound parameters.
const char *const log_row_insert =
    "INSERT INTO %S (sql_id, momt, sender, receiver, udhdata, msgdata, time, smsc_id, "
    "service, account, sms_type, mclass, mwi, coding, compress, validity, deferred, "
    "dlr_mask, dlr_url, pid, alt_dcs, rpi, charset, boxc_id, binfo, meta_data) VALUES "
    "(NULL, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

void BM_FormatLogRowInsert(benchmark::State &state)
{
    ensure_library();
    Octstr *table = octstr_create("sms_log");
    for (auto _ : state) {
        Octstr *sql = octstr_format(log_row_insert, table);
        benchmark::DoNotOptimize(sql);
        octstr_destroy(sql);
    }
    octstr_destroy(table);
}
BENCHMARK(BM_FormatLogRowInsert);

// A statement with every kind of directive the store and the logs use:
// strings, URL-encoded and hexadecimal octet strings, numbers with widths.
void BM_FormatMixedDirectives(benchmark::State &state)
{
    ensure_library();
    Octstr *table = octstr_create("sms_insert");
    Octstr *text = octstr_create("Hello world & good night: 50% off!");
    Octstr *udh = octstr_create_from_data("\x05\x00\x03\x2a\x02\x01", 6);
    for (auto _ : state) {
        Octstr *sql =
            octstr_format("DELETE FROM %S WHERE sql_id = %ld AND msgdata = '%E' AND udhdata = '%H' "
                          "AND sender = '%-12s' AND coding = %05d AND time = %lu",
                          table, 123456789L, text, udh, "+358401234567", 2, 1700000000UL);
        benchmark::DoNotOptimize(sql);
        octstr_destroy(sql);
    }
    octstr_destroy(udh);
    octstr_destroy(text);
    octstr_destroy(table);
}
BENCHMARK(BM_FormatMixedDirectives);

// 160 bytes of a typical message: letters, spaces and a few marks that need
// escaping.
std::string message_text()
{
    std::string text;
    const char *phrase = "Meet me at 10:30, room #4 (or call +1-555-0100) & bring 20% more! ";
    while (text.size() < 160)
        text += phrase;
    text.resize(160);
    return text;
}

void BM_UrlEncode160(benchmark::State &state)
{
    ensure_library();
    std::string text = message_text();
    Octstr *src = octstr_create_from_data(text.data(), (long)text.size());
    for (auto _ : state) {
        Octstr *os = octstr_duplicate(src);
        octstr_url_encode(os);
        benchmark::DoNotOptimize(os);
        octstr_destroy(os);
    }
    state.SetBytesProcessed(state.iterations() * (int64_t)text.size());
    octstr_destroy(src);
}
BENCHMARK(BM_UrlEncode160);

void BM_UrlDecode160(benchmark::State &state)
{
    ensure_library();
    std::string text = message_text();
    Octstr *encoded = octstr_create_from_data(text.data(), (long)text.size());
    octstr_url_encode(encoded);
    for (auto _ : state) {
        Octstr *os = octstr_duplicate(encoded);
        benchmark::DoNotOptimize(octstr_url_decode(os));
        octstr_destroy(os);
    }
    state.SetBytesProcessed(state.iterations() * (int64_t)text.size());
    octstr_destroy(encoded);
}
BENCHMARK(BM_UrlDecode160);

// The copy alone, to separate its cost from the two above.
void BM_Duplicate160(benchmark::State &state)
{
    ensure_library();
    std::string text = message_text();
    Octstr *src = octstr_create_from_data(text.data(), (long)text.size());
    for (auto _ : state) {
        Octstr *os = octstr_duplicate(src);
        benchmark::DoNotOptimize(os);
        octstr_destroy(os);
    }
    octstr_destroy(src);
}
BENCHMARK(BM_Duplicate160);

} // namespace

BENCHMARK_MAIN();
