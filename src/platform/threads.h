// Work on several threads at once: the reads of a large file in pieces.
#ifndef TAILSUM_THREADS_H
#define TAILSUM_THREADS_H

#include <cstddef>

// Runs work on each of count items (at most 8), item_size bytes apart from
// items, at once: the first on this thread, each other on a thread of its
// own, or on this thread after the first where one cannot be started.
// Returns when all are done.
void run_at_once(void* (*work)(void*), void* items, size_t item_size, int count);

#endif
