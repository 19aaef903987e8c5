// Configuration reader: logical lines, value rules, groups, includes, the
// grammar hooks and the built-in grammar expanded from basekit/cfg-decl.h.
#include "basekit/cfg.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <iterator>
#include <sys/stat.h>

#include "basekit/dict.h"
#include "basekit/gwmem-native.h"
#include "basekit/list.h"
#include "basekit/log.h"
#include "basekit/octstr.h"

struct Cfg {
    Octstr *filename;
    Dict *single_groups; // name -> CfgGroup *
    Dict *multi_groups;  // name -> List of CfgGroup *, in admission order
};

struct CfgGroup {
    Octstr *name; // null until the group is admitted
    Dict *vars;   // key -> Octstr value
    Dict *where;  // key -> Octstr "line N of FILE" of the line that set it
    Octstr *configfile;
};

namespace {

const char *const debug_place = "basekit.cfg";

// One logical line of one file, alive only while cfg_read runs.
struct CfgLoc {
    Octstr *filename;
    long line_no;
    Octstr *line;
};

// Registered grammar tests. Function pointers are boxed because a List holds
// object pointers only.
struct AllowedHook {
    cfg_allowed_key_func_t *func;
};
struct SingleHook {
    cfg_single_group_func_t *func;
};

// Created by cfg_init, destroyed by cfg_shutdown.
List *allowed_hooks = nullptr;
List *single_hooks = nullptr;

// ---- The built-in grammar -------------------------------------------------

// Expansion 1, for the allowed-key test: the groups and their keys in one
// flat table, each group entry followed by its keys.
struct GrammarEntry {
    const char *text;
    long len;
    bool is_group;
};

constexpr GrammarEntry grammar[] = {
#define CFG_SINGLE_GROUP(name) {name, sizeof(name) - 1, true},
#define CFG_MULTI_GROUP(name) {name, sizeof(name) - 1, true},
#define CFG_KEY(name) {name, sizeof(name) - 1, false},
#define CFG_GROUP_END()
#include "basekit/cfg-decl.h"
};

// Expansion 2, for the single-group test: the names of the single groups.
constexpr const char *single_group_names[] = {
#define CFG_SINGLE_GROUP(name) name,
#define CFG_MULTI_GROUP(name)
#define CFG_KEY(name)
#define CFG_GROUP_END()
#include "basekit/cfg-decl.h"
};

// Expansion 3, for cfg_dump_all: the whole skeleton as one text.
constexpr char skeleton[] =
#define CFG_SINGLE_GROUP(name)                                                                     \
    "#\n#  Single Group\n#\n"                                                                      \
    "group = " name "\n"
#define CFG_MULTI_GROUP(name)                                                                      \
    "#\n#  Multi Group\n#\n"                                                                       \
    "group = " name "\n"
#define CFG_KEY(name) name " = <please consult user doc>\n"
#define CFG_GROUP_END() "\n\n"
#include "basekit/cfg-decl.h"
    ;

bool same_bytes(const Octstr *os, const char *text, long len)
{
    return octstr_len(os) == len && memcmp(octstr_get_cstr(os), text, len) == 0;
}

int builtin_allows_key(const Octstr *group, const Octstr *key)
{
    const long count = static_cast<long>(std::size(grammar));
    for (long i = 0; i < count; ++i) {
        if (!grammar[i].is_group || !same_bytes(group, grammar[i].text, grammar[i].len))
            continue;
        if (same_bytes(key, "group", 5))
            return 1;
        for (long j = i + 1; j < count && !grammar[j].is_group; ++j) {
            if (same_bytes(key, grammar[j].text, grammar[j].len))
                return 1;
        }
        return 0;
    }
    return -1;
}

int builtin_is_single_group(const Octstr *group)
{
    for (const char *name : single_group_names) {
        if (same_bytes(group, name, static_cast<long>(strlen(name))))
            return 1;
    }
    return 0;
}

// ---- Records --------------------------------------------------------------

CfgLoc *cfgloc_create(const Octstr *filename)
{
    CfgLoc *loc = gw_new(CfgLoc);
    loc->filename = octstr_duplicate(filename);
    loc->line_no = 0;
    loc->line = octstr_create("");
    return loc;
}

void cfgloc_destroy(CfgLoc *loc)
{
    if (loc == nullptr)
        return;
    octstr_destroy(loc->filename);
    octstr_destroy(loc->line);
    gw_free(loc);
}

void cfgloc_destroy_item(void *loc) { cfgloc_destroy(static_cast<CfgLoc *>(loc)); }

CfgGroup *cfggrp_create(const Octstr *configfile)
{
    CfgGroup *grp = gw_new(CfgGroup);
    grp->name = nullptr;
    grp->vars = dict_create(64, octstr_destroy_item);
    grp->where = dict_create(64, octstr_destroy_item);
    grp->configfile = octstr_duplicate(configfile);
    return grp;
}

void cfggrp_destroy(CfgGroup *grp)
{
    if (grp == nullptr)
        return;
    octstr_destroy(grp->name);
    dict_destroy(grp->vars);
    dict_destroy(grp->where);
    octstr_destroy(grp->configfile);
    gw_free(grp);
}

void cfggrp_destroy_item(void *grp) { cfggrp_destroy(static_cast<CfgGroup *>(grp)); }

void cfggrp_list_destroy_item(void *list)
{
    gwlist_destroy(static_cast<List *>(list), cfggrp_destroy_item);
}

void set_group_name(CfgGroup *grp, const Octstr *name)
{
    octstr_destroy(grp->name);
    grp->name = octstr_duplicate(name);
}

// ---- Reading ----------------------------------------------------------------

// Adds `loc` at the end (forward) or at the front (reverse) of `result`.
void add_loc(List *result, CfgLoc *loc, int forward)
{
    if (forward)
        gwlist_append(result, loc);
    else
        gwlist_insert(result, 0, loc);
}

// The file's logical lines: physical lines ending in one backslash are joined
// to the next one and share its number. A closing empty entry ends the last
// group of every non-empty file. With `forward` clear the list is reversed.
// Null when the file cannot be read (octstr_read_file has logged why).
List *expand_file(const Octstr *filename, int forward)
{
    Octstr *contents = octstr_read_file(octstr_get_cstr(filename));
    if (contents == nullptr)
        return nullptr;
    List *lines = octstr_split(contents, octstr_imm("\n"));
    octstr_destroy(contents);

    List *result = gwlist_create();
    long lineno = 0;
    CfgLoc *loc = nullptr;
    Octstr *line;
    while ((line = static_cast<Octstr *>(gwlist_extract_first(lines))) != nullptr) {
        if (loc == nullptr) {
            ++lineno;
            loc = cfgloc_create(filename);
            loc->line_no = lineno;
            add_loc(result, loc, forward);
        }
        long len = octstr_len(line);
        if (len > 0 && octstr_get_char(line, len - 1) == '\\') {
            octstr_delete(line, len - 1, 1);
            octstr_append(loc->line, line);
            // A doubled backslash keeps one and ends the line.
            if (octstr_get_char(line, len - 2) == '\\')
                loc = nullptr;
        } else {
            octstr_append(loc->line, line);
            loc = nullptr;
        }
        octstr_destroy(line);
    }
    gwlist_destroy(lines, nullptr);

    if (lineno != 0) {
        CfgLoc *end = cfgloc_create(filename);
        end->line_no = lineno;
        octstr_append_char(end->line, '\n');
        add_loc(result, end, forward);
    }
    return result;
}

// Trims the value and, when it is enclosed in double quotes, removes them and
// resolves the escapes \" and \\; any other backslash stays as written.
void parse_value(Octstr *value)
{
    octstr_strip_blanks(value);
    long len = octstr_len(value);
    if (octstr_get_char(value, 0) != '"' || octstr_get_char(value, len - 1) != '"')
        return;
    octstr_delete(value, len - 1, 1);
    octstr_delete(value, 0, 1);

    Octstr *result = octstr_create("");
    len = octstr_len(value);
    for (long i = 0; i < len; ++i) {
        int c = octstr_get_char(value, i);
        if (c == '\\' && i + 1 < len) {
            int next = octstr_get_char(value, i + 1);
            if (next != '"' && next != '\\')
                octstr_append_char(result, c);
            octstr_append_char(result, next);
            ++i;
        } else {
            octstr_append_char(result, c);
        }
    }
    octstr_delete(value, 0, octstr_len(value));
    octstr_append(value, result);
    octstr_destroy(result);
}

int group_allows_key(const Octstr *group, const Octstr *key)
{
    gw_assert(allowed_hooks != nullptr);
    int result = -1;
    long count = gwlist_len(allowed_hooks);
    for (long i = 0; i < count; ++i) {
        AllowedHook *hook = static_cast<AllowedHook *>(gwlist_get(allowed_hooks, i));
        int answer = hook->func(group, key);
        if (answer == -1)
            continue;
        result = result == -1 ? answer : result + answer;
    }
    return result;
}

int group_is_single(const Octstr *group)
{
    gw_assert(single_hooks != nullptr);
    int sum = 0;
    long count = gwlist_len(single_hooks);
    for (long i = 0; i < count; ++i) {
        SingleHook *hook = static_cast<SingleHook *>(gwlist_get(single_hooks, i));
        sum += hook->func(group);
    }
    return sum > 0;
}

// Names the finished group, checks its keys against the grammar and files it
// as a single or multi group. 0 on success (the Cfg owns the group), -1 after
// an error line (the caller still owns it).
int add_group(Cfg *cfg, CfgGroup *grp)
{
    Octstr *name = cfg_get(grp, octstr_imm("group"));
    if (name == nullptr) {
        log_error(0, "Group does not contain variable 'group'.");
        return -1;
    }
    set_group_name(grp, name);

    List *keys = dict_keys(grp->vars);
    int ok = 1;
    Octstr *key;
    while (ok && (key = static_cast<Octstr *>(gwlist_extract_first(keys))) != nullptr) {
        int answer = group_allows_key(name, key);
        if (answer == -1) {
            log_error(0, "Group '%s' is no valid group identifier.", octstr_get_cstr(name));
            ok = 0;
        } else if (answer == 0) {
            log_error(0, "Group '%s' may not contain field '%s'.", octstr_get_cstr(name),
                      octstr_get_cstr(key));
            ok = 0;
        }
        octstr_destroy(key);
    }
    gwlist_destroy(keys, octstr_destroy_item);

    if (ok) {
        if (group_is_single(name)) {
            dict_put(cfg->single_groups, name, grp);
        } else {
            List *list = static_cast<List *>(dict_get(cfg->multi_groups, name));
            if (list == nullptr) {
                list = gwlist_create();
                dict_put(cfg->multi_groups, name, list);
            }
            gwlist_append(list, grp);
        }
    }
    octstr_destroy(name);
    return ok ? 0 : -1;
}

// Loads the target of an include line (a file, or every non-directory entry
// of a directory in listing order) and puts its logical lines, file after
// file, in front of the remaining `lines`. Every failure here is fatal.
void include_target(const CfgLoc *loc, Octstr *target, List *lines, List *loaded)
{
    const char *where_file = octstr_get_cstr(loc->filename);
    const char *target_name = octstr_get_cstr(target);

    if (gwlist_search(loaded, target, octstr_item_match) != nullptr)
        log_panic(0, "Recursive include for config file `%s' detected (on line %ld of file %s).",
                  target_name, loc->line_no, where_file);

    struct stat st;
    if (lstat(target_name, &st) != 0) {
        log_error(errno, "lstat failed: couldn't stat `%s'", target_name);
        log_panic(0, "Failed to include `%s' (on line %ld of file %s). Aborting!", target_name,
                  loc->line_no, where_file);
    }

    List *files = gwlist_create();
    if (S_ISDIR(st.st_mode)) {
        log_debug(debug_place, 0, "Loading include dir `%s' (on line %ld of file %s).", target_name,
                  loc->line_no, where_file);
        DIR *dir = opendir(target_name);
        if (dir == nullptr)
            log_panic(errno, "Failed to include `%s' (on line %ld of file %s). Aborting!",
                      target_name, loc->line_no, where_file);
        struct dirent *entry;
        while ((entry = readdir(dir)) != nullptr) {
            Octstr *path = octstr_format("%S/%s", target, entry->d_name);
            struct stat est;
            // An entry that cannot be examined is kept, so that reading it
            // fails loudly instead of silently dropping configuration.
            if (lstat(octstr_get_cstr(path), &est) == 0 && S_ISDIR(est.st_mode))
                octstr_destroy(path);
            else
                gwlist_append(files, path);
        }
        closedir(dir);
    } else {
        gwlist_append(files, octstr_duplicate(target));
    }

    long insert_at = 0;
    Octstr *file;
    while ((file = static_cast<Octstr *>(gwlist_extract_first(files))) != nullptr) {
        // A file met again through a directory is as recursive as a named
        // one; without this check a directory that includes itself would
        // be read without end.
        if (gwlist_search(loaded, file, octstr_item_match) != nullptr)
            log_panic(0,
                      "Recursive include for config file `%s' detected (on line %ld of file %s).",
                      octstr_get_cstr(file), loc->line_no, where_file);
        gwlist_append(loaded, octstr_duplicate(file));
        log_debug(debug_place, 0, "Loading include file `%s' (on line %ld of file %s).",
                  octstr_get_cstr(file), loc->line_no, where_file);
        List *expanded = expand_file(file, 0);
        if (expanded == nullptr)
            log_panic(0, "Failed to load whole configuration. Aborting!");
        // The lines arrive last-to-first; inserting each at the same place
        // restores their order behind the files already inserted.
        long count = gwlist_len(expanded);
        CfgLoc *included;
        while ((included = static_cast<CfgLoc *>(gwlist_extract_first(expanded))) != nullptr)
            gwlist_insert(lines, insert_at, included);
        insert_at += count;
        gwlist_destroy(expanded, nullptr);
        octstr_destroy(file);
    }
    gwlist_destroy(files, nullptr);
}

} // namespace

