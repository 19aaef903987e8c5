// Fuzz target: arbitrary text as a configuration file, with includes, read by
// cfg_read and then queried.
//
// Input layout: the input is cut at the first three occurrences of the bytes
// "@@\n" into up to four parts, written (each run, in this order) as the main
// file D/main.conf and the include files D/a, D/b and D/d/c, where D is a
// scratch directory made once per process under /tmp; missing parts are
// written as empty files. D/d also holds the empty sub-directory D/d/sub,
// which a directory include skips. Every "$D" in the input is replaced by D
// before the files are written, so that seeds can name the include targets
// ("include = $D/a", "include = $D/d").
//
// Designed panics are kept out, not run: cfg_read ends the process on a
// recursive include, on an include target it cannot examine and on an
// included file it cannot read, and cfg_get ends it for a key the grammar
// forbids. Before reading, the target extracts every include line of every
// part the way the reader forms logical lines (trailing-backslash joins,
// blank trimming, comments, the first '=', the value rules) and skips the
// input unless each target, up to its first NUL byte as the file system sees
// it, is exactly one of D/a, D/b, D/d, D/d/c or D/d/sub, and unless no file
// can be loaded twice (the main file is never a target, and among the parts
// reachable from it each file is named by at most one include line, counting
// D/d as naming D/d/c), and unless no single group is named by more than one
// `group` line of those parts (a second group of a single kind is fatal).
// This over-approximates what the reader loads, since
// it counts include lines after a reading error too, so it skips some
// harmless inputs but never runs one that panics by design; it also keeps
// the reader inside D (no /dev/zero, no relative paths). Queries fetch only
// keys the grammar allows: the target registers the multi group "fuzz" and
// the single group "fuzz-single", which allow every key except the empty
// one and those that begin with "no-" (so the reader's rejection of a
// forbidden key is still exercised), and queries the other keys of the input
// (at most max_keys distinct ones) in those groups; of the other groups it
// fetches only `group` and a few keys the built-in grammar lists. Any panic
// is therefore a finding.
//
// Checks, for every group name that a `group` line of the input names: the
// name is filed as a single group or as a multi group, never both, and as a
// single group exactly when it is one of the nine built-in single groups or
// "fuzz-single"; every group carries its name, has it as its `group` value
// and names the main file as its configuration file; typed fetches agree
// with the raw value (cfg_get_integer with octstr_parse_long in base 0,
// cfg_get_bool with its word lists, cfg_get_list yields non-empty words
// without blanks), and a key that is not set gives -1 / null with the
// specified outputs.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "basekit/cfg.h"
#include "basekit/list.h"
#include "tests/fuzz/fuzz_common.h"

namespace {

// The scratch directory, made once per process (plain data, so that an
// exit() from anywhere finds nothing to destroy).
char scratch[64];
// The main file's name, D/main.conf, made with the directory.
Octstr *main_name;

std::string dir() { return scratch; }
std::string main_path() { return dir() + "/main.conf"; }
std::string inc_a() { return dir() + "/a"; }
std::string inc_b() { return dir() + "/b"; }
std::string inc_dir() { return dir() + "/d"; }
std::string inc_c() { return dir() + "/d/c"; }
std::string inc_sub() { return dir() + "/d/sub"; }

void remove_scratch()
{
    if (scratch[0] == '\0')
        return;
    unlink(main_path().c_str());
    unlink(inc_a().c_str());
    unlink(inc_b().c_str());
    unlink(inc_c().c_str());
    rmdir(inc_sub().c_str());
    rmdir(inc_dir().c_str());
    rmdir(scratch);
}

void make_scratch()
{
    strcpy(scratch, "/tmp/tablegate-fuzz-cfg.XXXXXX");
    if (mkdtemp(scratch) == nullptr) {
        perror("mkdtemp");
        fuzz_fail("cannot create the scratch directory");
    }
    if (mkdir(inc_dir().c_str(), 0700) != 0 || mkdir(inc_sub().c_str(), 0700) != 0) {
        perror("mkdir");
        fuzz_fail("cannot create the scratch sub-directories");
    }
    atexit(remove_scratch);
    main_name = octstr_create(main_path().c_str());
}

void write_file(const std::string &path, const std::string &contents)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr || fwrite(contents.data(), 1, contents.size(), f) != contents.size() ||
        fclose(f) != 0) {
        perror(path.c_str());
        fuzz_fail("cannot write a scratch configuration file");
    }
}

