// The program status of the bridge (see run_state.h). Threads touching
// this file: every bridge thread, and the signal handler through
// tablegate_is_running.
#include "tablegate/run_state.h"

std::atomic<int> tablegate_status{TG_STARTING};

bool tablegate_is_running(void) { return tablegate_status.load() == TG_RUNNING; }

void tablegate_start_running(void)
{
    int starting = TG_STARTING;
    tablegate_status.compare_exchange_strong(starting, TG_RUNNING);
}

void tablegate_shut_down(void) { tablegate_status.store(TG_SHUTTING_DOWN); }
