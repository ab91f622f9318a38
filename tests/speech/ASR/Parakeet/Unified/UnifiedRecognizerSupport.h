/*
 * Builds inputs for recognizer tests, from plain audio up to whole model sets. Generated bundles
 * are written to a temporary folder, and WrappedSet loads them back with a Wrapped around each of
 * the three models, so a test can count, watch, hold or fail a call while real predictions still
 * run. ScriptedSet needs no bundles: its encoder stamps frame indexes into the output, its decoder
 * passes on the last token, and its joint looks both up in a table. The scripted closures point
 * back into the object that made them, so that object has to stay alive and in place while its
 * models are in use.
 */
#pragma once

// Model sets and audio for the unified recognizers' tests: a generated folder (frame-local
// encoder), and scripted sets whose tokens are fixed by global encoder frame.

#include "platform/ml/MLModel.h"
#include "platform/ml/MLModelError.h"
#include "speech/ASR/Parakeet/Unified/UnifiedConfig.h"
#include "speech/ASR/Parakeet/Unified/UnifiedModels.h"
#include "speech/Shared/AudioFormat.h"
#include "speech/Shared/AudioPCMBuffer.h"
#include "speech/Shared/Download/ModelNames.h"
#include "tests/platform/ml/MlTestSupport.h"
#include "tests/speech/ASR/Parakeet/support/OracleModelParts.h"
#include "tests/speech/ASR/Parakeet/support/UnifiedOracleModels.h"
#include "tests/support/Subprocess.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace kelvane::unifiedtest {

namespace fs = std::filesystem;
using tolvek::ml::MLDictionaryFeatureProvider;
using tolvek::ml::MLFeatureProvider;
using tolvek::ml::MLModel;
using tolvek::ml::MLModelDescription;
using tolvek::ml::MLModelError;
using tolvek::ml::MLMultiArray;
using tolvek::ml::MLMultiArrayDataType;
using tolvek::ml::MLState;

// Tones changing every 80 ms (seven pitches, the loudness drifting slowly), so encoder
// frames carry different loudest bins.
inline std::vector<float> tones(std::size_t samples, std::size_t offset = 0) {
    // The sample index is shifted by `offset` before anything is computed, so tones(n, k)
    // continues tones(k) without a seam and a long signal can be made in pieces.
    std::vector<float> audio(samples);
    for (std::size_t n = 0; n < samples; ++n) {
        const std::size_t i = n + offset;
        // Both divisions are integer ones. The factor 5 is coprime to 7, so successive 1280-sample
        // blocks visit all seven pitches before repeating: block 0 gives 300 Hz, block 1 gives 5
        // and 2550 Hz, block 2 gives 10 % 7 = 3 and 1650 Hz. The 9000 term moves the cycle on by
        // one pitch at a time.
        const double hz = 300.0 + 450.0 * static_cast<double>((i / 1280 * 5 + i / 9000) % 7);
        audio[n] = static_cast<float>(0.4 * std::sin(2 * M_PI * hz * static_cast<double>(i) / 16000.0));
    }
    return audio;
}

// The samples are copied into channel 0, and the frame length is then set to their count, which is
// also the size the buffer was built with.
inline AudioPCMBuffer bufferOf(std::span<const float> samples) {
    AudioPCMBuffer buffer(*AudioFormat::floatNonInterleaved(16000, 1), samples.size());
    std::copy(samples.begin(), samples.end(), buffer.floatChannelData(0));
    buffer.setFrameLength(samples.size());
    return buffer;
}

// Vocabulary file: id -> piece.
inline void writeVocabulary(const fs::path& path, const std::map<int, std::string>& pieces) {
    // JSON object keys are strings, so ids are written in decimal. The library sorts them as text,
    // which puts "10" before "2"; a reader has to go by the key and not by position.
    nlohmann::json json = nlohmann::json::object();
    for (const auto& [id, piece] : pieces) json[std::to_string(id)] = piece;
    oracle_parts::writeText(path, json.dump());
}

