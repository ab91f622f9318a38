#pragma once

namespace kelvane {

// The synthesizer families of the package, offered to its users.
enum class TtsBackend { pocketTts, kokoroAne, styletts2, supertonic3, luxtts, neuTts, inflect };

} // namespace kelvane
