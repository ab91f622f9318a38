#pragma once

#include <filesystem>
#include <string>

// Placeholder replaced by the model fixtures.
namespace kelvane::testing {}
