#pragma once

// In-process stand-ins for the online diarizer's two models. Segmentation: each 270-sample
// frame's class from the RMS level of its window (quiet voice → speaker 0, loud voice →
// speaker 1, both marked by `overlapFrames` → class 4). Embedding: row 0 a fixed projection
// of the mask-weighted level, a bump whose position follows the level, so two voices of
// different levels are orthogonal and one voice always lands on itself.

#include "platform/ml/MLModel.h"
#include "speech/Diarizer/Core/DiarizationResult.h"
#include "tests/speech/Diarizer/Offline/SyntheticDiarizer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace kelvane::testing {

constexpr int64_t kOnlineFrames = 589;
constexpr int64_t kFrameSamples = 270;

inline tolvek::ml::MLFeatureDescription onlineFeature(const std::string& name, std::vector<int64_t> shape) {
    tolvek::ml::MLFeatureDescription d;
    d.name = name;
    tolvek::ml::MLMultiArrayConstraint c;
    c.shape = shape;
    c.defaultShape = shape;
    d.multiArrayConstraint = c;
    return d;
}

inline double frameLevel(const std::vector<float>& audio, int64_t f) {
    double sum = 0.0;
    for (int64_t i = f * kFrameSamples; i < (f + 1) * kFrameSamples && i < static_cast<int64_t>(audio.size()); ++i)
        sum += static_cast<double>(audio[static_cast<size_t>(i)]) * audio[static_cast<size_t>(i)];
    return std::sqrt(sum / kFrameSamples);
}

struct OnlineSegmentationFixture {
    int calls = 0;
    std::vector<float> lastAudio;
    std::set<int64_t> overlapFrames;                     // frames forced to class 4 (speakers 0 and 1)
    std::function<int64_t(int64_t frame)> classOverride; // optional: class of each frame
    std::shared_ptr<tolvek::ml::MLModel> model;

    OnlineSegmentationFixture() {
        tolvek::ml::MLModelDescription description;
        description.inputDescriptionsByName["audio"] = onlineFeature("audio", {1, 1, 160000});
        description.outputDescriptionsByName["segments"] = onlineFeature("segments", {1, kOnlineFrames, 7});
        model = tolvek::ml::MLModel::scripted(description, [this](const tolvek::ml::MLFeatureProvider& input, tolvek::ml::MLState*) {
            ++calls;
            lastAudio = input.featureValue("audio")->multiArrayValue()->toFloats();
            tolvek::ml::MLMultiArray out({1, kOnlineFrames, 7}, tolvek::ml::MLMultiArrayDataType::float32);
            for (int64_t f = 0; f < kOnlineFrames; ++f) {
                int64_t k;
                if (classOverride) k = classOverride(f);
                else if (overlapFrames.count(f)) k = 4;
                else {
                    const double level = frameLevel(lastAudio, f);
                    k = level < 0.02 ? 0 : level < 0.15 ? 1 : 2;
                }
                for (int64_t c = 0; c < 7; ++c) out.set({0, f, c}, c == k ? 0.9 : 0.01);
            }
            return std::make_shared<tolvek::ml::MLDictionaryFeatureProvider>(
                std::map<std::string, tolvek::ml::MLFeatureValue>{{"segments", tolvek::ml::MLFeatureValue(out)}});
        });
    }
};

inline std::vector<float> levelProjection(double level) {
    std::vector<float> embedding(256);
    const double centre = level * 500.0;
    for (size_t k = 0; k < 256; ++k) embedding[k] = static_cast<float>(10.0 * std::exp(-std::pow((k - centre) / 5.0, 2)));
    return embedding;
}

struct OnlineEmbeddingFixture {
    int calls = 0;
    std::vector<std::vector<float>> masks; // row 0 of every mask the model got
    std::shared_ptr<tolvek::ml::MLModel> model;

    OnlineEmbeddingFixture() {
        tolvek::ml::MLModelDescription description;
        description.inputDescriptionsByName["waveform"] = onlineFeature("waveform", {3, 160000});
        description.inputDescriptionsByName["mask"] = onlineFeature("mask", {3, kOnlineFrames});
        description.outputDescriptionsByName["embedding"] = onlineFeature("embedding", {1, 256});
        model = tolvek::ml::MLModel::scripted(description, [this](const tolvek::ml::MLFeatureProvider& input, tolvek::ml::MLState*) {
            ++calls;
            const auto waveform = input.featureValue("waveform")->multiArrayValue()->toFloats();
            const auto mask = input.featureValue("mask")->multiArrayValue()->toFloats();
            masks.emplace_back(mask.begin(), mask.begin() + kOnlineFrames);
            double weighted = 0.0, weights = 0.0;
            for (int64_t f = 0; f < kOnlineFrames; ++f) {
                weighted += mask[static_cast<size_t>(f)] * frameLevel(waveform, f);
                weights += mask[static_cast<size_t>(f)];
            }
            const auto e = levelProjection(weights > 0 ? weighted / weights : 0.0);
            tolvek::ml::MLMultiArray out({1, 256}, tolvek::ml::MLMultiArrayDataType::float32);
            out.assignFloats(e.data());
            return std::make_shared<tolvek::ml::MLDictionaryFeatureProvider>(
                std::map<std::string, tolvek::ml::MLFeatureValue>{{"embedding", tolvek::ml::MLFeatureValue(out)}});
        });
    }
};

// Turns of two voices told apart by level (a 220 Hz tone at 0.1 for voice 0, 0.4 for
// voice 1), silence between.
inline std::vector<float> synthesizeTurns(const std::vector<Turn>& turns, double seconds) {
    std::vector<float> audio(static_cast<size_t>(seconds * 16000), 0.0f);
    for (const auto& t : turns)
        for (auto i = static_cast<size_t>(t.start * 16000); i < static_cast<size_t>(t.end * 16000) && i < audio.size(); ++i)
            audio[i] = static_cast<float>((t.voice ? 0.4 : 0.1) * std::sin(2 * M_PI * 220.0 * static_cast<double>(i) / 16000));
    return audio;
}

// Same-speaker segments that meet at a chunk edge form one turn; the turns must follow the
// truth one to one, each voice always under one speaker and the two voices apart, every
// edge within half a second.
inline void expectTurnsMatch(const std::vector<TimedSpeakerSegment>& segments, const std::vector<Turn>& truth) {
    struct Found {
        std::string speaker;
        double start, end;
    };
    std::vector<Found> turns;
    for (const auto& s : segments) {
        if (!turns.empty() && turns.back().speaker == s.speakerId && s.startTimeSeconds - turns.back().end < 0.1)
            turns.back().end = s.endTimeSeconds;
        else turns.push_back({s.speakerId, s.startTimeSeconds, s.endTimeSeconds});
    }
    ASSERT_EQ(turns.size(), truth.size());
    std::map<int, std::string> voiceToSpeaker;
    for (size_t i = 0; i < truth.size(); ++i) {
        SCOPED_TRACE(i);
        const auto it = voiceToSpeaker.emplace(truth[i].voice, turns[i].speaker).first;
        EXPECT_EQ(it->second, turns[i].speaker);
        EXPECT_NEAR(turns[i].start, truth[i].start, 0.5);
        EXPECT_NEAR(turns[i].end, truth[i].end, 0.5);
    }
    EXPECT_NE(voiceToSpeaker[0], voiceToSpeaker[1]);
}

} // namespace kelvane::testing
