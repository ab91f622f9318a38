#pragma once

#include <cstddef>

namespace textnorm {

class Grammar;

// The sixteen bundled grammars, in the order of the embedded table.
enum class Slot : int {
    enClassify,
    enVerbalize,
    enPostprocess,
    deClassify,
    deVerbalize,
    esClassify,
    esVerbalize,
    frClassify,
    frVerbalize,
    hiClassify,
    hiVerbalize,
    hiPostprocess,
    jaClassify,
    jaVerbalize,
    zhClassify,
    zhVerbalize,
};
inline constexpr int kSlotCount = 16;

// The slot's grammar, unpacked and parsed on the first call (once, whatever the number of
// threads asking at the same time), the same object ever after.
const Grammar& grammar(Slot slot);

// How many times the slot was loaded (0 or 1), for the tests of the once-only load.
int timesLoaded(Slot slot);

// The bundled file name of the slot ("en_classify.fst").
const char* slotFileName(Slot slot);

} // namespace textnorm
