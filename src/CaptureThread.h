// The audio library's capture thread, as the recorder sees it: the callback
// notes it on its first block; main then asks whether it got the real-time
// scheduling that RECORD_REALTIME_PRIORITY asked the library for (the
// library falls back to normal scheduling without telling the caller, when
// the process may not use real-time priorities).
#ifndef CAPTURE_THREAD_H
#define CAPTURE_THREAD_H

#include <pthread.h>

#include <atomic>
#include <string>

class CaptureThread {
public:
    // On the callback thread: cheap enough for every block (no system call).
    void Note()
    {
        if (!m_Known.load(std::memory_order_relaxed)) {
            m_Thread = pthread_self();
            m_Known.store(true, std::memory_order_release);
        }
    }

    // Main thread, while the stream runs: once the thread is known, "" if it
    // runs under real-time scheduling, otherwise the journal's line; asks
    // only once (later calls return "").
    std::string RealtimeRefusal();

private:
    pthread_t m_Thread{};
    std::atomic<bool> m_Known{false};
    bool m_Asked = false;
};

#endif
