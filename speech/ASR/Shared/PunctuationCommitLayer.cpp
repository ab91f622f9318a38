/*
 * Splits streaming transcripts into committed and ghost text by looking for the last usable
 * sentence mark in each partial. A partial without one becomes the ghost text and starts a timer,
 * whose expiry can commit it; an end of utterance or a manual request commits it at once. Each
 * public operation that changes the text takes the mutex, makes any pending timer stale, edits the
 * two strings and then delivers an update. The timer comes in on the executor and takes the same
 * mutex, so a generation number decides whether it is still current.
 */
#include "speech/ASR/Shared/PunctuationCommitLayer.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cmath>
#include <stdexcept>
#include <vector>

namespace kelvane {

namespace {

// Offset and length are in bytes of the scanned string, so they can be passed to substr. The code
// point is negative where the bytes are not valid UTF-8.
struct CodePointSpan {
    std::size_t offset = 0;
    std::size_t length = 0;
    UChar32 codePoint = 0;
};

std::vector<CodePointSpan> charactersOf(const std::string& text) {
    std::vector<CodePointSpan> characters;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    std::size_t offset = 0;
    while (offset < text.size()) {
        // U8_NEXT works on 32-bit offsets: decode from a window at the current position.
        const auto length = static_cast<std::int32_t>(std::min<std::size_t>(text.size() - offset, 4));
        std::int32_t i = 0;
        UChar32 c = 0;
        // Four bytes are enough because no UTF-8 character is longer. U8_NEXT moves i past at
        // least one byte even on malformed input, so the outer loop always advances.
        U8_NEXT(bytes + offset, i, length, c);
        characters.push_back({offset, static_cast<std::size_t>(i), c});
        offset += static_cast<std::size_t>(i);
    }
    return characters;
}

// The test for negative values keeps the marker for malformed bytes away from the ICU lookup.
bool isWhiteSpace(UChar32 c) { return c >= 0 && u_isUWhiteSpace(c); }

// A sentence end inside a word is no sentence end: "3.5", "e.g." (its first stop) and
// "Hi.there" stay whole. Other marks (a CJK full stop, say) need nothing after them.
bool needsSpaceAfter(UChar32 c) { return c == '.' || c == '?' || c == '!'; }

} // namespace

std::shared_ptr<PunctuationCommitLayer> PunctuationCommitLayer::create(double debounceTimeout, std::set<std::string> marks,
                                                                       bool commitOnTimeout, tolvek::dispatch::Executor& executor) {
    // 2^63 ns: the longest sleep 64-bit nanoseconds can express.
    constexpr double maxSeconds = 9223372036.854775807;
    // NaN needs the isfinite test, since both range comparisons are false for it.
    if (!std::isfinite(debounceTimeout) || debounceTimeout < 0 || debounceTimeout >= maxSeconds)
        throw std::invalid_argument("debounceTimeout must be a finite number of seconds, at least 0 and below 2^63 nanoseconds");
    // The layer has to be owned by a shared_ptr: the timer reaches it through weak_from_this,
    // which would otherwise be empty, and no timeout would ever commit.
    return std::make_shared<PunctuationCommitLayer>(Passkey{}, debounceTimeout, std::move(marks), commitOnTimeout, executor);
}

PunctuationCommitLayer::PunctuationCommitLayer(Passkey, double debounceTimeout, std::set<std::string> marks, bool commitOnTimeout,
                                               tolvek::dispatch::Executor& executor)
    : debounceTimeout_(debounceTimeout), punctuationMarks_(std::move(marks)), commitOnTimeout_(commitOnTimeout), executor_(executor) {}

// Cancelling alone is not enough: a timer may already have passed its isCancelled check and be
// waiting for the mutex. The new generation makes that timer give up once it gets the lock.
void PunctuationCommitLayer::invalidateTimer() {
    if (debounceTask_) debounceTask_->cancel();
    debounceTask_.reset();
    ++debounceGeneration_; // wraps at 2^64
}

void PunctuationCommitLayer::startDebounceTimer() {
    invalidateTimer();
    // Must be read after invalidateTimer has raised it. If the counter goes from 4 to 5, this
    // timer carries 5; the next partial makes it 6, and the timer no longer matches.
    const std::uint64_t generation = debounceGeneration_;
    tolvek::dispatch::CancellationToken token;
    debounceTask_ = token;
    // The weak pointer lets the layer be destroyed while a timer is pending; locking it keeps the
    // layer alive for the length of the commit.
    executor_.asyncAfter(debounceTimeout_, [weak = weak_from_this(), token, generation] {
        if (token.isCancelled()) return;
        const auto self = weak.lock();
        if (!self || !self->commitOnTimeout_) return;
        self->onDebounceTimer(generation);
    });
}

// Takes the mutex itself, unlike the other private helpers, because it is entered from the
// executor and not from a public operation.
void PunctuationCommitLayer::onDebounceTimer(std::uint64_t generation) {
    std::lock_guard lock(mutex_);
    // Any call since the timer started has moved the generation on: its ghost text is stale.
    if (debounceGeneration_ != generation) return;
    // With no ghost text a timeout sends no update, whereas processEOU and manualCommit deliver
    // one even then.
    if (!commitGhost()) return;
    deliver(CommitReason::debounceTimeout());
}

bool PunctuationCommitLayer::commitGhost() {
    if (ghostText_.empty()) return false;
    // One space between committed words; none where either side already has white space
    // (a cumulative partial's remainder starts with the space that followed the committed text).
    const auto committed = charactersOf(committedText_);
    const auto ghost = charactersOf(ghostText_);
    // The ghost text is not empty here, so front() is valid; committed text may be, so that is
    // tested first. "hello" and "world" give "hello world", and "hello" with " world" gives the
    // same.
    if (!committed.empty() && !isWhiteSpace(committed.back().codePoint) && !isWhiteSpace(ghost.front().codePoint))
        committedText_ += ' ';
    committedText_ += ghostText_;
    ghostText_.clear();
    return true;
}

CommitLayerUpdate PunctuationCommitLayer::makeUpdate(std::optional<CommitReason> reason) {
    CommitLayerUpdate update;
    update.committedText = committedText_;
    update.ghostText = ghostText_;
    update.totalText = committedText_.empty() ? ghostText_ : ghostText_.empty() ? committedText_ : committedText_ + ghostText_;
    update.lastCommitReason = std::move(reason);
    update.timestamp = std::chrono::system_clock::now();
    lastUpdateTime_ = update.timestamp;
    return update;
}

CommitLayerUpdate PunctuationCommitLayer::deliver(std::optional<CommitReason> reason) {
    CommitLayerUpdate update = makeUpdate(std::move(reason));
    // Runs on the thread of the current operation with mutex_ held. The mutex is not recursive,
    // which is why a callback must not call back into the layer.
    if (updateCallback_) updateCallback_(update);
    return update;
}

CommitLayerUpdate PunctuationCommitLayer::processPartialText(const std::string& partial) {
    std::lock_guard lock(mutex_);
    invalidateTimer();
    // Recognizers report their whole transcript each time: what was committed already is
    // not committed again.
    std::string text =
        !committedText_.empty() && partial.starts_with(committedText_) ? partial.substr(committedText_.size()) : partial;

    const auto characters = charactersOf(text);
    std::optional<std::size_t> mark;
    // Searching from the end commits as much as possible in one go. In "Hi. It is 3.5" the last
    // stop is followed by "5" and skipped, so the stop after "Hi" is taken: "Hi. " is committed
    // and "It is 3.5" becomes the ghost text.
    for (std::size_t i = characters.size(); i-- > 0;) {
        const CodePointSpan& c = characters[i];
        if (!punctuationMarks_.contains(text.substr(c.offset, c.length))) continue;
        // A mark that is the last character of the partial is accepted at once, as nothing after
        // it can rule it out.
        if (needsSpaceAfter(c.codePoint) && i + 1 < characters.size() && !isWhiteSpace(characters[i + 1].codePoint)) continue;
        mark = i;
        break;
    }
    if (!mark) {
        // Replaces the old ghost text and does not append to it, so a recognizer can revise words
        // that are not yet committed.
        ghostText_ = std::move(text);
        startDebounceTimer();
        return deliver(std::nullopt);
    }

    const CodePointSpan& found = characters[*mark];
    // White space after the mark goes to the committed side, so the new ghost text starts at the
    // next visible character or is empty.
    std::size_t q = *mark + 1;
    while (q < characters.size() && isWhiteSpace(characters[q].codePoint)) ++q;
    const std::size_t afterMark = found.offset + found.length;
    const std::size_t rest = q < characters.size() ? characters[q].offset : text.size();
    const std::string separator = rest > afterMark ? text.substr(afterMark, rest - afterMark) : std::string(" ");
    committedText_ += text.substr(0, afterMark) + separator;
    ghostText_ = text.substr(rest);
    return deliver(CommitReason::punctuation(text.substr(found.offset, found.length)));
}

// The update carries the end-of-utterance reason whether or not there was ghost text to commit.
CommitLayerUpdate PunctuationCommitLayer::processEOU() {
    std::lock_guard lock(mutex_);
    invalidateTimer();
    commitGhost();
    return deliver(CommitReason::endOfUtterance());
}

CommitLayerUpdate PunctuationCommitLayer::manualCommit() {
    std::lock_guard lock(mutex_);
    invalidateTimer();
    commitGhost();
    return deliver(CommitReason::manualCommit());
}

// Clears the text but keeps the callback and the settings. The generation goes on counting and
// does not restart, so a timer from before the reset cannot match a later one.
void PunctuationCommitLayer::reset() {
    std::lock_guard lock(mutex_);
    invalidateTimer();
    committedText_.clear();
    ghostText_.clear();
    deliver(std::nullopt);
}

// Waits for a running operation, so the old callback is not in use when it is replaced. An empty
// function turns delivery off, as deliver tests for it.
void PunctuationCommitLayer::setUpdateCallback(UpdateCallback callback) {
    std::lock_guard lock(mutex_);
    updateCallback_ = std::move(callback);
}

// Returns a copy made under the lock, which stays valid while other threads go on changing the
// text.
std::string PunctuationCommitLayer::committedText() const {
    std::lock_guard lock(mutex_);
    return committedText_;
}

std::string PunctuationCommitLayer::ghostText() const {
    std::lock_guard lock(mutex_);
    return ghostText_;
}

std::chrono::system_clock::time_point PunctuationCommitLayer::lastUpdateTime() const {
    std::lock_guard lock(mutex_);
    return lastUpdateTime_;
}

} // namespace kelvane
