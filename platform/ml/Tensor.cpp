#include "platform/ml/Tensor.h"

#include "platform/ml/LargePages.h"
#include "platform/ml/MLModelError.h"
#include "platform/ml/TensorLimit.h"

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <list>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace tolvek::ml::rt {

const char* dtypeName(DType type) {
    switch (type) {
    case DType::f32: return "float";
    case DType::i32: return "int32";
    case DType::boolean: return "bool";
    case DType::packed: return "packed";
    }
    return "?";
}

std::int64_t elementCount(const std::vector<std::int64_t>& shape) {
    std::int64_t count = 1;
    for (auto d : shape) {
        if (d < 0) throw MLModelError(MLModelError::Code::predictionFailed, "negative dimension in shape " + shapeText(shape));
        if (d != 0 && count > kMaxElements / d)
            throw MLModelError(MLModelError::Code::predictionFailed, "tensor of shape " + shapeText(shape) + " is too large");
        count *= d;
    }
    return count;
}

namespace {

// Freed tensor storage is kept for the next tensor of the same size: a prediction allocates
// the same sizes in the same order every time, and reusing them spares the kernel from
// mapping and zeroing fresh pages for every operation (a page fault costs microseconds, and
// a large activation has thousands of pages). When the idle storage outgrows its budget the
// blocks idle longest go first, so the pool follows the sizes the current model uses rather
// than keeping whatever was freed first (the weights a model replaced at load, for one).
class StoragePool {
public:
    void* take(std::size_t bytes) {
        {
            std::lock_guard lock(mutex_);
            auto it = bySize_.find(bytes);
            if (it != bySize_.end() && !it->second.empty()) {
                const auto entry = it->second.back();
                it->second.pop_back();
                void* p = entry->memory;
                idle_.erase(entry);
                idleBytes_ -= bytes;
                return p;
            }
        }
        return obtain(bytes);
    }

    void give(void* p, std::size_t bytes) {
        std::vector<Idle> evicted;
        {
            std::lock_guard lock(mutex_);
            if (bytes > kMaxIdleBytes) {
                evicted.push_back({p, bytes});
            } else {
                idle_.push_back({p, bytes});
                bySize_[bytes].push_back(std::prev(idle_.end()));
                idleBytes_ += bytes;
                while (idleBytes_ > kMaxIdleBytes) {
                    const Idle oldest = idle_.front();
                    auto& sameSize = bySize_[oldest.bytes];
                    // The oldest block of a size sits first in its list.
                    sameSize.erase(sameSize.begin());
                    idle_.pop_front();
                    idleBytes_ -= oldest.bytes;
                    evicted.push_back(oldest);
                }
            }
        }
        for (const Idle& q : evicted) release(q.memory, q.bytes);
    }

private:
    struct Idle {
        void* memory;
        std::size_t bytes;
    };
    // Large blocks are mappings of their own on huge pages: the first touch of a fresh
    // activation's pages is then a fraction of the work done on it (see LargePages.h).
    static void* obtain(std::size_t bytes) { return bytes >= kLargeBlock ? mapLargeBlock(bytes) : std::aligned_alloc(64, bytes); }
    static void release(void* memory, std::size_t bytes) {
        if (bytes >= kLargeBlock) releaseLargeBlock(memory, bytes);
        else std::free(memory);
    }
    static constexpr std::size_t kMaxIdleBytes = std::size_t{192} << 20;
    std::mutex mutex_;
    std::list<Idle> idle_;                                                           // oldest first
    std::unordered_map<std::size_t, std::vector<std::list<Idle>::iterator>> bySize_; // oldest first per size
    std::size_t idleBytes_ = 0;
};

StoragePool& pool() {
    static StoragePool* instance = new StoragePool(); // outlives every tensor
    return *instance;
}

std::shared_ptr<void> allocate(std::size_t bytes) {
    const std::size_t rounded = std::max<std::size_t>(64, (bytes + 63) / 64 * 64);
    void* memory = pool().take(rounded);
    if (!memory)
        throw MLModelError(MLModelError::Code::predictionFailed, "out of memory for a tensor of " + std::to_string(bytes) + " bytes");
    return std::shared_ptr<void>(memory, [rounded](void* p) { pool().give(p, rounded); });
}

} // namespace

Tensor Tensor::empty(DType type, std::vector<std::int64_t> shape) {
    Tensor t;
    t.dtype_ = type;
    t.count_ = elementCount(shape);
    checkTensorSize(shape, 4);
    t.shape_ = std::move(shape);
    t.bytes_ = static_cast<std::size_t>(t.count_) * 4;
    t.storage_ = allocate(t.bytes_);
    return t;
}

Tensor Tensor::zeros(DType type, std::vector<std::int64_t> shape) {
    Tensor t = empty(type, std::move(shape));
    std::memset(t.storage_.get(), 0, t.bytes_);
    return t;
}

Tensor Tensor::scalarF(float value) {
    Tensor t = empty(DType::f32, {});
    t.f()[0] = value;
    return t;
}

Tensor Tensor::scalarI(std::int32_t value) {
    Tensor t = empty(DType::i32, {});
    t.i()[0] = value;
    return t;
}

Tensor Tensor::bytes(std::size_t count) {
    Tensor t;
    t.dtype_ = DType::packed;
    t.shape_ = {static_cast<std::int64_t>(count)};
    t.count_ = static_cast<std::int64_t>(count);
    checkTensorSize(t.shape_, 1);
    t.bytes_ = count;
    t.storage_ = allocate(count);
    return t;
}

Tensor Tensor::view(DType type, std::vector<std::int64_t> shape, std::shared_ptr<const void> owner, const void* data) {
    Tensor t;
    t.dtype_ = type;
    t.count_ = elementCount(shape);
    t.shape_ = std::move(shape);
    t.bytes_ = static_cast<std::size_t>(t.count_) * (type == DType::packed ? 1 : 4);
    t.storage_ = std::shared_ptr<void>(std::const_pointer_cast<void>(std::move(owner)), const_cast<void*>(data));
    t.borrowed_ = true;
    return t;
}

Tensor Tensor::reshaped(std::vector<std::int64_t> shape) const {
    Tensor t = *this;
    if (elementCount(shape) != count_)
        throw MLModelError(MLModelError::Code::predictionFailed, "cannot reshape " + shapeText(shape_) + " to " + shapeText(shape));
    t.shape_ = std::move(shape);
    return t;
}

Tensor Tensor::retagged(DType type) const {
    Tensor t = *this;
    t.dtype_ = type;
    return t;
}

double Tensor::number(std::int64_t index) const {
    return dtype_ == DType::f32 ? static_cast<double>(f()[index]) : static_cast<double>(i()[index]);
}

} // namespace tolvek::ml::rt