bool fuzz_group(const Octstr *group)
{
    return octstr_compare(group, octstr_imm("fuzz")) == 0 ||
           octstr_compare(group, octstr_imm("fuzz-single")) == 0;
}

bool forbidden_key(const std::string &key) { return key.empty() || key.compare(0, 3, "no-") == 0; }

// The target's own grammar: "fuzz" and "fuzz-single" allow every key except
// the empty one and those that begin with "no-"; every other group is
// unknown to it.
int fuzz_allows_key(const Octstr *group, const Octstr *key)
{
    if (!fuzz_group(group))
        return -1;
    if (octstr_len(key) == 0)
        return 0;
    return octstr_len(key) >= 3 && memcmp(octstr_get_cstr(key), "no-", 3) == 0 ? 0 : 1;
}

int fuzz_is_single_group(const Octstr *group)
{
    return octstr_compare(group, octstr_imm("fuzz-single")) == 0;
}

// ---- The reader's line rules, for the include lines ---------------------

bool blank(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string strip(const std::string &s)
{
    size_t start = 0;
    while (start < s.size() && blank(static_cast<unsigned char>(s[start])))
        ++start;
    size_t end = s.size();
    while (end > start && blank(static_cast<unsigned char>(s[end - 1])))
        --end;
    return s.substr(start, end - start);
}

// Logical lines of a file: split at line feeds (no empty piece after a final
// one), a single trailing backslash joins a line to the next, a doubled one
// keeps one and ends the line; a non-empty file gets a closing "\n" entry.
std::vector<std::string> logical_lines(const std::string &contents)
{
    std::vector<std::string> physical;
    size_t start = 0;
    for (size_t hit; (hit = contents.find('\n', start)) != std::string::npos; start = hit + 1)
        physical.push_back(contents.substr(start, hit - start));
    if (start < contents.size())
        physical.push_back(contents.substr(start));

    std::vector<std::string> lines;
    bool open = false;
    for (std::string &p : physical) {
        if (!open) {
            lines.emplace_back();
            open = true;
        }
        if (!p.empty() && p.back() == '\\') {
            p.pop_back();
            lines.back() += p;
            if (!p.empty() && p.back() == '\\')
                open = false;
        } else {
            lines.back() += p;
            open = false;
        }
    }
    if (!lines.empty())
        lines.emplace_back("\n");
    return lines;
}

// Trims; removes enclosing double quotes and resolves \" and \\ inside them.
std::string value_of(const std::string &raw)
{
    std::string v = strip(raw);
    if (v.empty() || v.front() != '"' || v.back() != '"')
        return v;
    v.pop_back();
    if (!v.empty())
        v.erase(0, 1);
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) {
        if (v[i] == '\\' && i + 1 < v.size()) {
            if (v[i + 1] != '"' && v[i + 1] != '\\')
                out += '\\';
            out += v[++i];
        } else {
            out += v[i];
        }
    }
    return out;
}

// What the lines of one part hold: include targets, keys, group names.
struct Part {
    std::vector<std::string> targets; // as the file system sees them
    std::vector<std::string> keys;
    std::vector<std::string> groups;
};

Part scan(const std::string &contents)
{
    Part part;
    for (const std::string &logical : logical_lines(contents)) {
        std::string line = strip(logical);
        if (line.empty() || line[0] == '#')
            continue;
        size_t eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        if (line.find("include") != std::string::npos) {
            std::string target = value_of(line.substr(eq + 1));
            part.targets.push_back(target.substr(0, target.find('\0')));
            continue;
        }
        std::string key = strip(line.substr(0, eq));
        part.keys.push_back(key);
        if (key == "group")
            part.groups.push_back(value_of(line.substr(eq + 1)));
    }
    return part;
}