// ---- Module lifecycle -----------------------------------------------------

void cfg_init(void)
{
    gw_assert(allowed_hooks == nullptr && single_hooks == nullptr);
    allowed_hooks = gwlist_create();
    single_hooks = gwlist_create();
    cfg_add_hooks(builtin_allows_key, builtin_is_single_group);
}

void cfg_shutdown(void)
{
    gwlist_destroy(allowed_hooks, gw_native_free);
    gwlist_destroy(single_hooks, gw_native_free);
    allowed_hooks = nullptr;
    single_hooks = nullptr;
}

void cfg_add_hooks(cfg_allowed_key_func_t *allowed, cfg_single_group_func_t *single)
{
    gw_assert(allowed != nullptr && single != nullptr);
    gw_assert(allowed_hooks != nullptr && single_hooks != nullptr);
    AllowedHook *a = gw_new(AllowedHook);
    a->func = allowed;
    gwlist_append(allowed_hooks, a);
    SingleHook *s = gw_new(SingleHook);
    s->func = single;
    gwlist_append(single_hooks, s);
}

// ---- Configurations -------------------------------------------------------

Cfg *cfg_create(const Octstr *filename)
{
    gw_assert(filename != nullptr);
    Cfg *cfg = gw_new(Cfg);
    cfg->filename = octstr_duplicate(filename);
    cfg->single_groups = dict_create(64, cfggrp_destroy_item);
    cfg->multi_groups = dict_create(64, cfggrp_list_destroy_item);
    return cfg;
}

