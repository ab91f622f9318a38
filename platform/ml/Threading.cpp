#include "platform/ml/Threading.h"

#include "platform/dispatch/WorkerPool.h"
#include "platform/ml/MLModelError.h"

#include <cblas.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <thread>

namespace tolvek::ml {

namespace {
std::atomic<int> configuredThreads{0};
// Work already split over the pool runs its products on the calling thread.
thread_local bool insideParallelWork = false;

// Asked once: the query reads a system file, and it sits on every operation's path.
int hardwareThreads() {
    static const int count = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    return count;
}

// OpenBLAS runs every product on the calling thread; the runtime spreads the work itself,
// which keeps skinny products (few rows, many columns) and batches of small ones fast.
void singleThreadedBlas() {
    static const bool done = [] {
        openblas_set_num_threads(1);
        return true;
    }();
    (void)done;
}

void blas(bool transA, bool transB, std::int64_t m, std::int64_t n, std::int64_t k, float alpha, const float* a, std::int64_t lda,
          const float* b, std::int64_t ldb, float beta, float* c, std::int64_t ldc) {
    cblas_sgemm(CblasRowMajor, transA ? CblasTrans : CblasNoTrans, transB ? CblasTrans : CblasNoTrans, static_cast<int>(m),
                static_cast<int>(n), static_cast<int>(k), alpha, a, static_cast<int>(lda), b, static_cast<int>(ldb), beta, c,
                static_cast<int>(ldc));
}
} // namespace

void setThreadCount(int threads) { configuredThreads.store(std::max(0, threads)); }

int threadCount() {
    const int configured = configuredThreads.load();
    return configured > 0 ? std::min(configured, hardwareThreads()) : hardwareThreads();
}

void parallelRange(std::int64_t count, std::int64_t grain, const std::function<void(std::int64_t, std::int64_t)>& body) {
    if (count <= 0) return;
    grain = std::max<std::int64_t>(grain, 1);
    const std::int64_t width = insideParallelWork ? 1 : std::min<std::int64_t>(threadCount(), (count + grain - 1) / grain);
    if (width <= 1) {
        body(0, count);
        return;
    }
    const std::int64_t chunks = width * 4 < count ? width * 4 : width;
    const std::int64_t step = (count + chunks - 1) / chunks;
    dispatch::WorkerPool::shared().parallelFor(static_cast<std::size_t>(chunks), static_cast<std::size_t>(width),
                                               [&](std::size_t chunk) {
                                                   const bool outer = insideParallelWork;
                                                   insideParallelWork = true;
                                                   const std::int64_t begin = static_cast<std::int64_t>(chunk) * step;
                                                   const std::int64_t end = std::min(count, begin + step);
                                                   try {
                                                       if (begin < end) body(begin, end);
                                                   } catch (...) {
                                                       insideParallelWork = outer;
                                                       throw;
                                                   }
                                                   insideParallelWork = outer;
                                               });
}

void sgemm(bool transA, bool transB, std::int64_t m, std::int64_t n, std::int64_t k, float alpha, const float* a,
           std::int64_t lda, const float* b, std::int64_t ldb, float beta, float* c, std::int64_t ldc) {
    if (m == 0 || n == 0) return;
    for (auto v : {m, n, k, lda, ldb, ldc})
        if (v > INT_MAX) throw MLModelError(MLModelError::Code::predictionFailed, "matrix too large for one product");
    singleThreadedBlas();
    if (k == 0) {
        for (std::int64_t r = 0; r < m; ++r)
            for (std::int64_t col = 0; col < n; ++col) c[r * ldc + col] = beta == 0.0f ? 0.0f : beta * c[r * ldc + col];
        return;
    }
    const int threads = insideParallelWork ? 1 : threadCount();
    const double work = static_cast<double>(m) * static_cast<double>(n) * static_cast<double>(k);
    if (threads <= 1 || work < 2.0e6) {
        blas(transA, transB, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
        return;
    }
    // Split the larger side into one block per thread (columns in multiples of 16), so each
    // thread packs only its share of the bigger operand.
    const bool byColumns = n >= m;
    const std::int64_t extent = byColumns ? n : m;
    const std::int64_t align = byColumns ? 16 : 4;
    std::int64_t block = (extent + threads - 1) / threads;
    block = (block + align - 1) / align * align;
    const std::int64_t blocks = (extent + block - 1) / block;
    parallelRange(blocks, 1, [&](std::int64_t lo, std::int64_t hi) {
        for (std::int64_t i = lo; i < hi; ++i) {
            const std::int64_t start = i * block, size = std::min(block, extent - start);
            if (byColumns)
                blas(transA, transB, m, size, k, alpha, a, lda, transB ? b + start * ldb : b + start, ldb, beta, c + start, ldc);
            else
                blas(transA, transB, size, n, k, alpha, transA ? a + start : a + start * lda, lda, b, ldb, beta, c + start * ldc, ldc);
        }
    });
}

} // namespace tolvek::ml
