#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace kelvane {

// A sliding buffer of frames (`stride` floats each) cut into overlapping windows: each
// window is one chunk plus left and right context, and the read position advances by one
// chunk. The buffer starts with the left context as zeros. Consumed floats are dropped only
// when an append would outgrow the storage, so steady streaming does not shift on every call.
struct StreamingChunkQueue {
    std::int64_t stride = 1;            // floats per frame
    std::int64_t contextFloats = 0;     // left + right context
    std::int64_t chunkFloats = 0;       // advance per chunk
    std::int64_t paddedChunkFloats = 0; // chunk + context: one window
    std::int64_t leftContextFloats = 0;
    std::int64_t head = 0; // first unread float
    std::vector<float> buffer;

    StreamingChunkQueue() = default;
    // Lengths in frames.
    StreamingChunkQueue(std::int64_t chunkLength, std::int64_t leftContextLength, std::int64_t rightContextLength,
                        std::int64_t stride);

    std::int64_t unreadFloats() const { return static_cast<std::int64_t>(buffer.size()) - head; }
    bool hasChunk() const { return unreadFloats() >= paddedChunkFloats; }
    std::int64_t readyChunks() const;
    bool isEmpty() const { return buffer.empty(); }

    void append(std::span<const float> values);
    void append(float value, std::int64_t count);
    // The next window, or an empty span; advances by one chunk.
    std::span<const float> popNextChunk();
    // Every whole chunk at once with its context, or an empty span; advances past them.
    std::span<const float> popAllChunks();
    void reset();

    bool operator==(const StreamingChunkQueue& other) const;

private:
    void makeRoom(std::int64_t count);
};

} // namespace kelvane
