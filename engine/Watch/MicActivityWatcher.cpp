#include "engine/Watch/MicActivityWatcher.h"

#include "platform/dispatch/SerialQueue.h"

namespace tolvek::engine {

namespace {

// Runs `task` on the executor and waits for it. A test executor has no thread of its
// own: its caller is the thread that would run the task.
void runAndWait(dispatch::Executor& executor, const dispatch::Task& task) {
    if (auto* queue = dynamic_cast<dispatch::SerialQueue*>(&executor)) {
        queue->sync(task);
    } else {
        task();
    }
}

} // namespace

std::shared_ptr<MicActivityWatcher> MicActivityWatcher::create(std::shared_ptr<MicActivitySource> source, dispatch::Executor& queue,
                                                               double debounce, double pollInterval, Emit emit) {
    return std::shared_ptr<MicActivityWatcher>(
        new MicActivityWatcher(std::move(source), queue, debounce, pollInterval, std::move(emit)));
}

MicActivityWatcher::MicActivityWatcher(std::shared_ptr<MicActivitySource> source, dispatch::Executor& queue, double debounce,
                                       double pollInterval, Emit emit)
    : source_(std::move(source)), queue_(queue), debounce_(debounce), pollInterval_(pollInterval), emit_(std::move(emit)),
      pending_(queue), pollTimer_(queue) {}

void MicActivityWatcher::start() {
    std::exception_ptr failure;
    std::weak_ptr<MicActivityWatcher> weak = weak_from_this();
    runAndWait(queue_, [&] {
        try {
            source_->start([weak] {
                if (auto self = weak.lock()) self->scheduleScan();
            });
        } catch (...) {
            failure = std::current_exception();
        }
    });
    if (failure) std::rethrow_exception(failure);
    queue_.async([weak] {
        if (auto self = weak.lock()) self->scan();
    });
    startPolling();
}

void MicActivityWatcher::scheduleScan() {
    queue_.async([weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self || self->stopped_) return;
        // Re-arming drops the scan planned by an earlier notification of the burst.
        self->pending_.scheduleOnce(self->debounce_, [weak] {
            if (auto self = weak.lock()) self->scan();
        });
    });
}

void MicActivityWatcher::startPolling() {
    queue_.async([weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self || self->stopped_) return;
        self->pollTimer_.scheduleRepeating(self->pollInterval_, self->pollInterval_, [weak] {
            if (auto self = weak.lock()) self->scan();
        });
    });
}

void MicActivityWatcher::scan() {
    if (stopped_) return;
    std::vector<MicHolder> snapshot;
    try {
        snapshot = source_->snapshot();
    } catch (...) {
        // A list that cannot be read says nothing about who stopped: keep what we know.
        return;
    }
    MicHolderSet current = MicActivity::reportable(snapshot);
    MicActivity::Diff diff = MicActivity::diffActive(active_, current);
    active_ = std::move(current);
    if (!diff.activated.empty() || !diff.deactivated.empty()) emit_(diff.activated, diff.deactivated);
}

void MicActivityWatcher::stop() {
    runAndWait(queue_, [this] {
        if (stopped_) return;
        stopped_ = true;
        pending_.cancel();
        pollTimer_.cancel();
        source_->stop();
    });
}

} // namespace tolvek::engine