// Pieces for the loudest-bin codes of the generated joint: every fourth a word start; code 5
// has none, so its tokens are dropped.
inline std::map<int, std::string> oracleVocabulary() {
    std::map<int, std::string> pieces;
    for (int id = 1; id < 128; ++id) {
        if (id == 5) continue;
        pieces[id] = (id % 4 == 1 ? "\u2581w" : "") + std::to_string(id);
    }
    return pieces;
}

// A model folder of generated bundles for `config`: the int8 streaming encoder, the int8
// offline encoder, decoder, joint and vocabulary.
struct OracleFolder {
    tolvek::testing::TempDir dir;
    fs::path folder;

    // The flags choose the encoders; decoder, joint and vocabulary are written in every case. By
    // default a test gets the streaming encoder alone.
    explicit OracleFolder(const UnifiedConfig& config, bool streaming = true, bool offline = false) {
        folder = fs::path(dir.path()) / "parakeet-unified-en-0.6b";
        fs::create_directories(folder);
        // The context suffix is part of the file name, so this encoder is found under the name of
        // the config it was generated for, and its window is that config's window.
        if (streaming)
            unified_oracle::writeEncoder(
                folder / ModelNames::ParakeetUnified::streamingEncoderFile(UnifiedEncoderPrecision::int8, config.contextSuffix()),
                config, config.windowSamples());
        // The offline name carries no context suffix. Its window is 15 seconds of audio whatever
        // the contexts, for example 240000 samples at 16000 Hz.
        if (offline)
            unified_oracle::writeEncoder(folder / ModelNames::ParakeetUnified::offlineEncoderFile(UnifiedEncoderPrecision::int8),
                                         config, 15 * config.sampleRate);
        unified_oracle::writeDecoder(folder / ModelNames::ParakeetUnified::decoderFile, config);
        unified_oracle::writeJoint(folder / ModelNames::ParakeetUnified::jointDecisionFile, config);
        writeVocabulary(folder / ModelNames::ParakeetUnified::vocab, oracleVocabulary());
    }
    // The directory above `folder`; the bundles are one level further down.
    fs::path base() const { return dir.path(); }
};

// Wraps a model: counts calls, records each call's inputs through `observe`, throws at the
// call whose number (from 1) is `failAt`, and can hold a call until released.
struct Wrapped {
    std::shared_ptr<const MLModel> inner;
    std::atomic<int> calls{0};
    // Calls are numbered from 1, so 0 matches none and means no failure.
    std::atomic<int> failAt{0};
    // Runs before the hold and the failure check, so a call that fails is still observed. It is
    // not guarded by the mutex; set it before calls begin.
    std::function<void(const MLFeatureProvider&)> observe;
    std::shared_ptr<MLModel> model;

    // Holding: the call numbered `holdAt` waits inside until release().
    std::mutex mutex;
    // Serves both directions: the held call signals that it has arrived, and release() signals
    // that it may go on.
    std::condition_variable changed;
    int holdAt = 0;
    bool holding = false;
    // Neither flag is ever cleared, so one Wrapped holds at most one call: once released, a later
    // `holdAt` would pass straight through.
    bool released = false;

    explicit Wrapped(std::shared_ptr<const MLModel> wrapped) : inner(std::move(wrapped)) {
        model = MLModel::scripted(inner->modelDescription(), [this](const MLFeatureProvider& in, MLState*) {
            // The number is taken once and kept in a local, so overlapping calls each compare
            // their own number with holdAt and failAt.
            const int call = ++calls;
            if (observe) observe(in);
            {
                std::unique_lock lock(mutex);
                if (call == holdAt) {
                    holding = true;
                    changed.notify_all();
                    // Waiting gives up the mutex, so other calls can pass and release() can get
                    // in. The predicate also covers a release that came before the call arrived.
                    changed.wait(lock, [this] { return released; });
                }
            }
            // Checked after the hold, so a test can still set failAt for a call that is being
            // held. A failed call never reaches `inner`.
            if (call == failAt.load()) throw MLModelError(MLModelError::Code::predictionFailed, "scripted failure");
            return inner->prediction(in);
        });
    }
    // Arms a failure `ahead` calls from now (1: the next call).
    void failIn(int ahead) { failAt = calls.load() + ahead; }
    // Returns false after 120 seconds, so a test whose call never arrives fails instead of
    // hanging.
    bool waitUntilHolding() {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(120), [this] { return holding; });
    }
    void release() {
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    }
};

