// A writer against a sink that refuses a piece: for the writers' tests of
// each format.
#ifndef TAILSUM_REFUSING_SINK_H
#define TAILSUM_REFUSING_SINK_H

#include "formats/byte_sink.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <vector>

// A sink that takes a given number of pieces, then refuses.
struct RefusingSink {
    std::vector<unsigned char> taken;
    int pieces_left;
};

inline bool take_until_refused(void* context, const unsigned char* data, size_t size)
{
    auto* sink = static_cast<RefusingSink*>(context);
    if (sink->pieces_left == 0)
        return false;
    sink->pieces_left--;
    sink->taken.insert(sink->taken.end(), data, data + size);
    return true;
}

// The writer, whichever of the `pieces` of its whole output its sink
// refuses, stops there and says so: what the sink took is the start of the
// whole output, and nothing comes after the refusal; a sink that takes them
// all gets the whole output.
inline void expect_stops_at_each_refused_piece(const std::function<bool(const ByteSink*)>& write, int pieces)
{
    std::vector<unsigned char> whole;
    ByteSink all = vector_sink(&whole);
    ASSERT_TRUE(write(&all));
    for (int allowed = 0; allowed < pieces; allowed++) {
        RefusingSink refusing = {{}, allowed};
        ByteSink sink = {take_until_refused, &refusing};
        EXPECT_FALSE(write(&sink)) << "after " << allowed;
        EXPECT_LT(refusing.taken.size(), whole.size()) << "after " << allowed;
        EXPECT_TRUE(std::equal(refusing.taken.begin(), refusing.taken.end(), whole.begin())) << "after " << allowed;
    }
    RefusingSink enough = {{}, pieces};
    ByteSink sink = {take_until_refused, &enough};
    EXPECT_TRUE(write(&sink));
    EXPECT_EQ(enough.taken, whole);
}

#endif
