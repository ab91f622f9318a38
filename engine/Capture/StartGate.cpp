/*
 * Keeps the first host time of each track under one lock and settles the start once: in report()
 * when both times are known, or in releaseAtDeadline() with no drops. Whichever sets resolved_
 * first wins. After a deadline release, report() measures the late track's gap instead, also once.
 */
#include "engine/Capture/StartGate.h"

#include "engine/Capture/Aligner.h"

namespace tolvek::engine {

StartGate::StartGate(double sampleRate, LatePartnerAction onLatePartner, ResolveAction onResolve)
    : sampleRate_(sampleRate), onLatePartner_(std::move(onLatePartner)), onResolve_(std::move(onResolve)) {}

void StartGate::report(std::uint64_t hostTime, bool isSystem) {
    std::unique_lock guard(lock_);
    auto& own = isSystem ? systemHostTime_ : micHostTime_;
    if (!own) own = hostTime;
    if (!systemHostTime_ || !micHostTime_) return;

    if (releasedWithoutPartner_ && !reportedLate_) {
        reportedLate_ = true;
        // The track that completes the pair after a deadline release is the late one, so the other
        // track's stamp is the reference.
        const std::uint64_t partner = isSystem ? *micHostTime_ : *systemHostTime_;
        const std::uint64_t late = *own;
        // A "late" track whose first buffer is stamped before its partner's has no gap.
        const std::int64_t gap = partner < late ? Aligner::framesToDrop(partner, late, sampleRate_).dropA : 0;
        guard.unlock();
        if (onLatePartner_) onLatePartner_(isSystem ? Track::system : Track::mic, gap);
    } else if (!resolved_) {
        resolved_ = true;
        const Aligner::Drops drops = Aligner::framesToDrop(*systemHostTime_, *micHostTime_, sampleRate_);
        guard.unlock();
        if (onResolve_) onResolve_(drops.dropA, drops.dropB);
    }
}

StartGate::DeadlineRelease StartGate::releaseAtDeadline() {
    {
        std::lock_guard guard(lock_);
        if (resolved_) return {};
        resolved_ = true;
        releasedWithoutPartner_ = true;
    }
    if (onResolve_) onResolve_(0, 0);
    // Read after the callback, so a first buffer reported while it ran counts as seen.
    std::lock_guard guard(lock_);
    return {true, systemHostTime_.has_value(), micHostTime_.has_value()};
}

} // namespace tolvek::engine