bool is_builtin_single(const std::string &name)
{
    static const char *const singles[] = {"core",     "pagegate", "wtls",
                                          "ppg",      "test-ppg", "configuration",
                                          "textgate", "dlr-db",   "radius-acct"};
    for (const char *s : singles)
        if (name == s)
            return true;
    return false;
}

enum File { MAIN, A, B, C, NFILES };

constexpr size_t max_keys = 64;

// Whether reading can reach a designed panic or leave the scratch directory
// (see the head of this file): true when the input must not be run.
bool may_panic(const Part parts[NFILES])
{
    const std::map<std::string, std::vector<File>> known = {
        {inc_a(), {A}}, {inc_b(), {B}}, {inc_c(), {C}}, {inc_dir(), {C}}, {inc_sub(), {}}};
    int named[NFILES] = {1, 0, 0, 0}; // the main file is loaded first
    std::map<std::string, int> single_names;
    std::vector<File> pending = {MAIN};
    while (!pending.empty()) {
        File f = pending.back();
        pending.pop_back();
        for (const std::string &group : parts[f].groups) {
            if (is_builtin_single(group) || group == "fuzz-single") {
                if (++single_names[group] > 1)
                    return true;
            }
        }
        for (const std::string &target : parts[f].targets) {
            auto it = known.find(target);
            if (it == known.end())
                return true;
            for (File g : it->second) {
                if (++named[g] > 1)
                    return true;
                pending.push_back(g);
            }
        }
    }
    return false;
}

// ---- Queries ------------------------------------------------------------

Octstr *os_of(const std::string &s)
{
    return octstr_create_from_data(s.data(), static_cast<long>(s.size()));
}

// Keys the built-in grammar allows in some of its groups.
struct AllowedKey {
    const char *group;
    const char *key;
};
constexpr AllowedKey builtin_keys[] = {
    {"core", "admin-port"},
    {"core", "log-level"},
    {"core", "textgate-port"},
    {"textgate", "corehub-port"},
    {"textgate", "global-sender"},
    {"smsc", "smsc-id"},
    {"smsc", "port"},
    {"smsc", "host"},
    {"sqlite3-connection", "id"},
    {"sqlite3-connection", "database"},
    {"sqlite3-connection", "max-connections"},
    {"sqlite3-connection", "lock-timeout"},
};