void cfg_destroy(Cfg *cfg)
{
    if (cfg == nullptr)
        return;
    octstr_destroy(cfg->filename);
    dict_destroy(cfg->single_groups);
    dict_destroy(cfg->multi_groups);
    gw_free(cfg);
}

int cfg_read(Cfg *cfg)
{
    gw_assert(cfg != nullptr);
    List *lines = expand_file(cfg->filename, 1);
    if (lines == nullptr)
        log_panic(0, "Failed to load main configuration file `%s'. Aborting!",
                  octstr_get_cstr(cfg->filename));

    List *loaded = gwlist_create();
    gwlist_append(loaded, octstr_duplicate(cfg->filename));

    CfgGroup *grp = nullptr;
    long error_lineno = 0;
    CfgLoc *loc;
    while (error_lineno == 0 &&
           (loc = static_cast<CfgLoc *>(gwlist_extract_first(lines))) != nullptr) {
        octstr_strip_blanks(loc->line);
        long eq;
        if (octstr_len(loc->line) == 0) {
            if (grp != nullptr && add_group(cfg, grp) == -1) {
                cfggrp_destroy(grp);
                error_lineno = loc->line_no;
            }
            grp = nullptr;
        } else if (octstr_get_char(loc->line, 0) == '#') {
            // A comment; it does not close the open group.
        } else if ((eq = octstr_search_char(loc->line, '=', 0)) == -1) {
            log_error(0, "An equals sign ('=') is missing on line %ld of file %s.", loc->line_no,
                      octstr_get_cstr(loc->filename));
            error_lineno = loc->line_no;
        } else if (octstr_search(loc->line, octstr_imm("include"), 0) != -1) {
            Octstr *target = octstr_copy(loc->line, eq + 1, octstr_len(loc->line));
            parse_value(target);
            include_target(loc, target, lines, loaded);
            octstr_destroy(target);
        } else {
            Octstr *name = octstr_copy(loc->line, 0, eq);
            octstr_strip_blanks(name);
            Octstr *value = octstr_copy(loc->line, eq + 1, octstr_len(loc->line));
            parse_value(value);
            if (grp == nullptr)
                grp = cfggrp_create(cfg->filename);
            cfg_set(grp, name, value);
            dict_put(grp->where, name,
                     octstr_format("line %ld of %S", loc->line_no, loc->filename));
            octstr_destroy(name);
            octstr_destroy(value);
        }
        cfgloc_destroy(loc);
    }
    gwlist_destroy(lines, cfgloc_destroy_item);
    gwlist_destroy(loaded, octstr_destroy_item);

    if (grp != nullptr && add_group(cfg, grp) == -1) {
        cfggrp_destroy(grp);
        error_lineno = 1;
    }

    if (error_lineno != 0) {
        log_error(0, "Error found on line %ld of file `%s'.", error_lineno,
                  octstr_get_cstr(cfg->filename));
        return -1;
    }
    return 0;
}

