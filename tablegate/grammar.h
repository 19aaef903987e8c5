// The configuration hooks of the bridge (cfg_add_hooks): the `tablegate`
// group and its keys. Thread-safe (read-only data).
#ifndef TABLEGATE_GRAMMAR_H
#define TABLEGATE_GRAMMAR_H

struct Octstr;

// True (1) exactly for the keys the `tablegate` group allows; 0 for every
// other group.
int tablegate_is_allowed_in_group(const Octstr *group, const Octstr *key);
// True (1) exactly for the group name `tablegate`.
int tablegate_is_single_group(const Octstr *group);

#endif
