// The digest taken on its own thread: every byte handed over counts, in
// order, whatever the two threads' timing; an abandoned digest ends.
#include "core/digestedbuffers.h"
#include "core/sha256.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

namespace {

TEST(DigestedBuffers, TheDigestIsThatOfTheWholeStreamInOrder)
{
    std::mt19937 random(7);
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        kv::DigestedBuffers buffers(4096, 1 + round % 4);
        kv::Sha256 expected;
        // Odd rounds pass the bytes digested at once and go on on the thread.
        for (int chunk = 0; chunk < (round % 2 ? 300 : 10); ++chunk) {
            char* buffer = buffers.next();
            const std::size_t size = random() % (buffers.bufferSize() + 1);
            for (std::size_t i = 0; i < size; ++i) buffer[i] = static_cast<char>(random());
            expected.update(buffer, size);
            buffers.digest(buffer, size);
        }
        // At once: finish waits for the thread to be done with every buffer.
        EXPECT_EQ(buffers.finish(), expected.hex());
    }
}

TEST(DigestedBuffers, AnEmptyStreamHasTheEmptyDigest)
{
    kv::DigestedBuffers buffers(16);
    buffers.digest(buffers.next(), 0);
    EXPECT_EQ(buffers.finish(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(DigestedBuffers, AnAbandonedDigestEndsWithBuffersStillOut)
{
    for (int round = 0; round < 50; ++round) {
        // Larger than what is digested at once: the thread has it.
        kv::DigestedBuffers buffers(2 * kv::DigestedBuffers::InlineBytes, 2);
        char* first = buffers.next();
        std::memset(first, 'x', buffers.bufferSize());
        buffers.digest(first, buffers.bufferSize());
        buffers.next();  // taken and never handed back, as when a transfer fails
    }
}

}  // namespace
