#pragma once

// Reaches into the multilingual recognizer's fields, so its decode stages can be driven
// without the chunk pipeline: which decode models it holds, its reusable buffers, the
// window length and the stream's results.
#include "speech/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronMultilingualAsrManager.h"

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace kelvane {

struct MultilingualManagerTestAccess {
    using Manager = StreamingNemotronMultilingualAsrManager;
    using Model = std::shared_ptr<const tolvek::ml::MLModel>;

    struct Models {
        Model decoder, joint, decoderJoint, decoderJointArgmax, decoderJointNoEncProj, jointNoEncProjBatched;
    };
    static void setModels(Manager& m, const Models& models) {
        m.decoder_ = models.decoder;
        m.joint_ = models.joint;
        m.decoderJoint_ = models.decoderJoint;
        m.decoderJointArgmax_ = models.decoderJointArgmax;
        m.decoderJointNoEncProj_ = models.decoderJointNoEncProj;
        m.jointNoEncProjBatched_ = models.jointNoEncProjBatched;
    }
    static void setFusedOptions(Manager& m, tolvek::ml::MLPredictionOptions options) {
        m.decoderJointPredictionOptions_ = std::move(options);
    }
    static void setBatchWindow(Manager& m, std::int64_t k) { m.jointNoEncProjBatchedK_ = k; }
    static void dropTokenBuffers(Manager& m) { m.tokenInputBuf_ = {}, m.tokenLenBuf_ = {}; }
    static void dropStepBuffers(Manager& m) { m.encoderStepBuf_ = {}, m.encoderProjStepBuf_ = {}; }
    static const tolvek::ml::MLMultiArray& tokenInputBuffer(const Manager& m) { return m.tokenInputBuf_; }
    static const tolvek::ml::MLMultiArray& windowBuffer(const Manager& m) { return m.encProjBatchReusable_; }
    static void setMelCache(Manager& m, tolvek::ml::MLMultiArray cache) { m.melCache_ = std::move(cache); }
    static void setAbsoluteFrameBase(Manager& m, std::int64_t base) { m.absoluteFrameBase_ = base; }

    static const std::vector<int>& tokenIds(const Manager& m) { return m.accumulatedTokenIds_; }
    static const std::vector<TokenTiming>& timings(const Manager& m) { return m.accumulatedTokenTimings_; }
    static const std::optional<std::string>& language(const Manager& m) { return m.firstDetectedLanguage_; }
    static void warmup(Manager& m) { m.warmupModels(); }
    // Samples held and the offset of the first one not yet decoded.
    static std::pair<std::size_t, std::size_t> buffer(const Manager& m) {
        std::lock_guard lock(m.bufferMutex_);
        return {m.audioBuffer_.size(), m.audioBufferOffset_};
    }
    // The decode model slots that hold a model: "decoder", "joint", "B1", "B2", "B3", "batched".
    static std::vector<std::string> loadedDecodeModels(const Manager& m) {
        std::vector<std::string> names;
        const std::pair<const char*, const Model*> slots[] = {
            {"decoder", &m.decoder_},          {"joint", &m.joint_},
            {"B1", &m.decoderJoint_},          {"B2", &m.decoderJointArgmax_},
            {"B3", &m.decoderJointNoEncProj_}, {"batched", &m.jointNoEncProjBatched_}};
        for (const auto& [name, slot] : slots)
            if (*slot) names.push_back(name);
        return names;
    }

    // First elements of the stream state: the three caches (the encoder's own state in their
    // place when it has one), the decoder state, the last token and the counters.
    static std::vector<double> streamState(const Manager& m) {
        const auto first = [](const tolvek::ml::MLMultiArray& a) { return a && a.count() > 0 ? static_cast<double>(a[0]) : -1.0; };
        std::vector<double> values{first(m.cacheLen_),
                                   first(m.cacheChannel_),
                                   first(m.cacheTime_),
                                   first(m.hState_),
                                   first(m.cState_),
                                   static_cast<double>(m.lastToken_),
                                   static_cast<double>(m.absoluteFrameBase_),
                                   static_cast<double>(m.processedChunks_),
                                   static_cast<double>(m.chunkCount_)};
        if (m.encoderState_)
            for (const auto& name : m.encoderState_->names()) values.push_back(first(m.encoderState_->multiArray(name)));
        return values;
    }
};

} // namespace kelvane
