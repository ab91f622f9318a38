/*
 * Keeps one lazily filled cell per bundled grammar, all indexed by the enum value. The first
 * request for a slot unpacks its embedded bytes under that slot's own once flag, so loading one
 * grammar does not hold up requests for another. The static array owns the result and callers only
 * borrow a reference.
 */
#include "speech/textnorm/GrammarSlots.h"

#include "speech/textnorm/Grammar.h"

#include <atomic>
#include <mutex>

// Generated from the .fst.gz files at build time (textnorm_grammars.c).
extern "C" {
extern const unsigned char* const textnorm_grammar_data[];
extern const unsigned long textnorm_grammar_size[];
}

namespace textnorm {
namespace {

struct SlotState {
    std::once_flag once;
    std::unique_ptr<Grammar> grammar;
    std::atomic<int> loads{0};
};

SlotState slots[kSlotCount];

// Must stay in the order of Slot, since the enum value indexes this list directly.
constexpr const char* kNames[kSlotCount] = {
    "en_classify.fst",  "en_verbalize.fst", "en_postprocess.fst", "de_classify.fst",  "de_verbalize.fst", "es_classify.fst",
    "es_verbalize.fst", "fr_classify.fst",  "fr_verbalize.fst",   "hi_classify.fst",  "hi_verbalize.fst", "hi_postprocess.fst",
    "ja_classify.fst",  "ja_verbalize.fst", "zh_classify.fst",    "zh_verbalize.fst",
};

} // namespace

const Grammar& grammar(Slot slot) {
    auto& s = slots[int(slot)];
    std::call_once(s.once, [&] {
        s.grammar = load_gz(textnorm_grammar_data[int(slot)], std::size_t(textnorm_grammar_size[int(slot)]));
        s.loads.fetch_add(1);
    });
    return *s.grammar;
}

int timesLoaded(Slot slot) { return slots[int(slot)].loads.load(); }

const char* slotFileName(Slot slot) { return kNames[int(slot)]; }

} // namespace textnorm
