/*
 * Asks the system, at most once, which scheduling policy the noted capture thread runs under.
 */
#include "CaptureThread.h"

#include <sched.h>

std::string CaptureThread::RealtimeRefusal()
{
    if (m_Asked || !m_Known.load(std::memory_order_acquire)) {
        return std::string();
    }
    m_Asked = true;
    int policy = SCHED_OTHER;
    sched_param param{};
    // A failed query is reported like a refusal.
    if (pthread_getschedparam(m_Thread, &policy, &param) == 0 && (policy == SCHED_RR || policy == SCHED_FIFO)) {
        return std::string();
    }
    return "real-time scheduling not granted: the capture thread runs at normal priority";
}
