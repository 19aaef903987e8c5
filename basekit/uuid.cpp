// UUIDs: random (version 4) and time-based (version 1) generation, text
// form, parsing, comparison and field access.
//
// All generator state (the random descriptor, the pseudo-random generator
// it stirs, and the last time, clock sequence, adjustment and node of the
// time-based generator) is guarded by one platform mutex with static
// initialisation. It is a plain pthread mutex rather than a Mutex record
// because generation runs before the thread module is up (uuid_init is the
// first step of the library start) and may run on threads the thread module
// did not start, which a Mutex cannot serve; it needs no set-up or release.
#include "basekit/uuid.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include "basekit/log.h"

namespace {

// 100-nanosecond intervals from 15 October 1582 to 1 January 1970.
constexpr uint64_t GREGORIAN_TO_UNIX = 0x01B21DD213814000ULL;

// Number of extra UUIDs one microsecond may hold. A microsecond spans ten
// 100-nanosecond units, so adjustments 0..9 keep every time stamp distinct
// from those of the next microsecond.
constexpr int MAX_ADJUSTMENT = 9;

// Failed or empty reads in a row after which reading the device gives up.
constexpr int MAX_LOST_READS = 18;

constexpr int FD_NOT_OPENED = -2;

struct uuid_fields {
    uint32_t time_low;
    uint16_t time_mid;
    uint16_t time_hi_and_version;
    uint16_t clock_seq;
    uint8_t node[6];
};

pthread_mutex_t gen_lock = PTHREAD_MUTEX_INITIALIZER;

// Everything below is read and written only while gen_lock is held.
int random_fd = FD_NOT_OPENED;
int node_chosen = 0;
uint8_t node_id[6];
uint16_t clock_seq;
struct timeval last_time;
int adjustment;

// Bytes read ahead from the random device, so that a UUID costs no system
// call: every message that is unpacked gets fresh UUIDs. A forked child
// drops what it inherited, so two processes never hand out the same bytes.
unsigned char pool[4096];
size_t pool_len = 0;
size_t pool_pos = 0;
int atfork_registered = 0;

void drop_pool(void)
{
    pool_len = 0;
    pool_pos = 0;
}

class GenLock {
public:
    GenLock() { pthread_mutex_lock(&gen_lock); }
    ~GenLock() { pthread_mutex_unlock(&gen_lock); }
    GenLock(const GenLock &) = delete;
    GenLock &operator=(const GenLock &) = delete;
};

void unpack(const unsigned char *in, uuid_fields *uu)
{
    uu->time_low = ((uint32_t)in[0] << 24) | ((uint32_t)in[1] << 16) | ((uint32_t)in[2] << 8) |
                   (uint32_t)in[3];
    uu->time_mid = (uint16_t)((in[4] << 8) | in[5]);
    uu->time_hi_and_version = (uint16_t)((in[6] << 8) | in[7]);
    uu->clock_seq = (uint16_t)((in[8] << 8) | in[9]);
    memcpy(uu->node, in + 10, 6);
}

void pack(const uuid_fields *uu, unsigned char *out)
{
    out[0] = (unsigned char)(uu->time_low >> 24);
    out[1] = (unsigned char)(uu->time_low >> 16);
    out[2] = (unsigned char)(uu->time_low >> 8);
    out[3] = (unsigned char)uu->time_low;
    out[4] = (unsigned char)(uu->time_mid >> 8);
    out[5] = (unsigned char)uu->time_mid;
    out[6] = (unsigned char)(uu->time_hi_and_version >> 8);
    out[7] = (unsigned char)uu->time_hi_and_version;
    out[8] = (unsigned char)(uu->clock_seq >> 8);
    out[9] = (unsigned char)uu->clock_seq;
    memcpy(out + 10, uu->node, 6);
}

// Opens the device on the first call and seeds the pseudo-random generator
// (also when no device could be opened); every call stirs the generator by
// a time-dependent number of draws. Caller holds gen_lock.
int get_random_fd(void)
{
    struct timeval tv;
    if (random_fd == FD_NOT_OPENED) {
        gettimeofday(&tv, nullptr);
        random_fd = open("/dev/urandom", O_RDONLY);
        if (random_fd == -1)
            random_fd = open("/dev/random", O_RDONLY | O_NONBLOCK);
        srandom(((unsigned)getpid() << 16) ^ (unsigned)getuid() ^ (unsigned)tv.tv_sec ^
                (unsigned)tv.tv_usec);
    }
    gettimeofday(&tv, nullptr);
    for (long i = (tv.tv_sec ^ tv.tv_usec) & 0x1F; i > 0; i--)
        random();
    return random_fd;
}

// Reads up to `nbytes` from the device into `buf`, giving up after
// MAX_LOST_READS empty reads in a row. Returns the count read.
size_t read_device(int fd, unsigned char *buf, size_t nbytes)
{
    size_t got = 0;
    int lost = 0;
    while (got < nbytes) {
        ssize_t n = read(fd, buf + got, nbytes - got);
        if (n <= 0) {
            if (++lost >= MAX_LOST_READS)
                break;
            continue;
        }
        got += (size_t)n;
        lost = 0;
    }
    return got;
}

// Fills `buf` from the device (if any), through the read-ahead pool, then
// mixes in the pseudo-random generator. Caller holds gen_lock.
void get_random_bytes(unsigned char *buf, size_t nbytes)
{
    int fd = get_random_fd();
    if (fd >= 0) {
        size_t done = 0;
        while (done < nbytes) {
            if (pool_pos == pool_len) {
                pool_len = read_device(fd, pool, sizeof pool);
                pool_pos = 0;
                if (pool_len == 0)
                    break;
            }
            size_t n = pool_len - pool_pos;
            if (n > nbytes - done)
                n = nbytes - done;
            memcpy(buf + done, pool + pool_pos, n);
            // Used bytes are wiped so they cannot be handed out twice.
            memset(pool + pool_pos, 0, n);
            pool_pos += n;
            done += n;
        }
    }
    for (size_t i = 0; i < nbytes; i++)
        buf[i] ^= (unsigned char)((random() >> 7) & 0xFF);
}

int timeval_cmp(const struct timeval *a, const struct timeval *b)
{
    if (a->tv_sec != b->tv_sec)
        return a->tv_sec < b->tv_sec ? -1 : 1;
    if (a->tv_usec != b->tv_usec)
        return a->tv_usec < b->tv_usec ? -1 : 1;
    return 0;
}

// The next time stamp of the time-based generator, and the clock sequence
// that goes with it. Caller holds gen_lock.
uint64_t get_clock(uint16_t *seq_out)
{
    struct timeval tv;
    for (;;) {
        gettimeofday(&tv, nullptr);
        if (last_time.tv_sec == 0 && last_time.tv_usec == 0) {
            unsigned char bytes[2] = {0, 0};
            get_random_bytes(bytes, sizeof bytes);
            clock_seq = (uint16_t)(((bytes[0] << 8) | bytes[1]) & 0x1FFF);
            last_time = tv;
            last_time.tv_sec--;
        }
        int cmp = timeval_cmp(&tv, &last_time);
        if (cmp < 0) {
            // The clock went back: a new clock sequence keeps the UUIDs apart.
            clock_seq = (uint16_t)((clock_seq + 1) & 0x1FFF);
            adjustment = 0;
            last_time = tv;
        } else if (cmp == 0) {
            if (adjustment >= MAX_ADJUSTMENT)
                continue; // this microsecond is used up: wait for the next
            adjustment++;
        } else {
            adjustment = 0;
            last_time = tv;
        }
        break;
    }
    *seq_out = clock_seq;
    return (uint64_t)tv.tv_sec * 10000000ULL + (uint64_t)tv.tv_usec * 10ULL + (uint64_t)adjustment +
           GREGORIAN_TO_UNIX;
}

// Caller holds gen_lock.
void generate_random_locked(unsigned char *out)
{
    unsigned char buf[16] = {0};
    uuid_fields uu;
    get_random_bytes(buf, sizeof buf);
    unpack(buf, &uu);
    uu.clock_seq = (uint16_t)((uu.clock_seq & 0x3FFF) | 0x8000);
    uu.time_hi_and_version = (uint16_t)((uu.time_hi_and_version & 0x0FFF) | 0x4000);
    pack(&uu, out);
}

// Caller holds gen_lock.
void generate_time_locked(unsigned char *out)
{
    if (!node_chosen) {
        get_random_bytes(node_id, sizeof node_id);
        // A multicast-style bit that no network card address carries.
        node_id[0] |= 0x80;
        node_chosen = 1;
    }
    uuid_fields uu;
    uint64_t stamp = get_clock(&uu.clock_seq);
    uu.clock_seq |= 0x8000;
    uu.time_low = (uint32_t)stamp;
    uu.time_mid = (uint16_t)(stamp >> 32);
    uu.time_hi_and_version = (uint16_t)(((stamp >> 48) & 0x0FFF) | 0x1000);
    memcpy(uu.node, node_id, sizeof uu.node);
    pack(&uu, out);
}

int hex_value(int c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The value of the `digits` hexadecimal digits at `in` (already checked).
uint32_t hex_field(const char *in, int digits)
{
    uint32_t value = 0;
    for (int i = 0; i < digits; i++)
        value = (value << 4) | (uint32_t)hex_value((unsigned char)in[i]);
    return value;
}

} // namespace

void uuid_init(void)
{
    GenLock guard;
    if (!atfork_registered) {
        pthread_atfork(nullptr, nullptr, drop_pool);
        atfork_registered = 1;
    }
    get_random_fd();
}

void uuid_shutdown(void)
{
    GenLock guard;
    if (random_fd >= 0)
        close(random_fd);
    // A later start opens the device again instead of reading through a
    // descriptor number that may by then belong to another file.
    random_fd = FD_NOT_OPENED;
    drop_pool();
}

void uuid_generate(uuid_t out)
{
    gw_assert(out != NULL);
    GenLock guard;
    if (get_random_fd() >= 0)
        generate_random_locked(out);
    else
        generate_time_locked(out);
}

void uuid_generate_random(uuid_t out)
{
    gw_assert(out != NULL);
    GenLock guard;
    generate_random_locked(out);
}

void uuid_generate_time(uuid_t out)
{
    gw_assert(out != NULL);
    GenLock guard;
    generate_time_locked(out);
}

void uuid_unparse(const uuid_t uu, char *out)
{
    gw_assert(uu != NULL);
    gw_assert(out != NULL);
    uuid_fields f;
    unpack(uu, &f);
    snprintf(out, UUID_STR_LEN + 1, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x",
             (unsigned)f.time_low, (unsigned)f.time_mid, (unsigned)f.time_hi_and_version,
             (unsigned)(f.clock_seq >> 8), (unsigned)(f.clock_seq & 0xFF), f.node[0], f.node[1],
             f.node[2], f.node[3], f.node[4], f.node[5]);
}

int uuid_parse(const char *in, uuid_t uu)
{
    gw_assert(in != NULL);
    gw_assert(uu != NULL);
    if (strlen(in) != UUID_STR_LEN)
        return -1;
    for (int i = 0; i < UUID_STR_LEN; i++) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (in[i] != '-')
                return -1;
        } else if (hex_value((unsigned char)in[i]) < 0) {
            return -1;
        }
    }
    uuid_fields f;
    f.time_low = hex_field(in, 8);
    f.time_mid = (uint16_t)hex_field(in + 9, 4);
    f.time_hi_and_version = (uint16_t)hex_field(in + 14, 4);
    f.clock_seq = (uint16_t)hex_field(in + 19, 4);
    for (int i = 0; i < 6; i++)
        f.node[i] = (uint8_t)hex_field(in + 24 + 2 * i, 2);
    pack(&f, uu);
    return 0;
}

