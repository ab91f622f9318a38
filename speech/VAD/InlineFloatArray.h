#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <span>
#include <vector>

namespace kelvane {

// An array of floats of any length that keeps up to `Capacity` values inside itself, so
// copying the recurrent state of a detector from chunk to chunk allocates nothing. Longer
// arrays (which callers may hand in; the detector reads only the first `Capacity`) spill
// to the heap.
template <std::size_t Capacity>
class InlineFloatArray {
public:
    InlineFloatArray() = default;
    // Copies move only the values in use.
    InlineFloatArray(const InlineFloatArray& other) { assign(other.span()); }
    InlineFloatArray& operator=(const InlineFloatArray& other) {
        if (this != &other) assign(other.span());
        return *this;
    }
    InlineFloatArray(std::span<const float> values) { assign(values); }
    InlineFloatArray(const std::vector<float>& values) { assign(values); }
    InlineFloatArray(std::initializer_list<float> values) { assign(std::span<const float>(values.begin(), values.size())); }
    InlineFloatArray(std::size_t count, float value) {
        resize(count);
        std::fill(begin(), end(), value);
    }

    // Replaces the contents by `values`.
    void assign(std::span<const float> values) {
        if (values.size() > Capacity) {
            std::vector<float> copy(values.begin(), values.end()); // `values` may be our own storage
            spill_ = std::move(copy);
        } else {
            if (!values.empty()) std::memmove(inline_.data(), values.data(), values.size() * sizeof(float));
            spill_ = {};
        }
        size_ = values.size();
    }
    // Sets the length; new values are unspecified until written.
    void resize(std::size_t count) {
        if (count > Capacity) {
            spill_.resize(count);
        } else {
            spill_ = {};
        }
        size_ = count;
    }

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    float* data() { return size_ > Capacity ? spill_.data() : inline_.data(); }
    const float* data() const { return size_ > Capacity ? spill_.data() : inline_.data(); }
    float* begin() { return data(); }
    float* end() { return data() + size_; }
    const float* begin() const { return data(); }
    const float* end() const { return data() + size_; }
    float& operator[](std::size_t i) { return data()[i]; }
    float operator[](std::size_t i) const { return data()[i]; }

    std::span<const float> span() const { return {data(), size_}; }
    std::vector<float> vector() const { return {begin(), end()}; }

    friend bool operator==(const InlineFloatArray& a, const InlineFloatArray& b) {
        return std::equal(a.begin(), a.end(), b.begin(), b.end());
    }
    friend bool operator==(const InlineFloatArray& a, const std::vector<float>& b) {
        return std::equal(a.begin(), a.end(), b.begin(), b.end());
    }

private:
    std::array<float, Capacity> inline_; // only [0, size_) is ever read
    std::vector<float> spill_;
    std::size_t size_ = 0;
};

} // namespace kelvane
