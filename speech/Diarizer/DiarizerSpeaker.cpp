/*
 * Guards one speaker's name, slot and two segment lists with a single non-recursive mutex. The
 * public methods here take the lock themselves or forward to one that does, so the helpers they
 * use under it must not lock again. Tentative segments can be cleared and refilled until
 * finalize() moves them behind the finalized ones. takeSnapshot() and rollback() save and restore
 * that state, but not the id.
 */
#include "speech/Diarizer/DiarizerSpeaker.h"

#include "speech/Diarizer/Core/DiarizationResult.h"

namespace kelvane {

namespace {

// Adds up float durations segment by segment, so overlapping segments count twice; framesOf() does
// the same with exact integers.
float durationOf(const std::vector<DiarizerSegment>& segments) {
    float sum = 0.0f;
    for (const auto& segment : segments) sum += segment.duration();
    return sum;
}

int64_t framesOf(const std::vector<DiarizerSegment>& segments) {
    int64_t sum = 0;
    for (const auto& segment : segments) sum += segment.length();
    return sum;
}

std::optional<DiarizerSegment> popBack(std::vector<DiarizerSegment>& segments) {
    if (segments.empty()) return std::nullopt;
    // Moved out first, since pop_back() destroys the element.
    std::optional<DiarizerSegment> last(std::move(segments.back()));
    segments.pop_back();
    return last;
}

} // namespace

DiarizerSpeaker::DiarizerSpeaker(std::string id, int64_t index, std::optional<std::string> name)
    : id_(id.empty() ? makeRandomUUIDText() : std::move(id)), name_(std::move(name)), index_(index) {}

// Only the speaker's id is new; the copied segments keep theirs.
DiarizerSpeaker::DiarizerSpeaker(const Snapshot& snapshot)
    : id_(makeRandomUUIDText()), name_(snapshot.name), index_(snapshot.index), finalizedSegments_(snapshot.finalizedSegments),
      tentativeSegments_(snapshot.tentativeSegments) {}

std::optional<std::string> DiarizerSpeaker::name() const {
    std::lock_guard guard(lock_);
    return name_;
}
// Does not lock, because rename() does and a std::mutex must not be locked twice by one thread.
// setIndex() leaves the lock to reassign() for the same reason.
void DiarizerSpeaker::setName(std::optional<std::string> name) { rename(std::move(name)); }
int64_t DiarizerSpeaker::index() const {
    std::lock_guard guard(lock_);
    return index_;
}
void DiarizerSpeaker::setIndex(int64_t index) { reassign(index); }

std::vector<DiarizerSegment> DiarizerSpeaker::finalizedSegments() const {
    std::lock_guard guard(lock_);
    return finalizedSegments_;
}
void DiarizerSpeaker::setFinalizedSegments(std::vector<DiarizerSegment> segments) {
    std::lock_guard guard(lock_);
    finalizedSegments_ = std::move(segments);
}
std::vector<DiarizerSegment> DiarizerSpeaker::tentativeSegments() const {
    std::lock_guard guard(lock_);
    return tentativeSegments_;
}
void DiarizerSpeaker::setTentativeSegments(std::vector<DiarizerSegment> segments) {
    std::lock_guard guard(lock_);
    tentativeSegments_ = std::move(segments);
}
// If `change` throws, the lock is released and whatever it had already altered in the list stays
// altered.
void DiarizerSpeaker::modifyFinalizedSegments(const std::function<void(std::vector<DiarizerSegment>&)>& change) {
    std::lock_guard guard(lock_);
    change(finalizedSegments_);
}
void DiarizerSpeaker::modifyTentativeSegments(const std::function<void(std::vector<DiarizerSegment>&)>& change) {
    std::lock_guard guard(lock_);
    change(tentativeSegments_);
}

std::string DiarizerSpeaker::description() const {
    std::lock_guard guard(lock_);
    return name_ ? *name_ : "Speaker " + std::to_string(index_);
}
bool DiarizerSpeaker::hasSegments() const {
    std::lock_guard guard(lock_);
    return !finalizedSegments_.empty() || !tentativeSegments_.empty();
}
int64_t DiarizerSpeaker::segmentCount() const {
    std::lock_guard guard(lock_);
    return static_cast<int64_t>(finalizedSegments_.size() + tentativeSegments_.size());
}
int64_t DiarizerSpeaker::finalizedSegmentCount() const {
    std::lock_guard guard(lock_);
    return static_cast<int64_t>(finalizedSegments_.size());
}
int64_t DiarizerSpeaker::tentativeSegmentCount() const {
    std::lock_guard guard(lock_);
    return static_cast<int64_t>(tentativeSegments_.size());
}
// Follows the same preference as lastSegmentListUnlocked(), which is not const and so cannot be
// called here.
std::optional<DiarizerSegment> DiarizerSpeaker::lastSegment() const {
    std::lock_guard guard(lock_);
    if (!tentativeSegments_.empty()) return tentativeSegments_.back();
    if (!finalizedSegments_.empty()) return finalizedSegments_.back();
    return std::nullopt;
}
float DiarizerSpeaker::speechDuration() const {
    std::lock_guard guard(lock_);
    // Both sums are taken under one lock. Adding the two public getters instead would let a
    // finalize() between the calls count segments twice or not at all.
    return durationOf(finalizedSegments_) + durationOf(tentativeSegments_);
}
float DiarizerSpeaker::finalizedSpeechDuration() const {
    std::lock_guard guard(lock_);
    return durationOf(finalizedSegments_);
}
float DiarizerSpeaker::tentativeSpeechDuration() const {
    std::lock_guard guard(lock_);
    return durationOf(tentativeSegments_);
}
int64_t DiarizerSpeaker::numSpeechFrames() const {
    std::lock_guard guard(lock_);
    return framesOf(finalizedSegments_) + framesOf(tentativeSegments_);
}
int64_t DiarizerSpeaker::numFinalizedSpeechFrames() const {
    std::lock_guard guard(lock_);
    return framesOf(finalizedSegments_);
}
int64_t DiarizerSpeaker::numTentativeSpeechFrames() const {
    std::lock_guard guard(lock_);
    return framesOf(tentativeSegments_);
}

void DiarizerSpeaker::rename(std::optional<std::string> name) {
    std::lock_guard guard(lock_);
    name_ = std::move(name);
}
void DiarizerSpeaker::reassign(int64_t toSlot) {
    std::lock_guard guard(lock_);
    index_ = toSlot;
}
void DiarizerSpeaker::finalize() {
    std::lock_guard guard(lock_);
    // Appended in order behind the older finalized segments, so lastSegment() returns the same
    // segment before and after.
    finalizedSegments_.insert(finalizedSegments_.end(), tentativeSegments_.begin(), tentativeSegments_.end());
    tentativeSegments_.clear();
}
void DiarizerSpeaker::reset() {
    std::lock_guard guard(lock_);
    finalizedSegments_.clear();
    tentativeSegments_.clear();
}
// The id stays, and with keepingName a rename made after the snapshot survives. The snapshot is
// copied from, not consumed, so it can be applied again.
void DiarizerSpeaker::rollback(const Snapshot& snapshot, bool keepingName) {
    std::lock_guard guard(lock_);
    index_ = snapshot.index;
    finalizedSegments_ = snapshot.finalizedSegments;
    tentativeSegments_ = snapshot.tentativeSegments;
    if (!keepingName) name_ = snapshot.name;
}
DiarizerSpeaker::Snapshot DiarizerSpeaker::takeSnapshot() const {
    std::lock_guard guard(lock_);
    return Snapshot{name_, index_, finalizedSegments_, tentativeSegments_};
}
void DiarizerSpeaker::clearTentative(bool keepingCapacity) {
    std::lock_guard guard(lock_);
    // clear() keeps the allocated storage, which suits a list about to be refilled. Swapping with
    // an empty temporary hands the storage to that temporary, which frees it.
    if (keepingCapacity) {
        tentativeSegments_.clear();
    } else {
        std::vector<DiarizerSegment>().swap(tentativeSegments_);
    }
}
void DiarizerSpeaker::appendTentative(DiarizerSegment segment) {
    std::lock_guard guard(lock_);
    tentativeSegments_.push_back(std::move(segment));
}
void DiarizerSpeaker::appendFinalized(DiarizerSegment segment) {
    std::lock_guard guard(lock_);
    finalizedSegments_.push_back(std::move(segment));
}
void DiarizerSpeaker::append(DiarizerSegment segment) {
    std::lock_guard guard(lock_);
    (segment.isFinalized ? finalizedSegments_ : tentativeSegments_).push_back(std::move(segment));
}
std::optional<DiarizerSegment> DiarizerSpeaker::popLastTentative() {
    std::lock_guard guard(lock_);
    return popBack(tentativeSegments_);
}
std::optional<DiarizerSegment> DiarizerSpeaker::popLastFinalized() {
    std::lock_guard guard(lock_);
    return popBack(finalizedSegments_);
}
// Looks only at the chosen list and returns nothing when that is empty, even if the other has
// segments; popLast() without an argument falls back instead.
std::optional<DiarizerSegment> DiarizerSpeaker::popLast(bool fromFinalized) {
    std::lock_guard guard(lock_);
    return popBack(fromFinalized ? finalizedSegments_ : tentativeSegments_);
}
std::optional<DiarizerSegment> DiarizerSpeaker::popLast() {
    std::lock_guard guard(lock_);
    // Choosing the list and popping from it happen under one lock, so no other thread can empty it
    // in between.
    auto* list = lastSegmentListUnlocked();
    return list ? popBack(*list) : std::nullopt;
}
std::optional<DiarizerSegment> DiarizerSpeaker::popLastIfAccepted(const std::function<bool(const DiarizerSegment&)>& predicate) {
    std::lock_guard guard(lock_);
    auto* list = lastSegmentListUnlocked();
    // The predicate sees the segment while it is still in the list, so a refusal leaves the list
    // untouched.
    if (!list || !predicate(list->back())) return std::nullopt;
    return popBack(*list);
}

// Returns null rather than an empty list, so callers may use back() at once. The pointer leads
// into this speaker and may be used only while lock_ is held.
std::vector<DiarizerSegment>* DiarizerSpeaker::lastSegmentListUnlocked() {
    if (!tentativeSegments_.empty()) return &tentativeSegments_;
    if (!finalizedSegments_.empty()) return &finalizedSegments_;
    return nullptr;
}

} // namespace kelvane
