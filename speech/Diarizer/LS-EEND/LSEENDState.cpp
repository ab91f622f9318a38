/*
 * Allocates, copies and zeroes the six arrays that carry the model's memory from one step to the
 * next. The metadata constructor derives the shapes, and both forms of `copy` go through
 * `strideAwareCopy`, which takes a block copy when the layouts allow it. Since arrays are handles
 * to shared storage, the in-place operations here are seen by every holder of the same arrays.
 */
#include "speech/Diarizer/LS-EEND/LSEENDState.h"

#include "speech/Diarizer/LS-EEND/LSEENDError.h"

#include <cstring>

namespace kelvane {

using tolvek::ml::MLMultiArray;
using tolvek::ml::MLMultiArrayDataType;

namespace {

// The array is const, yet its elements are written: constness covers the handle, not the storage.
// One `memset` of count × element size fits only a gapless layout; otherwise each element is
// reached through its own offset.
void zero(const MLMultiArray& array) {
    if (array.isContiguous()) {
        std::memset(array.dataPointer(), 0, static_cast<std::size_t>(array.count()) * tolvek::ml::elementSize(array.dataType()));
        return;
    }
    for (std::int64_t i = 0; i < array.count(); ++i) array.setValueAtOffset(array.storageOffset(i), 0.0);
}

MLMultiArray sameShape(const MLMultiArray& array) { return MLMultiArray(array.shape(), array.dataType()); }

} // namespace

void strideAwareCopy(const MLMultiArray& from, const MLMultiArray& to) {
    // Checked before anything is written, because both paths below size their work by `from`
    // alone.
    if (from.shape() != to.shape()) throw LSEENDError::invalidInputSize("State copy between arrays of different shapes");
    if (from.isContiguous() && to.isContiguous() && from.dataType() == to.dataType()) {
        std::memcpy(to.dataPointer(), from.dataPointer(),
                    static_cast<std::size_t>(from.count()) * tolvek::ml::elementSize(from.dataType()));
        return;
    }
    // `i` is a logical index that each array maps to its own storage position, so differing
    // strides still pair the same elements. Differing element types also take this path.
    for (std::int64_t i = 0; i < from.count(); ++i)
        to.setValueAtOffset(to.storageOffset(i), from.valueAtOffset(from.storageOffset(i)));
}

// Takes over the given handles without copying elements or checking shapes. Inside the
// initialisers the names in `std::move` mean the parameters, not the members.
LSEENDState::LSEENDState(MLMultiArray encRetKv, MLMultiArray encRetScale, MLMultiArray encConvCache, MLMultiArray cnnWindow,
                         MLMultiArray decRetKv, MLMultiArray decRetScale)
    : encRetKv(std::move(encRetKv)), encRetScale(std::move(encRetScale)), encConvCache(std::move(encConvCache)),
      cnnWindow(std::move(cnnWindow)), decRetKv(std::move(decRetKv)), decRetScale(std::move(decRetScale)) {}

LSEENDState::LSEENDState(const LSEENDMetadata& m) {
    const auto f32 = MLMultiArrayDataType::float32;
    // Width of one attention head, for example 256 units over 4 heads give 64. It divides by
    // `nHeads`, so the metadata must have a nonzero head count.
    const std::int64_t h = m.headDim();
    // Owned arrays are zero-filled, contiguous and 64-byte aligned; a failed allocation
    // throws and releases those already made with this half-built state.
    encRetKv = MLMultiArray({m.encNLayers, 1, m.nHeads, h, h}, f32);
    encRetScale = MLMultiArray({m.encNLayers, 1}, f32);
    encConvCache = MLMultiArray({m.encNLayers, 1, m.convKernelSize, m.nUnits}, f32);
    cnnWindow = MLMultiArray({1, m.nUnits, 2 * m.convDelay}, f32);
    decRetKv = MLMultiArray({m.decNLayers, m.maxNspks, m.nHeads, h, h}, f32);
    decRetScale = MLMultiArray({m.decNLayers, 1}, f32);
}

LSEENDState LSEENDState::copy() const {
    LSEENDState out(sameShape(encRetKv), sameShape(encRetScale), sameShape(encConvCache), sameShape(cnnWindow), sameShape(decRetKv),
                    sameShape(decRetScale));
    copy(out);
    return out;
}

// Arrays are written one after another, so a shape mismatch throws after the earlier ones have
// already been overwritten.
void LSEENDState::copy(LSEENDState& other) const {
    strideAwareCopy(encRetKv, other.encRetKv);
    strideAwareCopy(encRetScale, other.encRetScale);
    strideAwareCopy(encConvCache, other.encConvCache);
    strideAwareCopy(cnnWindow, other.cnnWindow);
    strideAwareCopy(decRetKv, other.decRetKv);
    strideAwareCopy(decRetScale, other.decRetScale);
}

// Zeroes in place, so the arrays keep their storage and handles held elsewhere stay connected to
// this state.
void LSEENDState::reset() {
    for (const MLMultiArray* a : {&encRetKv, &encRetScale, &encConvCache, &cnnWindow, &decRetKv, &decRetScale}) zero(*a);
}

} // namespace kelvane
