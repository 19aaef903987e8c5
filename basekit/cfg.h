// Configuration: reads one file (and the files and directories it includes)
// into a Cfg, a set of named groups of key = value variables, checking every
// group against the grammar of known groups and keys while it reads.
//
// A Cfg owns its file name and every admitted CfgGroup: single groups (one
// per name; a second one is fatal) and multi groups (a list per name, in
// admission order). A group owns copies of its keys and values; all
// values are text until asked for as a number, boolean or word list. The
// grammar is a list of hook pairs, the built-in one first (cfg_init).
//
// Thread safety: no lock of its own; the dictionaries and lists underneath
// lock each operation, so concurrent queries of a read Cfg are safe, while
// cfg_set on a group another thread reads is not ordered. cfg_read runs once
// on the main thread. Values may hold secrets: only the debug dumps log them.
#ifndef BASEKIT_CFG_H
#define BASEKIT_CFG_H

struct Octstr;
struct List;
struct Cfg;
struct CfgGroup;

// Allowed-key test: 1 when the test knows `group` and allows `key` in it,
// 0 when it knows (or claims) the group and does not allow the key, -1 when
// it does not know the group.
typedef int cfg_allowed_key_func_t(const Octstr *group, const Octstr *key);
// Single-group test: 1 when `group` is a single group, else 0.
typedef int cfg_single_group_func_t(const Octstr *group);

// ---- Module lifecycle (called by the library lifecycle only) ----------

// Creates the two hook lists and registers the built-in pair first.
void cfg_init(void);
// Destroys the hook lists (the functions are not owned).
void cfg_shutdown(void);

// Appends a pair of grammar tests; it takes part in every later check.
// Panics: either function null; before cfg_init.
void cfg_add_hooks(cfg_allowed_key_func_t *allowed, cfg_single_group_func_t *single);

// ---- Configurations ---------------------------------------------------

// New empty Cfg for the file `filename` (copied); reads nothing.
// Panics: filename null.
Cfg *cfg_create(const Octstr *filename);
// Reads the file, its includes and every group. Returns 0 when every line
// was read and every group admitted; -1 after an error line (missing equals
// sign, group without `group`, unknown group, forbidden key), preceded by a
// line naming the offending line, and the final "Error found on line ..."
// line, which names that line and the file (main or included) holding it;
// groups admitted before the error stay. Relative include targets are taken
// against the start directory (see path_make_absolute in basekit/utils.h)
// and named by their absolute path.
// Panics: main or included file unreadable, include target not examinable,
// recursive include, a second group of a single kind (naming the lines
// where both begin), before cfg_init.
int cfg_read(Cfg *cfg);
// Destroys the Cfg and all its groups. Null does nothing.
void cfg_destroy(Cfg *cfg);

// The single group of that name (owned by the Cfg), or null.
CfgGroup *cfg_get_single_group(Cfg *cfg, const Octstr *name);
// New List of the multi groups of that name in admission order (the caller
// destroys the list, not the groups), or null when there is none.
List *cfg_get_multi_group(Cfg *cfg, const Octstr *name);

// ---- Groups -----------------------------------------------------------

// New copy of the value of `varname`, or null when it is not set.
// Panics: grp null ("Trying to fetch variable ... in non-existing group");
// the grammar answers exactly 0 for the group's name and the key; varname
// null (naming the caller).
Octstr *cfg_get_real(CfgGroup *grp, const Octstr *varname, const char *file, long line,
                     const char *func);
#define cfg_get(grp, varname) cfg_get_real((grp), (varname), __FILE__, __LINE__, __func__)

// 0 and the number in *n (decimal, 0x hex or 0 octal, trailing text
// ignored); -1 with *n unchanged when not set or not a number.
// Panics as cfg_get.
int cfg_get_integer(long *n, CfgGroup *grp, const Octstr *varname);
// 0 and 1 or 0 in *n (true/yes/on/1, false/no/off/0 in any case; any other
// word gives 1 and a warning); -1 and 0 in *n when not set.
// Panics as cfg_get.
int cfg_get_bool(int *n, CfgGroup *grp, const Octstr *varname);
// New List of new Octstr words of the value, or null when not set.
// Panics as cfg_get.
List *cfg_get_list(CfgGroup *grp, const Octstr *varname);
// Stores a copy of `value` under `varname`, replacing an earlier value.
// Panics: any argument null.
void cfg_set(CfgGroup *grp, const Octstr *varname, const Octstr *value);
// New "line N of FILE" naming the line that set `varname` (FILE as the
// file, main or included, was named), or null when the key is not set or
// was set by cfg_set.
Octstr *cfg_get_location(CfgGroup *grp, const Octstr *varname);
// New copy of the group's name (null while the group is being read).
Octstr *cfg_get_group_name(CfgGroup *grp);
// New copy of the name of the main configuration file the group came from.
Octstr *cfg_get_configfile(CfgGroup *grp);

// ---- Dumps ------------------------------------------------------------

// Debug dumps under the place "basekit.cfg" (they show values).
void grp_dump(CfgGroup *grp);
void cfg_dump(Cfg *cfg);
// Writes the skeleton configuration of the 28 built-in groups to standard
// output; logs nothing.
void cfg_dump_all(void);

#endif
