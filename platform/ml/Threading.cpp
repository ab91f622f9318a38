#include "platform/ml/Threading.h"

#include "platform/dispatch/WorkerPool.h"
#include "platform/ml/MLModelError.h"

#include <cblas.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <climits>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace tolvek::ml {

namespace {

// Threads of the runtime's own for its parallel loops. A prediction runs a thousand or more
// loops, tens to hundreds of microseconds apart; waking sleeping pool threads through the
// kernel costs about as much as a small loop itself, and several times that on a virtual
// machine, where every sleep and wake-up exits to the host. So each member spins a while on
// its own ticket after a loop before it sleeps (long enough to bridge the serial steps between
// a prediction's loops), and the next loop starts on every core at once. Members are started
// on first use, only as many as a loop has asked for, and only the ones a loop needs are
// woken. A team runs one loop at a time: a caller that finds every team busy (more models
// predicting at once than there are teams) uses the shared worker pool instead.
class Team {
public:
    // A few teams, so that predictions running at once (a recognizer's chunks side by side)
    // each spread their loops over spinning members instead of the shared worker pool.
    static constexpr std::size_t kTeams = 2;
    static std::array<Team*, kTeams>& all() {
        static std::array<Team*, kTeams> teams = [] {
            std::array<Team*, kTeams> made{};
            for (auto& team : made) team = new Team(); // never destroyed: members may still be sleeping at exit
            return made;
        }();
        return teams;
    }

    // Calls body(i) for i in [0, count) on the caller and up to `helpers` members; false when
    // the team is busy. The first exception is rethrown once every member that joined has left.
    bool run(std::size_t count, std::size_t helpers, const std::function<void(std::size_t)>& body) {
        std::unique_lock lock(busy_, std::try_to_lock);
        if (!lock.owns_lock()) return false;
        helpers = std::min(helpers, kMaxMembers);
        while (started_ < helpers) {
            try {
                members_[started_]->thread = std::thread([this, index = started_] { member(index); });
            } catch (const std::system_error&) {
                break; // out of threads: the loop runs on the members there are
            }
            members_[started_]->thread.detach();
            ++started_;
        }
        helpers = std::min(helpers, started_);
        if (helpers == 0) return false;
        body_ = &body;
        count_ = count;
        next_.store(0, std::memory_order_relaxed);
        error_ = nullptr;
        failed_.store(false, std::memory_order_relaxed);
        ++loop_;
        state_.store(loopTag(loop_), std::memory_order_release);
        for (std::size_t m = 0; m < helpers; ++m) {
            members_[m]->ticket.store(loop_, std::memory_order_release);
            members_[m]->ticket.notify_one();
        }
        drain();
        // Close the loop: members that have not joined by now stay out, and only the ones
        // inside are waited for (briefly by spinning, then asleep).
        std::uint64_t state = state_.fetch_or(kClosed, std::memory_order_acq_rel) | kClosed;
        const auto spinUntil = std::chrono::steady_clock::now() + kSpin;
        while ((state & kInside) != 0) {
            if (std::chrono::steady_clock::now() < spinUntil) pause();
            else state_.wait(state, std::memory_order_acquire);
            state = state_.load(std::memory_order_acquire);
        }
        if (error_) std::rethrow_exception(error_);
        return true;
    }

private:
    static constexpr std::size_t kMaxMembers = 255;
    static constexpr auto kSpin = std::chrono::microseconds(200);
    // state_: the loop's tag in the high half, then whether it is closed, then how many
    // members are inside it.
    static constexpr std::uint64_t kClosed = std::uint64_t{1} << 31;
    static constexpr std::uint64_t kInside = kClosed - 1;
    static std::uint64_t loopTag(std::uint64_t loop) { return (loop & 0xFFFFFFFFu) << 32; }

    struct alignas(64) Member {
        std::atomic<std::uint64_t> ticket{0};
        std::thread thread;
    };

    Team() {
        for (auto& m : members_) m = std::make_unique<Member>();
    }

