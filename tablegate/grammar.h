// The configuration hooks of the bridge (cfg_add_hooks): the `tablegate`
// group and its keys, and the bridge's own keys of the connection groups,
// as tablegate/settings-decl.h declares them, and their skeleton. Thread-safe (read-only data).
#ifndef TABLEGATE_GRAMMAR_H
#define TABLEGATE_GRAMMAR_H

struct Octstr;

// For `tablegate`: true (1) exactly for the keys the group allows. For
// another group: 1 for a key that the bridge declares for it, else 0 (the
// combined answer is then the library's).
int tablegate_is_allowed_in_group(const Octstr *group, const Octstr *key);
// True (1) exactly for the group name `tablegate`.
int tablegate_is_single_group(const Octstr *group);

// The skeleton of the bridge's keys, in the form of the library's skeleton
// (cfg_dump_all): the `tablegate` group with all its keys, then one block
// per connection group with the keys that the bridge adds to it (new, the
// caller's).
Octstr *tablegate_skeleton(void);

#endif