// A loaded generated set with every model wrapped.
struct WrappedSet {
    // Held by pointer because each Wrapped must keep its address for its model's closure.
    std::unique_ptr<Wrapped> encoder, decoder, joint;
    std::shared_ptr<const Tokenizer> tokenizer;

    // The caller names the encoder file, streaming or offline; the other three names are fixed.
    WrappedSet(const fs::path& folder, const std::string& encoderFile) {
        encoder = std::make_unique<Wrapped>(MLModel::load(folder / encoderFile));
        decoder = std::make_unique<Wrapped>(MLModel::load(folder / ModelNames::ParakeetUnified::decoderFile));
        joint = std::make_unique<Wrapped>(MLModel::load(folder / ModelNames::ParakeetUnified::jointDecisionFile));
        tokenizer = std::make_shared<const Tokenizer>(folder / ModelNames::ParakeetUnified::vocab);
    }
    // The returned models call back into the Wrapped objects, so this set must outlive whatever
    // uses them.
    UnifiedModels models() const { return {encoder->model, decoder->model, joint->model, tokenizer}; }
};

// Enters the feature both in the by-name map and in the order list, keeping the two in step.
inline void describe(MLModelDescription& d, bool input, const std::string& name, std::vector<std::int64_t> shape,
                     MLMultiArrayDataType type = MLMultiArrayDataType::float32) {
    (input ? d.inputDescriptionsByName : d.outputDescriptionsByName)[name] = tolvek::ml::testing::arrayFeature(name, shape, type);
    (input ? d.inputOrder : d.outputOrder).push_back(name);
}

// Scripted models whose tokens are fixed by global encoder frame: the encoder writes each
// frame's global index into channel 0, the frame of local index 0 being `windowStartFrame(k)`
// for its k-th call; the joint answers the frame's tokens one after another, then the blank.
// "encoder_length" is "mel_length" / 8, as the generated encoder gives it.
struct ScriptedSet {
    // Channel 0 alone carries information; the other three stay zero.
    static constexpr int width = 4;
    UnifiedConfig config;
    // Read at each joint call, so it can be filled after construction. A listed frame needs at
    // least one token, and its tokens must differ, since the joint finds its place by value: with
    // {5, 6, 5} a last token of 5 always leads to 6 and the list never ends.
    std::map<int, std::vector<int>> script; // global frame -> tokens
    // Its argument counts from 0, unlike the call numbers of Wrapped.
    std::function<int(int call)> windowStartFrame;
    std::atomic<int> encoderCalls{0};
    // One entry per encoder call, in call order, for a test to check how much of each window was
    // declared valid.
    std::vector<int> melLengths;
    std::shared_ptr<MLModel> encoder, decoder, joint;
    std::shared_ptr<const Tokenizer> tokenizer;
    tolvek::testing::TempDir dir;

