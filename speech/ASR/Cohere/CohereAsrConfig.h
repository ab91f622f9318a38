#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane {

// The constants of the Cohere recognizer: 35 s windows of 100 feature frames per second,
// an encoder of 438 positions per window and a decoder of 108 positions with an external
// key/value cache of [1, 8, 108, 128] per layer.
struct CohereAsrConfig {
    CohereAsrConfig() = delete;

    static constexpr int sampleRate = 16000;           // Hz
    static constexpr float maxAudioSeconds = 35.0f;    // seconds of one window
    static constexpr int maxSamples = 560000;          // samples of one window
    static constexpr float chunkOverlapSeconds = 5.0f; // overlap of long-form windows
    static constexpr float chunkHopSeconds = 30.0f;    // maxAudioSeconds - chunkOverlapSeconds
    static constexpr int vocabSize = 16384;
    static constexpr int encoderHiddenSize = 1280;
    static constexpr int decoderHiddenSize = 1024;
    static constexpr int numEncoderLayers = 48;
    static constexpr int numDecoderLayers = 8;
    static constexpr int numDecoderHeads = 8;
    static constexpr int headDim = 128;
    static constexpr int maxSeqLen = 108; // decoder positions, prompt included
    static constexpr int numMelBins = 128;

    struct MelSpec {
        static constexpr int nFFT = 512;
        static constexpr int hopLength = 160; // samples
        static constexpr int nMels = 128;
        static constexpr float fMin = 0.0f;    // Hz
        static constexpr float fMax = 8000.0f; // Hz
        static constexpr float preemphasis = 0.97f;
    };

    // Token ids of the decoder vocabulary.
    struct SpecialTokens {
        static constexpr int unkToken = 0;
        static constexpr int noSpeechToken = 1;
        static constexpr int padToken = 2;
        static constexpr int eosToken = 3;
        static constexpr int startToken = 4;
        static constexpr int pnc = 5;
        static constexpr int startOfContext = 7;
        static constexpr int noitn = 9;
        static constexpr int notimestamp = 11;
        static constexpr int nodiarize = 13;
        static constexpr int emoUndefined = 16;
        static constexpr int wordBoundary = 13764; // opens every decoder prompt
    };

    // The languages the decoder can be told to transcribe.
    class Language {
    public:
        enum Case {
            english,
            french,
            german,
            spanish,
            italian,
            portuguese,
            dutch,
            polish,
            greek,
            arabic,
            japanese,
            chinese,
            vietnamese,
            korean
        };
        static constexpr std::size_t caseCount = 14;

        constexpr Language(Case value) : value_(value) {}
        constexpr Case value() const { return value_; }
        // Exactly a raw value ("en", ...); nothing for any other text, letter case included.
        static std::optional<Language> fromRawValue(std::string_view rawValue);
        static const std::array<Language, caseCount>& allCases();

        std::string rawValue() const;
        std::string englishName() const;
        int tokenId() const;
        // The ten-token decoder prompt: word boundary, start of context, start, emotion
        // undefined, the language token twice, punctuation, no ITN, no timestamps, no diarization.
        std::vector<int> promptSequence() const;

        friend constexpr bool operator==(Language a, Language b) { return a.value_ == b.value_; }

    private:
        Case value_;
    };
};

} // namespace kelvane
