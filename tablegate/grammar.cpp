// The bridge's additions to the configuration grammar, expanded from
// tablegate/settings-decl.h: its `tablegate` group, which occurs once, and
// the keys allowed in it, and the keys that only this bridge reads in the
// connection groups of its stores, and the skeleton of those groups in the
// form of the library's skeleton. Read-only data; the reader calls the
// hooks on the main thread while it checks the file.
#include "tablegate/grammar.h"

#include <cstring>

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

Octstr *tablegate_skeleton(void)
{
    struct Key {
        const char *group;
        const char *name;
    };
    static constexpr Key keys[] = {
#define TABLEGATE_KEY(name, field, kind, rule, deflt, meaning) {"tablegate", name},
#define CONNECTION_KEY(group_name, name, kind, rule, deflt, meaning) {group_name, name},
#include "tablegate/settings-decl.h"
    };
    Octstr *text = octstr_create("");
    const char *group = nullptr;
    for (const Key &key : keys) {
        // The keys of one group stand together in the declaration list.
        if (group == nullptr || strcmp(group, key.group) != 0) {
            if (group != nullptr)
                octstr_append_cstr(text, "\n\n");
            group = key.group;
            octstr_format_append(text, "#\n#  %s Group\n#\ngroup = %s\n",
                                 tablegate_is_single_group(octstr_imm(group)) ? "Single" : "Multi",
                                 group);
        }
        octstr_format_append(text, "%s = <please consult user doc>\n", key.name);
    }
    octstr_append_cstr(text, "\n\n");
    return text;
}
