#pragma once

#include <string>

// Knobs and records of the test inverse-text-normalisation library.
namespace itn_test {
extern const char* version;      // what nemo_version returns
extern std::string lastSentence; // the last text nemo_normalize_sentence received
} // namespace itn_test
