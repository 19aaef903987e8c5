// The counter fields of one record of tablegate/status.h, expanded from
// tablegate/metrics-decl.h: a std::atomic<long> for each plain series, an
// array of them for each labelled one. The includer defines
// METRIC_IN_feeder(decl) and METRIC_IN_bridge(decl) so that the
// declarations of the record it fills are kept and the others dropped.
//
// Deliberately without an include guard: it is included once per record.
#define METRIC(record, field, type, name, help) METRIC_IN_##record(std::atomic<long> field{0};)
#define METRIC_BY(record, field, type, name, help, set)                                            \
    METRIC_IN_##record(std::atomic<long> field[metric_set_size<set>] = {};)
#define METRIC_BY2(record, field, type, name, help, set1, set2)                                    \
    METRIC_IN_##record(std::atomic<long> field[metric_set_size<set1>][metric_set_size<set2>] = {};)
#define METRIC_FIELD(record, field) METRIC_IN_##record(std::atomic<long> field{0};)
#include "tablegate/metrics-decl.h"
