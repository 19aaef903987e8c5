// Configuration reader: logical lines, value rules, groups, includes, the
// grammar hooks and the built-in grammar expanded from basekit/cfg-decl.h.
//
// Every message about a rejected line names the line itself and the file
// it is in (an included file by its own name): a forbidden key by the line
// that set it, a group without `group` by the blank line or file end that
// cut it off, a second group of a single kind by both groups' lines.
// Relative file names (the main file's and include targets) are taken
// against the directory the program was started from.
#include "basekit/cfg.h"

#include <cerrno>
#include <climits>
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
#include "basekit/utils.h"

struct Cfg {
    Octstr *filename;
    Dict *single_groups; // name -> CfgGroup *
    Dict *multi_groups;  // name -> List of CfgGroup *, in admission order
};

struct CfgGroup {
    Octstr *name;       // null until the group is admitted
    Dict *vars;         // key -> Octstr value
    Dict *where;        // key -> KeyPlace of the line that set it
    Octstr *configfile; // the main file's name
    Octstr *first_file; // the file and line of the group's first variable
    long first_line;
    Octstr *regroup_file; // a second `group` line in the group, or null
    long regroup_line;
};

namespace {

const char *const debug_place = "basekit.cfg";

// One logical line of one file, alive only while cfg_read runs.
struct CfgLoc {
    Octstr *filename;
    long line_no;
    Octstr *line;
};

// The line that set a key: its file, its number, and its rank in the order
// of reading (so that a group's keys can be judged in the file's order).
struct KeyPlace {
    Octstr *file;
    long line;
    long rank;
};

// How the group before the one being read ended: at a blank line, at the
// end of an included file, or not at all (no group before it yet). A group
// without `group` that follows is most often the rest of that group, cut
// off by a blank line the operator did not mean as its end.
enum class EndKind { NONE, BLANK_LINE, END_OF_FILE };
struct GroupEnd {
    EndKind how = EndKind::NONE;
    Octstr *file = nullptr; // where it ended
    long line = 0;
    Octstr *began_file = nullptr; // where that group began
    long began_line = 0;
};

// Where cfg_read reports its error: the line and its file.
struct ErrorPlace {
    long line = 0;
    Octstr *file = nullptr;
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

KeyPlace *keyplace_create(const Octstr *file, long line, long rank)
{
    KeyPlace *place = gw_new(KeyPlace);
    place->file = octstr_duplicate(file);
    place->line = line;
    place->rank = rank;
    return place;
}

void keyplace_destroy_item(void *item)
{
    KeyPlace *place = static_cast<KeyPlace *>(item);
    if (place == nullptr)
        return;
    octstr_destroy(place->file);
    gw_free(place);
}

void set_error_place(ErrorPlace *err, long line, const Octstr *file)
{
    err->line = line;
    octstr_destroy(err->file);
    err->file = octstr_duplicate(file);
}

void set_group_end(GroupEnd *end, EndKind how, const CfgLoc *loc, const CfgGroup *grp)
{
    end->how = how;
    octstr_destroy(end->file);
    end->file = octstr_duplicate(loc->filename);
    end->line = loc->line_no;
    octstr_destroy(end->began_file);
    end->began_file = octstr_duplicate(grp->first_file);
    end->began_line = grp->first_line;
}

CfgGroup *cfggrp_create(const Octstr *configfile)
{
    CfgGroup *grp = gw_new(CfgGroup);
    grp->name = nullptr;
    grp->vars = dict_create(64, octstr_destroy_item);
    grp->where = dict_create(64, keyplace_destroy_item);
    grp->configfile = octstr_duplicate(configfile);
    grp->first_file = nullptr;
    grp->first_line = 0;
    grp->regroup_file = nullptr;
    grp->regroup_line = 0;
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
    octstr_destroy(grp->first_file);
    octstr_destroy(grp->regroup_file);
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

// A key of a group with its rank in the order of reading, for judging the
// keys in the file's order.
struct RankedKey {
    long rank;
    Octstr *key;
};

int ranked_key_cmp(const void *a, const void *b)
{
    long ra = static_cast<const RankedKey *>(a)->rank;
    long rb = static_cast<const RankedKey *>(b)->rank;
    return ra < rb ? -1 : ra > rb ? 1 : 0;
}

// The group's keys, sorted as they were read (keys without a line last).
List *keys_in_file_order(CfgGroup *grp)
{
    List *keys = dict_keys(grp->vars);
    List *ranked = gwlist_create();
    Octstr *key;
    while ((key = static_cast<Octstr *>(gwlist_extract_first(keys))) != nullptr) {
        RankedKey *rk = gw_new(RankedKey);
        KeyPlace *place = static_cast<KeyPlace *>(dict_get(grp->where, key));
        rk->rank = place != nullptr ? place->rank : LONG_MAX;
        rk->key = key;
        gwlist_append(ranked, rk);
    }
    gwlist_destroy(keys, nullptr);
    gwlist_sort(ranked, ranked_key_cmp);
    List *result = gwlist_create();
    RankedKey *rk;
    while ((rk = static_cast<RankedKey *>(gwlist_extract_first(ranked))) != nullptr) {
        gwlist_append(result, rk->key);
        gw_free(rk);
    }
    gwlist_destroy(ranked, nullptr);
    return result;
}

// The error place of a rejected key: the line that set it, else the
// group's first line.
void key_error_place(CfgGroup *grp, const Octstr *key, ErrorPlace *err)
{
    KeyPlace *place = static_cast<KeyPlace *>(dict_get(grp->where, key));
    if (place != nullptr)
        set_error_place(err, place->line, place->file);
    else
        set_error_place(err, grp->first_line, grp->first_file);
}

// Says why a group has no `group` variable, on the line before the error,
// and sets the line to report: the blank line that cut the group off from
// the one before it, else the group's own first line.
void explain_missing_group(const CfgGroup *grp, const GroupEnd *before, ErrorPlace *err)
{
    const char *first_file = octstr_get_cstr(grp->first_file);
    if (before != nullptr && before->how == EndKind::BLANK_LINE) {
        log_error(0,
                  "The blank line on line %ld of file %s ended the group that began on line %ld "
                  "of file %s; the lines from line %ld of file %s on form a group of their own.",
                  before->line, octstr_get_cstr(before->file), before->began_line,
                  octstr_get_cstr(before->began_file), grp->first_line, first_file);
        set_error_place(err, before->line, before->file);
    } else if (before != nullptr && before->how == EndKind::END_OF_FILE) {
        log_error(0,
                  "The end of file %s ended the group that began on line %ld of file %s; the "
                  "lines from line %ld of file %s on form a group of their own.",
                  octstr_get_cstr(before->file), before->began_line,
                  octstr_get_cstr(before->began_file), grp->first_line, first_file);
        set_error_place(err, grp->first_line, grp->first_file);
    } else {
        log_error(0, "The group that begins on line %ld of file %s has no 'group' line.",
                  grp->first_line, first_file);
        set_error_place(err, grp->first_line, grp->first_file);
    }
}

// Names the finished group, checks its keys (in the file's order) against
// the grammar and files it as a single or multi group. 0 on success (the
// Cfg owns the group), -1 after an error line naming the offending line,
// which is also put into `err` (the caller still owns the group). `before`
// says how the group before this one ended. A second group of a single
// kind is fatal: only one of them could be used, and taking either
// silently would hide the other.
int add_group(Cfg *cfg, CfgGroup *grp, const GroupEnd *before, ErrorPlace *err)
{
    Octstr *name = cfg_get(grp, octstr_imm("group"));
    if (name == nullptr) {
        explain_missing_group(grp, before, err);
        log_error(0, "Group does not contain variable 'group'.");
        return -1;
    }
    set_group_name(grp, name);

    List *keys = keys_in_file_order(grp);
    int ok = 1;
    Octstr *key;
    while (ok && (key = static_cast<Octstr *>(gwlist_extract_first(keys))) != nullptr) {
        int answer = group_allows_key(name, key);
        if ((answer == -1 || answer == 0) && grp->regroup_file != nullptr)
            log_error(0,
                      "Line %ld of file %s names a second group inside the group that began on "
                      "line %ld of file %s: is a blank line missing before it?",
                      grp->regroup_line, octstr_get_cstr(grp->regroup_file), grp->first_line,
                      octstr_get_cstr(grp->first_file));
        if (answer == -1 || answer == 0) {
            // An unknown group is reported at its `group` line. A program
            // that claims every group name answers 0 for the `group` key of
            // an unknown one.
            key_error_place(grp, answer == -1 ? octstr_imm("group") : key, err);
            if (answer == -1 || octstr_str_compare(key, "group") == 0)
                log_error(0, "Line %ld of file %s names the group '%s', which is not known.",
                          err->line, octstr_get_cstr(err->file), octstr_get_cstr(name));
            else
                log_error(0,
                          "Line %ld of file %s sets '%s', which is not a key of group '%s' "
                          "(the group that began on line %ld of file %s).",
                          err->line, octstr_get_cstr(err->file), octstr_get_cstr(key),
                          octstr_get_cstr(name), grp->first_line, octstr_get_cstr(grp->first_file));
        }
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
            CfgGroup *first = static_cast<CfgGroup *>(dict_get(cfg->single_groups, name));
            if (first != nullptr)
                log_panic(0,
                          "A second '%s' group begins on line %ld of file %s; the first began "
                          "on line %ld of file %s, and there may be only one.",
                          octstr_get_cstr(name), grp->first_line, octstr_get_cstr(grp->first_file),
                          first->first_line, octstr_get_cstr(first->first_file));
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
    // Relative to where the program was started, as the main file is.
    path_make_absolute(target);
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

    // The main file by the name an include of it would resolve to.
    List *loaded = gwlist_create();
    Octstr *main_name = octstr_duplicate(cfg->filename);
    path_make_absolute(main_name);
    gwlist_append(loaded, main_name);

    CfgGroup *grp = nullptr;
    GroupEnd before;
    ErrorPlace err;
    long rank = 0;
    CfgLoc *loc;
    while (err.line == 0 && (loc = static_cast<CfgLoc *>(gwlist_extract_first(lines))) != nullptr) {
        // The closing entry of a file is its only line holding a line feed.
        bool end_of_file = octstr_search_char(loc->line, '\n', 0) != -1;
        octstr_strip_blanks(loc->line);
        long eq;
        if (octstr_len(loc->line) == 0) {
            if (grp != nullptr) {
                if (add_group(cfg, grp, &before, &err) == -1) {
                    cfggrp_destroy(grp);
                } else {
                    set_group_end(&before, end_of_file ? EndKind::END_OF_FILE : EndKind::BLANK_LINE,
                                  loc, grp);
                }
            }
            grp = nullptr;
        } else if (octstr_get_char(loc->line, 0) == '#') {
            // A comment; it does not close the open group.
        } else if ((eq = octstr_search_char(loc->line, '=', 0)) == -1) {
            log_error(0, "An equals sign ('=') is missing on line %ld of file %s.", loc->line_no,
                      octstr_get_cstr(loc->filename));
            set_error_place(&err, loc->line_no, loc->filename);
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
            if (grp == nullptr) {
                grp = cfggrp_create(cfg->filename);
                grp->first_file = octstr_duplicate(loc->filename);
                grp->first_line = loc->line_no;
            }
            // Two groups run together: the later `group` line wins, and the
            // keys of the first are judged against the second's name.
            if (grp->regroup_file == nullptr && octstr_str_compare(name, "group") == 0 &&
                dict_get(grp->vars, name) != nullptr) {
                grp->regroup_file = octstr_duplicate(loc->filename);
                grp->regroup_line = loc->line_no;
            }
            cfg_set(grp, name, value);
            dict_put(grp->where, name, keyplace_create(loc->filename, loc->line_no, ++rank));
            octstr_destroy(name);
            octstr_destroy(value);
        }
        cfgloc_destroy(loc);
    }
    gwlist_destroy(lines, cfgloc_destroy_item);
    gwlist_destroy(loaded, octstr_destroy_item);

    // Reading stopped at a line without an equals sign: the group open
    // there is still admitted when it is valid. When it is not, its own
    // error line is the one reported last.
    if (grp != nullptr && add_group(cfg, grp, &before, &err) == -1)
        cfggrp_destroy(grp);

    int ret = 0;
    if (err.line != 0) {
        log_error(0, "Error found on line %ld of file `%s'.", err.line, octstr_get_cstr(err.file));
        ret = -1;
    }
    octstr_destroy(before.file);
    octstr_destroy(before.began_file);
    octstr_destroy(err.file);
    return ret;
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
    KeyPlace *place = static_cast<KeyPlace *>(dict_get(grp->where, varname));
    return place == nullptr ? nullptr : octstr_format("line %ld of %S", place->line, place->file);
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