std::string lower(const Octstr *os)
{
    std::string s(octstr_get_cstr(os), static_cast<size_t>(octstr_len(os)));
    for (char &c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Fetches `key` as text, integer, boolean and word list and checks that the
// answers agree with one another.
void query_key(CfgGroup *grp, const std::string &key)
{
    Octstr *name = os_of(key);
    Octstr *value = cfg_get(grp, name);
    long n = 12345;
    int ret = cfg_get_integer(&n, grp, name);
    int b = 7;
    int bret = cfg_get_bool(&b, grp, name);
    List *words = cfg_get_list(grp, name);
    if (value == nullptr) {
        if (ret != -1 || n != 12345)
            fuzz_fail("cfg_get_integer of a key that is not set", name);
        if (bret != -1 || b != 0)
            fuzz_fail("cfg_get_bool of a key that is not set", name);
        if (words != nullptr)
            fuzz_fail("cfg_get_list of a key that is not set", name);
        octstr_destroy(name);
        return;
    }

    long parsed = 0;
    bool number = octstr_parse_long(&parsed, value, 0, 0) != -1;
    if (number ? (ret != 0 || n != parsed) : (ret != -1 || n != 12345))
        fuzz_fail("cfg_get_integer disagrees with octstr_parse_long", value);

    std::string word = lower(value);
    int want = !(word == "false" || word == "no" || word == "off" || word == "0");
    if (bret != 0 || b != want)
        fuzz_fail("cfg_get_bool disagrees with its word lists", value);

    if (words == nullptr)
        fuzz_fail("cfg_get_list of a key that is set gave null", value);
    for (long i = 0; i < gwlist_len(words); ++i) {
        Octstr *w = static_cast<Octstr *>(gwlist_get(words, i));
        if (octstr_len(w) == 0)
            fuzz_fail("cfg_get_list gave an empty word", value);
        for (long j = 0; j < octstr_len(w); ++j)
            if (blank(static_cast<unsigned char>(octstr_get_char(w, j))))
                fuzz_fail("cfg_get_list gave a word with a blank in it", value);
    }
    gwlist_destroy(words, octstr_destroy_item);
    octstr_destroy(value);
    octstr_destroy(name);
}

void check_group(CfgGroup *grp, const Octstr *name, const std::set<std::string> &keys)
{
    Octstr *got = cfg_get_group_name(grp);
    if (octstr_compare(got, name) != 0)
        fuzz_fail("a group filed under a name carries another name", got);
    octstr_destroy(got);
    Octstr *value = cfg_get(grp, octstr_imm("group"));
    if (value == nullptr || octstr_compare(value, name) != 0)
        fuzz_fail("a group's `group` value differs from its name", name);
    octstr_destroy(value);
    Octstr *file = cfg_get_configfile(grp);
    if (octstr_compare(file, main_name) != 0)
        fuzz_fail("a group names another configuration file than the main one", file);
    octstr_destroy(file);

    if (fuzz_group(name)) {
        for (const std::string &key : keys)
            if (!forbidden_key(key))
                query_key(grp, key);
        return;
    }
    for (const AllowedKey &k : builtin_keys)
        if (octstr_compare(name, octstr_imm(k.group)) == 0)
            query_key(grp, k.key);
}

void query(Cfg *cfg, const std::set<std::string> &names, const std::set<std::string> &keys)
{
    for (const std::string &n : names) {
        Octstr *name = os_of(n);
        CfgGroup *single = cfg_get_single_group(cfg, name);
        List *multi = cfg_get_multi_group(cfg, name);
        if (single != nullptr && multi != nullptr)
            fuzz_fail("a name is filed both as a single and as a multi group", name);
        bool want_single = is_builtin_single(n) || n == "fuzz-single";
        if ((single != nullptr && !want_single) || (multi != nullptr && want_single))
            fuzz_fail("a group is filed as the wrong kind", name);
        if (single != nullptr)
            check_group(single, name, keys);
        if (multi != nullptr) {
            if (gwlist_len(multi) == 0)
                fuzz_fail("cfg_get_multi_group gave an empty list", name);
            for (long i = 0; i < gwlist_len(multi); ++i)
                check_group(static_cast<CfgGroup *>(gwlist_get(multi, i)), name, keys);
            gwlist_destroy(multi, nullptr);
        }
        octstr_destroy(name);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_init();
    cfg_add_hooks(fuzz_allows_key, fuzz_is_single_group);
    make_scratch();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string input(reinterpret_cast<const char *>(data), size);
    for (size_t at = 0; (at = input.find("$D", at)) != std::string::npos; at += strlen(scratch))
        input.replace(at, 2, scratch);

    std::string contents[NFILES];
    size_t start = 0;
    for (int i = 0; i < NFILES; ++i) {
        size_t hit = i + 1 < NFILES ? input.find("@@\n", start) : std::string::npos;
        if (hit == std::string::npos) {
            contents[i] = input.substr(start);
            start = input.size();
        } else {
            contents[i] = input.substr(start, hit - start);
            start = hit + 3;
        }
    }

    Part parts[NFILES];
    for (int i = 0; i < NFILES; ++i)
        parts[i] = scan(contents[i]);
    if (may_panic(parts))
        return 0;

    write_file(main_path(), contents[MAIN]);
    write_file(inc_a(), contents[A]);
    write_file(inc_b(), contents[B]);
    write_file(inc_c(), contents[C]);

    // Distinct names and keys; at most max_keys keys, so that a file of
    // many short groups cannot make the queries quadratic in its size.
    std::set<std::string> names = {"fuzz", "fuzz-single", "core", "smsc"};
    std::set<std::string> keys;
    for (const Part &p : parts) {
        names.insert(p.groups.begin(), p.groups.end());
        for (const std::string &k : p.keys)
            if (keys.size() < max_keys)
                keys.insert(k);
    }

    Cfg *cfg = cfg_create(main_name);
    int ret = cfg_read(cfg);
    if (ret != 0 && ret != -1)
        fuzz_fail("cfg_read returned neither 0 nor -1");
    query(cfg, names, keys);
    cfg_destroy(cfg);
    return 0;
}
