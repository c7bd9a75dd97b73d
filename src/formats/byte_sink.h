// Where a format's writer puts the bytes it makes, piece by piece, so that
// an output is never built whole in memory: a file being written, a CRC, a
// buffer in a test. The writers stay pure functions of their input; the
// sink decides what a piece becomes.
#ifndef TAILSUM_BYTE_SINK_H
#define TAILSUM_BYTE_SINK_H

#include <cstddef>
#include <vector>

// take is called with each piece in order; it returns false when it could
// not take the piece, and the writer then stops and returns false.
struct ByteSink {
    bool (*take)(void* context, const unsigned char* data, size_t size);
    void* context;
};

// Hands size bytes to sink; false when the sink refused them.
inline bool sink_put(const ByteSink* sink, const void* data, size_t size)
{
    return size == 0 || sink->take(sink->context, static_cast<const unsigned char*>(data), size);
}

// A sink that appends every piece to a vector, for tests and small outputs.
inline bool append_to_vector(void* context, const unsigned char* data, size_t size)
{
    auto* out = static_cast<std::vector<unsigned char>*>(context);
    out->insert(out->end(), data, data + size);
    return true;
}

inline ByteSink vector_sink(std::vector<unsigned char>* out) { return ByteSink{append_to_vector, out}; }

#endif