    ScriptedSet(UnifiedConfig geometry, int windowSamples, std::map<int, std::string> pieces, std::function<int(int)> startFrame)
        : config(geometry), windowStartFrame(std::move(startFrame)) {
        // With 12800 samples and 1280 samples per frame this gives 81 mel frames and 10 encoder
        // frames. The extra mel frame does no harm to the length below, as 81 / 8 is again 10.
        const std::int64_t melFrames = windowSamples / 160 + 1;
        const std::int64_t frames = windowSamples / config.frameSamples;
        MLModelDescription e;
        describe(e, true, "mel", {1, config.melFeatures, melFrames});
        describe(e, true, "mel_length", {1}, MLMultiArrayDataType::int32);
        describe(e, false, "encoder", {1, width, frames});
        describe(e, false, "encoder_length", {1}, MLMultiArrayDataType::int32);
        encoder = MLModel::scripted(e, [this, frames](const MLFeatureProvider& in, MLState*) {
            const int call = encoderCalls++;
            const int melLength = static_cast<int>((*in.featureValue("mel_length")->multiArrayValue())[0]);
            melLengths.push_back(melLength);
            MLMultiArray out = tolvek::ml::testing::filledArray({1, width, frames}, 0);
            const int first = windowStartFrame(call);
            // Every frame of the window gets its index, even those beyond "encoder_length", so a
            // decoder that reads too far shows up as tokens of later frames.
            for (std::int64_t f = 0; f < frames; ++f) out.set({0, 0, f}, static_cast<double>(first + f));
            MLMultiArray length({1}, MLMultiArrayDataType::int32);
            length.set(0, melLength / 8);
            return std::make_shared<MLDictionaryFeatureProvider>(
                MLDictionaryFeatureProvider::of({{"encoder", out}, {"encoder_length", length}}));
        });
        const int hidden = config.decoderHidden;
        MLModelDescription d;
        describe(d, true, "targets", {1, 1}, MLMultiArrayDataType::int32);
        describe(d, true, "target_length", {1}, MLMultiArrayDataType::int32);
        describe(d, true, "h_in", {config.decoderLayers, 1, hidden});
        describe(d, true, "c_in", {config.decoderLayers, 1, hidden});
        describe(d, false, "decoder", {1, hidden, 1});
        describe(d, false, "h_out", {config.decoderLayers, 1, hidden});
        describe(d, false, "c_out", {config.decoderLayers, 1, hidden});
        decoder = MLModel::scripted(d, [this, hidden](const MLFeatureProvider& in, MLState*) {
            const double target = (*in.featureValue("targets")->multiArrayValue())[0];
            MLMultiArray out = tolvek::ml::testing::filledArray({1, hidden, 1}, 0);
            // The joint reads this element back as the last token. That is all the memory the
            // script needs, so the returned states are plain zeros.
            out.set(0, target);
            const auto state = tolvek::ml::testing::filledArray({config.decoderLayers, 1, hidden}, 0);
            return std::make_shared<MLDictionaryFeatureProvider>(
                MLDictionaryFeatureProvider::of({{"decoder", out}, {"h_out", state}, {"c_out", state}}));
        });
        MLModelDescription j;
        describe(j, true, "encoder_step", {1, width, 1});
        describe(j, true, "decoder_step", {1, hidden, 1});
        describe(j, false, "token_id", {1}, MLMultiArrayDataType::int32);
        describe(j, false, "token_prob", {1});
        joint = MLModel::scripted(j, [this](const MLFeatureProvider& in, MLState*) {
            const int frame = static_cast<int>((*in.featureValue("encoder_step")->multiArrayValue())[0]);
            const int last = static_cast<int>((*in.featureValue("decoder_step")->multiArrayValue())[0]);
            // The blank stands unless the table offers a token: it covers frames without an entry
            // and lists that are used up.
            int token = config.blankIdx;
            if (const auto found = script.find(frame); found != script.end()) {
                const auto& tokens = found->second;
                const auto at = std::find(tokens.begin(), tokens.end(), last);
                // For tokens {11, 12}: a last token not in the list, such as the blank or one from
                // an earlier frame, gives 11; then 11 gives 12, and 12 gives the blank. A frame
                // whose only token equals the last one emitted gives the blank at once.
                if (at == tokens.end()) {
                    token = tokens.front();
                } else if (at + 1 != tokens.end()) {
                    token = *(at + 1);
                }
            }
            MLMultiArray id({1}, MLMultiArrayDataType::int32);
            id.set(0, token);
            return std::make_shared<MLDictionaryFeatureProvider>(
                MLDictionaryFeatureProvider::of({{"token_id", id}, {"token_prob", tolvek::ml::testing::filledArray({1}, 0.5f)}}));
        });
        // The tokenizer reads this file in its constructor call on the next line, so it has to be
        // written first.
        writeVocabulary(fs::path(dir.path()) / "vocab.json", pieces);
        tokenizer = std::make_shared<const Tokenizer>(fs::path(dir.path()) / "vocab.json");
    }
    UnifiedModels models() const { return {encoder, decoder, joint, tokenizer}; }
};

} // namespace kelvane::unifiedtest
