#pragma once

#include "platform/dispatch/Executor.h"
#include "platform/dispatch/WorkerPool.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace kelvane {

// Why text was committed.
struct CommitReason {
    enum class Kind { punctuation, debounceTimeout, manualCommit, endOfUtterance };
    Kind kind = Kind::manualCommit;
    std::string mark; // the sentence mark (UTF-8) of a punctuation commit, else empty

    static CommitReason punctuation(std::string mark) { return {Kind::punctuation, std::move(mark)}; }
    static CommitReason debounceTimeout() { return {Kind::debounceTimeout, {}}; }
    static CommitReason manualCommit() { return {Kind::manualCommit, {}}; }
    static CommitReason endOfUtterance() { return {Kind::endOfUtterance, {}}; }
    friend bool operator==(const CommitReason&, const CommitReason&) = default;
};

struct CommitLayerUpdate {
    std::string committedText;                    // all committed text so far
    std::string ghostText;                        // the uncommitted tail
    std::string totalText;                        // what a display shows: committed text followed by the ghost text
    std::optional<CommitReason> lastCommitReason; // none for a partial without a mark and for a reset
    std::chrono::system_clock::time_point timestamp;
};

// Turns a streaming recognizer's unstable partial text into committed text, which never
// changes again, and ghost text, the changing tail. Text is committed up to the last
// sentence mark of a partial, after a quiet time without partials (debounce), at an end of
// utterance, or on request; every change is returned and passed to the update callback.
//
// Operations run one at a time. The callback is called while the operation (or the
// debounce commit) holds the layer: it must not call the layer. The debounce timer runs on
// the given executor, holds the layer weakly and commits only when no call came since it
// was started (a generation counter); the executor must outlive the layer.
class PunctuationCommitLayer : public std::enable_shared_from_this<PunctuationCommitLayer> {
    struct Passkey {};

public:
    using UpdateCallback = std::function<void(const CommitLayerUpdate&)>;

    // `marks`: characters (UTF-8, one each) that end a committable piece. Throws
    // std::invalid_argument for a debounce time that is negative, not finite, or beyond
    // 64-bit nanoseconds.
    static std::shared_ptr<PunctuationCommitLayer> create(double debounceTimeout, std::set<std::string> marks, bool commitOnTimeout,
                                                          tolvek::dispatch::Executor& executor);
    PunctuationCommitLayer(Passkey, double debounceTimeout, std::set<std::string> marks, bool commitOnTimeout,
                           tolvek::dispatch::Executor& executor);

    CommitLayerUpdate processPartialText(const std::string& text);
    CommitLayerUpdate processEOU();
    CommitLayerUpdate manualCommit();
    void reset();
    void setUpdateCallback(UpdateCallback callback);

    double debounceTimeout() const { return debounceTimeout_; }
    bool commitOnTimeout() const { return commitOnTimeout_; }
    std::string committedText() const;
    std::string ghostText() const;
    std::chrono::system_clock::time_point lastUpdateTime() const;

private:
    // All with the lock held.
    void invalidateTimer();
    void startDebounceTimer();
    void onDebounceTimer(std::uint64_t generation);
    bool commitGhost();
    CommitLayerUpdate makeUpdate(std::optional<CommitReason> reason);
    CommitLayerUpdate deliver(std::optional<CommitReason> reason);

    const double debounceTimeout_; // seconds
    const std::set<std::string> punctuationMarks_;
    const bool commitOnTimeout_;
    tolvek::dispatch::Executor& executor_;

    mutable std::mutex mutex_; // held for a whole operation, callback included
    std::string committedText_;
    std::string ghostText_;
    std::optional<tolvek::dispatch::CancellationToken> debounceTask_;
    std::uint64_t debounceGeneration_ = 0;
    UpdateCallback updateCallback_;
    std::chrono::system_clock::time_point lastUpdateTime_ = std::chrono::system_clock::now();
};

} // namespace kelvane
