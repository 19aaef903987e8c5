// UUIDs: random (version 4) and time-based (version 1) generation, text
// form, parsing, comparison and field access.
//
// Version 4 ids come from a generator of each thread's own (xoshiro256**,
// 256 bits of state) seeded from the kernel with getrandom, so that drawing
// one takes no lock and no system call: every message that is created
// draws one, from any number of threads at once. Each thread seeds on its
// first draw, and again after a fork: the child handler registered with
// pthread_atfork moves a process-wide generation on, and a thread whose
// seed is of an older generation draws a new one before its next id, so a
// forked child never repeats the ids its parent goes on to draw.
//
// The time-based generator and the random descriptor it reads (the last
// time, clock sequence, adjustment and node, and the pseudo-random
// generator it stirs) stay behind one platform mutex with static
// initialisation. It is a plain pthread mutex rather than a Mutex record
// because generation runs before the thread module is up (uuid_init is the
// first step of the library start) and may run on threads the thread module
// did not start, which a Mutex cannot serve; it needs no set-up or release.
#include "basekit/uuid.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sys/random.h>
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

// Set under gen_lock by get_random_fd and uuid_shutdown; read without it
// by uuid_generate, which only needs to know whether a device is open
// (uuid_init opens it before any other thread runs).
std::atomic<int> random_fd{FD_NOT_OPENED};

// Everything below is read and written only while gen_lock is held.
int node_chosen = 0;
uint8_t node_id[6];
uint16_t clock_seq;
struct timeval last_time;
int adjustment;

// ---- The per-thread generator --------------------------------------------

// Moved on in every forked child; a thread's seed is good only for the
// generation it was drawn in.
std::atomic<unsigned> fork_generation{1};
pthread_once_t atfork_once = PTHREAD_ONCE_INIT;
// Tells apart the threads that have to seed without the kernel's help.
std::atomic<uint64_t> fallback_counter{0};

// Generation 0 marks a thread that has never seeded, so the count skips it.
void next_generation(void)
{
    if (fork_generation.fetch_add(1, std::memory_order_relaxed) + 1 == 0)
        fork_generation.fetch_add(1, std::memory_order_relaxed);
}
void register_atfork(void) { pthread_atfork(nullptr, nullptr, next_generation); }

struct ThreadGenerator {
    uint64_t s[4];
    unsigned generation; // 0: not seeded yet
};

thread_local ThreadGenerator thread_gen = {{0, 0, 0, 0}, 0};

inline uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

uint64_t xoshiro_next(ThreadGenerator *g)
{
    uint64_t *s = g->s;
    uint64_t result = rotl(s[1] * 5, 7) * 9;
    uint64_t t = s[1] << 17;
    s[2] ^= s[0];
    s[3] ^= s[1];
    s[1] ^= s[2];
    s[0] ^= s[3];
    s[2] ^= t;
    s[3] = rotl(s[3], 45);
    return result;
}

uint64_t splitmix64(uint64_t *x)
{
    uint64_t z = (*x += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

size_t read_device(int fd, unsigned char *buf, size_t nbytes);

// Fills the calling thread's state with 256 bits from the kernel, or, where
// getrandom is missing, from the random device; failing both, from the
// time, the process, the thread and a process-wide counter, so that two
// threads still never start from the same state.
void seed_thread(ThreadGenerator *g, unsigned generation)
{
    pthread_once(&atfork_once, register_atfork);
    unsigned char *buf = reinterpret_cast<unsigned char *>(g->s);
    size_t got = 0;
    while (got < sizeof g->s) {
        ssize_t n = getrandom(buf + got, sizeof g->s - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += (size_t)n;
    }
    int fd = random_fd.load(std::memory_order_relaxed);
    if (got < sizeof g->s && fd >= 0)
        got = read_device(fd, buf, sizeof g->s);
    if (got < sizeof g->s) {
        struct timeval tv;
        gettimeofday(&tv, nullptr);
        uint64_t x = ((uint64_t)getpid() << 32) ^ (uint64_t)tv.tv_sec ^
                     ((uint64_t)tv.tv_usec << 20) ^ (uint64_t)(uintptr_t)g ^
                     (fallback_counter.fetch_add(1, std::memory_order_relaxed) << 48);
        for (uint64_t &word : g->s)
            word ^= splitmix64(&x);
    }
    // The all-zero state is the one state the generator cannot leave.
    if ((g->s[0] | g->s[1] | g->s[2] | g->s[3]) == 0)
        g->s[0] = 0x9E3779B97F4A7C15ULL;
    g->generation = generation;
}

void generate_random_lockfree(unsigned char *out)
{
    ThreadGenerator *g = &thread_gen;
    unsigned generation = fork_generation.load(std::memory_order_relaxed);
    if (g->generation != generation)
        seed_thread(g, generation);
    uint64_t words[2] = {xoshiro_next(g), xoshiro_next(g)};
    memcpy(out, words, 16);
    // Version 4 in the top 4 bits of time high, variant 1 0 in the top bits
    // of the clock sequence.
    out[6] = (unsigned char)((out[6] & 0x0F) | 0x40);
    out[8] = (unsigned char)((out[8] & 0x3F) | 0x80);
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
    int fd = random_fd.load(std::memory_order_relaxed);
    if (fd == FD_NOT_OPENED) {
        gettimeofday(&tv, nullptr);
        fd = open("/dev/urandom", O_RDONLY);
        if (fd == -1)
            fd = open("/dev/random", O_RDONLY | O_NONBLOCK);
        random_fd.store(fd, std::memory_order_relaxed);
        srandom(((unsigned)getpid() << 16) ^ (unsigned)getuid() ^ (unsigned)tv.tv_sec ^
                (unsigned)tv.tv_usec);
    }
    gettimeofday(&tv, nullptr);
    for (long i = (tv.tv_sec ^ tv.tv_usec) & 0x1F; i > 0; i--)
        random();
    return fd;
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

// Fills `buf` from the device (if any), then mixes in the pseudo-random
// generator. Caller holds gen_lock.
void get_random_bytes(unsigned char *buf, size_t nbytes)
{
    int fd = get_random_fd();
    if (fd >= 0)
        read_device(fd, buf, nbytes);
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
    pthread_once(&atfork_once, register_atfork);
    GenLock guard;
    get_random_fd();
}

void uuid_shutdown(void)
{
    GenLock guard;
    int fd = random_fd.load(std::memory_order_relaxed);
    if (fd >= 0)
        close(fd);
    // A later start opens the device again instead of reading through a
    // descriptor number that may by then belong to another file.
    random_fd.store(FD_NOT_OPENED, std::memory_order_relaxed);
}

void uuid_generate(uuid_t out)
{
    gw_assert(out != NULL);
    int fd = random_fd.load(std::memory_order_relaxed);
    if (fd == FD_NOT_OPENED) {
        // Generation before the library start opens the device first.
        GenLock guard;
        fd = get_random_fd();
    }
    if (fd >= 0) {
        generate_random_lockfree(out);
        return;
    }
    GenLock guard;
    generate_time_locked(out);
}

void uuid_generate_random(uuid_t out)
{
    gw_assert(out != NULL);
    generate_random_lockfree(out);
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
    // The fields are stored most significant byte first, so their hex
    // digits in "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x" are the
    // bytes' own, in order, with hyphens before bytes 4, 6, 8 and 10.
    static const char digits[] = "0123456789abcdef";
    char *p = out;
    for (int i = 0; i < 16; i++) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            *p++ = '-';
        *p++ = digits[uu[i] >> 4];
        *p++ = digits[uu[i] & 0x0F];
    }
    *p = '\0';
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
