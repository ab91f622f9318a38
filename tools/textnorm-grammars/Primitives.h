#pragma once

// The byte-level machine operations of the English rules, which the grammars of every other
// language build on, named in the tool's namespace.
#include "tools/textnorm-grammars/en/Rules.h"

namespace textnorm::tool {

using en::accept;
using en::alt;
using en::anyOf;
using en::attach;
using en::attachRouted;
using en::block;
using en::compact;
using en::cross;
using en::del;
using en::field;
using en::Fst;
using en::ins;
using en::noneOf;
using en::opt;
using en::Pairs;
using en::plus;
using en::preserveOrder;
using en::restrictInput;
using en::rewrites;
using en::seq;
using en::star;
using en::then;
using en::token;
using en::weighted;

} // namespace textnorm::tool
