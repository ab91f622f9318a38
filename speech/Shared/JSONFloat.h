#pragma once

namespace kelvane {

// A 32-bit float as the double whose shortest decimal text is the float's own shortest
// text, so 0.1f is written to JSON as 0.1 rather than 0.10000000149011612.
double jsonFloat(float value);

} // namespace kelvane
