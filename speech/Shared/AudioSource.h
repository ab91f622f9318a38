#pragma once

namespace kelvane {

// Which live input a stream belongs to.
enum class AudioSource { microphone, system };

} // namespace kelvane
