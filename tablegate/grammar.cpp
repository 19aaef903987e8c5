// The bridge's additions to the configuration grammar, expanded from
// tablegate/settings-decl.h: its `tablegate` group, which occurs once, and
// the keys allowed in it, and the keys that only this bridge reads in the
// connection groups of its stores. Read-only data; the reader calls the
// hooks on the main thread while it checks the file.
#include "tablegate/grammar.h"

#include "basekit/octstr.h"

int tablegate_is_allowed_in_group(const Octstr *group, const Octstr *key)
{
    if (octstr_str_compare(group, "tablegate") == 0) {
        if (octstr_str_compare(key, "group") == 0)
            return 1;
#define TABLEGATE_KEY(name, field, kind, rule, deflt, meaning)                                     \
    if (octstr_str_compare(key, name) == 0)                                                        \
        return 1;
#define CONNECTION_KEY(group_name, name, kind, rule, deflt, meaning)
#include "tablegate/settings-decl.h"
        return 0;
    }
    // A connection group is the library's: the answer 1 adds a key to its
    // list, 0 leaves the library's answer as it is.
#define TABLEGATE_KEY(name, field, kind, rule, deflt, meaning)
#define CONNECTION_KEY(group_name, name, kind, rule, deflt, meaning)                               \
    if (octstr_str_compare(group, group_name) == 0 && octstr_str_compare(key, name) == 0)          \
        return 1;
#include "tablegate/settings-decl.h"
    return 0;
}

int tablegate_is_single_group(const Octstr *group)
{
    return octstr_str_compare(group, "tablegate") == 0;
}