    static void pause() {
#if defined(__x86_64__)
        __builtin_ia32_pause();
#endif
    }

    void drain() {
        for (;;) {
            if (failed_.load(std::memory_order_relaxed)) return;
            const std::size_t i = next_.fetch_add(1, std::memory_order_relaxed);
            if (i >= count_) return;
            try {
                (*body_)(i);
            } catch (...) {
                std::lock_guard lock(errorMutex_);
                if (!error_) error_ = std::current_exception();
                failed_.store(true, std::memory_order_relaxed);
            }
        }
    }

    void member(std::size_t index) {
        Member& self = *members_[index];
        std::uint64_t seen = 0;
        for (;;) {
            const auto spinUntil = std::chrono::steady_clock::now() + kSpin;
            std::uint64_t ticket = self.ticket.load(std::memory_order_acquire);
            while (ticket == seen) {
                if (std::chrono::steady_clock::now() < spinUntil) pause();
                else self.ticket.wait(seen, std::memory_order_acquire);
                ticket = self.ticket.load(std::memory_order_acquire);
            }
            seen = ticket;
            // Join the loop unless its caller has closed it (or moved on to a later one).
            std::uint64_t state = state_.load(std::memory_order_acquire);
            bool joined = false;
            while (!joined && (state & ~kInside & ~kClosed) == loopTag(ticket) && (state & kClosed) == 0)
                joined = state_.compare_exchange_weak(state, state + 1, std::memory_order_acq_rel, std::memory_order_acquire);
            if (!joined) continue;
            drain();
            state = state_.fetch_sub(1, std::memory_order_acq_rel) - 1;
            if ((state & kClosed) != 0 && (state & kInside) == 0) state_.notify_one();
        }
    }

    std::mutex busy_;
    std::array<std::unique_ptr<Member>, kMaxMembers> members_;
    std::size_t started_ = 0;
    std::uint64_t loop_ = 0;
    // The current loop, written by its caller before the members' tickets are released.
    const std::function<void(std::size_t)>* body_ = nullptr;
    std::size_t count_ = 0;
    std::atomic<std::size_t> next_{0};
    std::atomic<std::uint64_t> state_{0};
    std::atomic<bool> failed_{false};
    std::mutex errorMutex_;
    std::exception_ptr error_;
};

std::atomic<int> configuredThreads{0};
// How many predictions this thread's loops share the threads with (ThreadShare).
thread_local int shareWays = 1;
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

ThreadShare::ThreadShare(int ways) : saved_(shareWays) { shareWays = std::max(1, ways); }

ThreadShare::~ThreadShare() { shareWays = saved_; }

void parallelRange(std::int64_t count, std::int64_t grain, const std::function<void(std::int64_t, std::int64_t)>& body) {
    if (count <= 0) return;
    grain = std::max<std::int64_t>(grain, 1);
    const std::int64_t threads = std::max(1, threadCount() / shareWays);
    const std::int64_t width = insideParallelWork ? 1 : std::min<std::int64_t>(threads, (count + grain - 1) / grain);
    if (width <= 1) {
        body(0, count);
        return;
    }
    const std::int64_t chunks = width * 4 < count ? width * 4 : width;
    const std::int64_t step = (count + chunks - 1) / chunks;
    const std::function<void(std::size_t)> chunkBody = [&](std::size_t chunk) {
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
    };
    for (Team* team : Team::all())
        if (team->run(static_cast<std::size_t>(chunks), static_cast<std::size_t>(width - 1), chunkBody)) return;
    dispatch::WorkerPool::shared().parallelFor(static_cast<std::size_t>(chunks), static_cast<std::size_t>(width), chunkBody);
}

void sgemm(bool transA, bool transB, std::int64_t m, std::int64_t n, std::int64_t k, float alpha, const float* a, std::int64_t lda,
           const float* b, std::int64_t ldb, float beta, float* c, std::int64_t ldc) {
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
    // thread packs only its share of the bigger operand. The library's result for an element
    // depends on the width of the block it falls in, so the blocks follow the thread count
    // alone, never a ThreadShare.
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