void uuid_copy(uuid_t dst, const uuid_t src)
{
    gw_assert(dst != NULL);
    gw_assert(src != NULL);
    memcpy(dst, src, sizeof(uuid_t));
}

void uuid_clear(uuid_t uu)
{
    gw_assert(uu != NULL);
    memset(uu, 0, sizeof(uuid_t));
}

int uuid_is_null(const uuid_t uu)
{
    gw_assert(uu != NULL);
    for (size_t i = 0; i < sizeof(uuid_t); i++)
        if (uu[i] != 0)
            return 0;
    return 1;
}

int uuid_compare(const uuid_t uu1, const uuid_t uu2)
{
    gw_assert(uu1 != NULL);
    gw_assert(uu2 != NULL);
    uuid_fields a, b;
    unpack(uu1, &a);
    unpack(uu2, &b);
#define UUCMP(x, y)                                                                                \
    if ((x) != (y))                                                                                \
        return (x) < (y) ? -1 : 1;
    UUCMP(a.time_low, b.time_low);
    UUCMP(a.time_mid, b.time_mid);
    UUCMP(a.time_hi_and_version, b.time_hi_and_version);
    UUCMP(a.clock_seq, b.clock_seq);
#undef UUCMP
    return memcmp(a.node, b.node, sizeof a.node);
}