CfgGroup *cfg_get_single_group(Cfg *cfg, const Octstr *name)
{
    gw_assert(cfg != nullptr && name != nullptr);
    return static_cast<CfgGroup *>(dict_get(cfg->single_groups, name));
}

List *cfg_get_multi_group(Cfg *cfg, const Octstr *name)
{
    gw_assert(cfg != nullptr && name != nullptr);
    List *list = static_cast<List *>(dict_get(cfg->multi_groups, name));
    if (list == nullptr)
        return nullptr;
    List *copy = gwlist_create();
    long count = gwlist_len(list);
    for (long i = 0; i < count; ++i)
        gwlist_append(copy, gwlist_get(list, i));
    return copy;
}

// ---- Groups ---------------------------------------------------------------

Octstr *cfg_get_real(CfgGroup *grp, const Octstr *varname, const char *file, long line,
                     const char *func)
{
    gw_assert_place(varname != nullptr, file, line, func);
    if (grp == nullptr)
        log_panic(0, "Trying to fetch variable `%s' in non-existing group",
                  octstr_get_cstr(varname));
    if (grp->name != nullptr && group_allows_key(grp->name, varname) == 0)
        log_panic(0, "Trying to fetch variable `%s' in group `%s', not allowed.",
                  octstr_get_cstr(varname), octstr_get_cstr(grp->name));
    Octstr *value = static_cast<Octstr *>(dict_get(grp->vars, varname));
    return value == nullptr ? nullptr : octstr_duplicate(value);
}

