#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <string>

namespace kelvane {

// The seven stage models of the Kokoro synthesizer, in the order they are loaded and run.
// The raw value names the stage in error texts; the bundle name is its compiled model folder.
class KokoroAneStage {
public:
    enum Case : int { albert, postAlbert, alignment, prosody, noise, vocoder, tail };
    static constexpr std::size_t caseCount = 7;

    constexpr KokoroAneStage(Case value) : value_(value) {}
    constexpr Case value() const { return value_; }
    constexpr operator Case() const { return value_; }

    static const std::array<KokoroAneStage, caseCount>& allCases();

    std::string rawValue() const;
    std::string bundleName() const;

private:
    Case value_;
};

// The member of a per-stage record (one field named after each stage) that belongs to `stage`.
template <class Record>
auto& stageMember(Record& record, KokoroAneStage stage) {
    switch (stage.value()) {
    case KokoroAneStage::postAlbert: return record.postAlbert;
    case KokoroAneStage::alignment: return record.alignment;
    case KokoroAneStage::prosody: return record.prosody;
    case KokoroAneStage::noise: return record.noise;
    case KokoroAneStage::vocoder: return record.vocoder;
    case KokoroAneStage::tail: return record.tail;
    case KokoroAneStage::albert: break;
    }
    return record.albert;
}

} // namespace kelvane

template <>
struct std::hash<kelvane::KokoroAneStage> {
    std::size_t operator()(kelvane::KokoroAneStage stage) const { return std::hash<int>()(static_cast<int>(stage.value())); }
};