time_t uuid_time(const uuid_t uu, struct timeval *ret_tv)
{
    gw_assert(uu != NULL);
    uuid_fields f;
    unpack(uu, &f);
    uint64_t stamp = ((uint64_t)(f.time_hi_and_version & 0x0FFF) << 48) |
                     ((uint64_t)f.time_mid << 32) | (uint64_t)f.time_low;
    stamp -= GREGORIAN_TO_UNIX;
    time_t seconds = (time_t)(stamp / 10000000ULL);
    if (ret_tv != nullptr) {
        ret_tv->tv_sec = seconds;
        ret_tv->tv_usec = (suseconds_t)((stamp % 10000000ULL) / 10);
    }
    return seconds;
}

int uuid_type(const uuid_t uu)
{
    gw_assert(uu != NULL);
    uuid_fields f;
    unpack(uu, &f);
    return (f.time_hi_and_version >> 12) & 0xF;
}

int uuid_variant(const uuid_t uu)
{
    gw_assert(uu != NULL);
    uuid_fields f;
    unpack(uu, &f);
    if ((f.clock_seq & 0x8000) == 0)
        return 0;
    if ((f.clock_seq & 0x4000) == 0)
        return 1;
    if ((f.clock_seq & 0x2000) == 0)
        return 2;
    return 3;
}
