#pragma once

#include <cstdint>
#include <functional>

namespace tolvek::ml {

// How many threads one prediction may use (matrix products and the element-wise loops).
// Process-wide; 0 means every core. The default is every core.
void setThreadCount(int threads);
int threadCount();

// While it lives, the loops started on this thread use a 1/ways share of threadCount() (at
// least one thread): for predictions that run side by side, which would otherwise each spread
// over every core and together keep more threads busy than there are cores. How products are
// cut into parts still follows threadCount() alone, so results do not depend on the share.
class ThreadShare {
public:
    explicit ThreadShare(int ways);
    ~ThreadShare();
    ThreadShare(const ThreadShare&) = delete;
    ThreadShare& operator=(const ThreadShare&) = delete;

private:
    int saved_;
};

// Runs body(begin, end) over [0, count) in chunks of at least `grain` items, spread over
// the shared worker pool when the work is large enough to pay for it.
void parallelRange(std::int64_t count, std::int64_t grain, const std::function<void(std::int64_t, std::int64_t)>& body);

// C = alpha * op(A) * op(B) + beta * C, row-major (OpenBLAS sgemm with the runtime's thread count).
void sgemm(bool transA, bool transB, std::int64_t m, std::int64_t n, std::int64_t k, float alpha, const float* a, std::int64_t lda,
           const float* b, std::int64_t ldb, float beta, float* c, std::int64_t ldc);

} // namespace tolvek::ml
