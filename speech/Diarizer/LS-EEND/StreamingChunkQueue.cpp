/*
 * Buffers streamed floats and hands them out as overlapping windows without copying them. Appends
 * add to the end of one vector, while pops only move `head` forward, leaving the context in place
 * for the next window. The returned spans point into that vector, so use them before the next
 * append or reset, either of which may move or overwrite the data.
 */
#include "speech/Diarizer/LS-EEND/StreamingChunkQueue.h"

#include <algorithm>

namespace kelvane {

StreamingChunkQueue::StreamingChunkQueue(std::int64_t chunkLength, std::int64_t leftContextLength, std::int64_t rightContextLength,
                                         std::int64_t stride_)
    : stride(stride_), contextFloats((leftContextLength + rightContextLength) * stride_), chunkFloats(chunkLength * stride_),
      paddedChunkFloats(chunkLength * stride_ + (leftContextLength + rightContextLength) * stride_),
      leftContextFloats(leftContextLength * stride_) {
    // Room for two windows. With chunk 2, left 1, right 1 and stride 3, a window is 12 floats, the
    // capacity at least 24, and the queue starts with 3 zeros.
    buffer.reserve(static_cast<std::size_t>(2 * paddedChunkFloats));
    buffer.assign(static_cast<std::size_t>(leftContextFloats), 0.0f);
}

std::int64_t StreamingChunkQueue::readyChunks() const {
    // A default-constructed queue has a chunk of 0, which must not reach the division.
    if (chunkFloats <= 0) return 0;
    return std::max<std::int64_t>(0, (unreadFloats() - contextFloats) / chunkFloats);
}

void StreamingChunkQueue::makeRoom(std::int64_t count) {
    // Shifts the unread floats to the front only when the append would not fit. `head` must return
    // to 0 together with the erase, or unread data would be skipped.
    if (static_cast<std::int64_t>(buffer.size()) + count > static_cast<std::int64_t>(buffer.capacity()) && head > 0) {
        buffer.erase(buffer.begin(), buffer.begin() + head);
        head = 0;
    }
}

void StreamingChunkQueue::append(std::span<const float> values) {
    makeRoom(static_cast<std::int64_t>(values.size()));
    buffer.insert(buffer.end(), values.begin(), values.end());
}

void StreamingChunkQueue::append(float value, std::int64_t count) {
    if (count <= 0) return;
    makeRoom(count);
    buffer.insert(buffer.end(), static_cast<std::size_t>(count), value);
}

std::span<const float> StreamingChunkQueue::popNextChunk() {
    if (unreadFloats() < paddedChunkFloats) return {};
    std::span<const float> window(buffer.data() + head, static_cast<std::size_t>(paddedChunkFloats));
    // Advances by the chunk, not the window: with 6-float chunks and 12-float windows, the next
    // window starts at the seventh float of this one.
    head += chunkFloats;
    return window;
}

std::span<const float> StreamingChunkQueue::popAllChunks() {
    if (unreadFloats() < paddedChunkFloats) return {};
    // The context is shared, so it is subtracted once. With 20 unread floats, context 6 and chunk
    // 6, k is 2, the span holds 18 floats, and 8 stay unread after the advance of 12.
    const std::int64_t k = (unreadFloats() - contextFloats) / chunkFloats;
    std::span<const float> window(buffer.data() + head, static_cast<std::size_t>(k * chunkFloats + contextFloats));
    head += k * chunkFloats;
    return window;
}

void StreamingChunkQueue::reset() {
    head = 0;
    buffer.clear();
    // Restores the zeros of the left context, so the first window lines up as it does after
    // construction.
    buffer.insert(buffer.end(), static_cast<std::size_t>(leftContextFloats), 0.0f);
}

bool StreamingChunkQueue::operator==(const StreamingChunkQueue& other) const {
    // Equal geometry and equal unread content: where the consumed prefix was dropped does not matter.
    return stride == other.stride && contextFloats == other.contextFloats && chunkFloats == other.chunkFloats &&
           leftContextFloats == other.leftContextFloats && unreadFloats() == other.unreadFloats() &&
           std::equal(buffer.begin() + head, buffer.end(), other.buffer.begin() + other.head);
}

} // namespace kelvane
