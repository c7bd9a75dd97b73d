/*
 * Splits work between the calling thread and pthreads, recording which threads started so that the
 * last loop joins those and runs the remaining items itself.
 */
#include "platform/threads.h"

#include <algorithm>
#include <pthread.h>

void run_at_once(void* (*work)(void*), void* items, size_t item_size, int count)
{
    constexpr int kMostThreads = 8;
    pthread_t threads[kMostThreads];
    bool started[kMostThreads] = {};
    unsigned char* first = static_cast<unsigned char*>(items);
    count = std::min(count, kMostThreads);
    for (int i = 1; i < count; i++)
        started[i] = pthread_create(&threads[i], nullptr, work, first + i * item_size) == 0;
    // The first item runs even when count is 0, so items must hold at least one.
    work(first);
    for (int i = 1; i < count; i++) {
        if (started[i])
            pthread_join(threads[i], nullptr);
        else
            work(first + i * item_size);
    }
}
