#pragma once

namespace kelvane {

// How SpeakerManager::initializeKnownSpeakers treats a given speaker whose identifier is
// already in the table (and whether it empties the table first).
enum class SpeakerInitializationMode { reset, merge, overwrite, skip };

} // namespace kelvane