int cfg_get_integer(long *n, CfgGroup *grp, const Octstr *varname)
{
    gw_assert(n != nullptr);
    Octstr *value = cfg_get(grp, varname);
    if (value == nullptr)
        return -1;
    long num;
    long ret = octstr_parse_long(&num, value, 0, 0);
    octstr_destroy(value);
    if (ret == -1)
        return -1;
    *n = num;
    return 0;
}

int cfg_get_bool(int *n, CfgGroup *grp, const Octstr *varname)
{
    gw_assert(n != nullptr);
    Octstr *value = cfg_get(grp, varname);
    if (value == nullptr) {
        *n = 0;
        return -1;
    }
    static const char *const true_words[] = {"true", "yes", "on", "1"};
    static const char *const false_words[] = {"false", "no", "off", "0"};
    int result = -1;
    for (const char *word : true_words) {
        if (result == -1 && octstr_str_case_compare(value, word) == 0)
            result = 1;
    }
    for (const char *word : false_words) {
        if (result == -1 && octstr_str_case_compare(value, word) == 0)
            result = 0;
    }
    if (result == -1) {
        log_warning(0, "bool variable set to strange value, assuming 'true'");
        result = 1;
    }
    octstr_destroy(value);
    *n = result;
    return 0;
}

List *cfg_get_list(CfgGroup *grp, const Octstr *varname)
{
    Octstr *value = cfg_get(grp, varname);
    if (value == nullptr)
        return nullptr;
    List *words = octstr_split_words(value);
    octstr_destroy(value);
    return words;
}

void cfg_set(CfgGroup *grp, const Octstr *varname, const Octstr *value)
{
    gw_assert(grp != nullptr && varname != nullptr && value != nullptr);
    dict_put(grp->vars, varname, octstr_duplicate(value));
    // A value set by the program has no line of its own.
    dict_put(grp->where, varname, nullptr);
}

Octstr *cfg_get_location(CfgGroup *grp, const Octstr *varname)
{
    gw_assert(grp != nullptr && varname != nullptr);
    Octstr *where = static_cast<Octstr *>(dict_get(grp->where, varname));
    return where == nullptr ? nullptr : octstr_duplicate(where);
}

Octstr *cfg_get_group_name(CfgGroup *grp)
{
    gw_assert(grp != nullptr);
    return octstr_duplicate(grp->name);
}

Octstr *cfg_get_configfile(CfgGroup *grp)
{
    gw_assert(grp != nullptr);
    return octstr_duplicate(grp->configfile);
}

// ---- Dumps ----------------------------------------------------------------

void grp_dump(CfgGroup *grp)
{
    gw_assert(grp != nullptr);
    if (grp->name == nullptr)
        log_debug(debug_place, 0, "  dumping group (name not set):");
    else
        log_debug(debug_place, 0, "  dumping group (%s):", octstr_get_cstr(grp->name));
    List *keys = dict_keys(grp->vars);
    Octstr *key;
    while ((key = static_cast<Octstr *>(gwlist_extract_first(keys))) != nullptr) {
        Octstr *value = static_cast<Octstr *>(dict_get(grp->vars, key));
        log_debug(debug_place, 0, "    <%s> = <%s>", octstr_get_cstr(key), octstr_get_cstr(value));
        octstr_destroy(key);
    }
    gwlist_destroy(keys, nullptr);
}

void cfg_dump(Cfg *cfg)
{
    gw_assert(cfg != nullptr);
    log_debug(debug_place, 0, "Dumping Cfg %p", static_cast<void *>(cfg));
    log_debug(debug_place, 0, "  filename = <%s>", octstr_get_cstr(cfg->filename));

    List *names = dict_keys(cfg->single_groups);
    Octstr *name;
    while ((name = static_cast<Octstr *>(gwlist_extract_first(names))) != nullptr) {
        CfgGroup *grp = static_cast<CfgGroup *>(dict_get(cfg->single_groups, name));
        if (grp != nullptr)
            grp_dump(grp);
        octstr_destroy(name);
    }
    gwlist_destroy(names, nullptr);

    names = dict_keys(cfg->multi_groups);
    while ((name = static_cast<Octstr *>(gwlist_extract_first(names))) != nullptr) {
        List *list = static_cast<List *>(dict_get(cfg->multi_groups, name));
        long count = gwlist_len(list);
        for (long i = 0; i < count; ++i)
            grp_dump(static_cast<CfgGroup *>(gwlist_get(list, i)));
        octstr_destroy(name);
    }
    gwlist_destroy(names, nullptr);

    log_debug(debug_place, 0, "Dump ends.");
}

void cfg_dump_all(void)
{
    fwrite(skeleton, 1, sizeof(skeleton) - 1, stdout);
    fflush(stdout);
}
