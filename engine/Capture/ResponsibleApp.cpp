/*
 * Climbs from a process through its ancestors for as long as the next parent has an identifier
 * that may adopt the current one, and reports the last identifier reached. resolve() repeats the
 * adopts() test at each step with the newly adopted identifier as the child. When no identifier
 * turns up at all, the executable name and then the pid stand in, so the result always carries
 * one.
 */
#include "engine/Capture/ResponsibleApp.h"

#include "platform/text/AsciiText.h"

#include <algorithm>
#include <cctype>
#include <set>
#include <vector>

namespace tolvek::engine {

namespace {

using tolvek::text::lowercased;

// Case is ignored: "a.b.Helper.GPU" matches by the marker and "webhelper" by the suffix, while
// "helperd" matches neither.
bool isAuxiliary(const std::string& identifier) {
    const std::string lower = lowercased(identifier);
    static const std::string marker = ".helper";
    static const std::string suffix = "helper";
    return lower.find(marker) != std::string::npos ||
           (lower.size() >= suffix.size() && lower.compare(lower.size() - suffix.size(), suffix.size(), suffix) == 0);
}

// The first two non-empty dot-separated pieces: "a.b.c.d" -> "a.b", "..a..b.c" -> "a.b".
std::string vendorPrefix(const std::string& identifier) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (start <= identifier.size() && pieces.size() < 2) {
        std::size_t dot = identifier.find('.', start);
        if (dot == std::string::npos) dot = identifier.size();
        if (dot > start) pieces.push_back(identifier.substr(start, dot - start));
        start = dot + 1;
    }
    if (pieces.empty()) return "";
    return pieces.size() == 1 ? pieces[0] : pieces[0] + "." + pieces[1];
}

std::optional<std::string> nonEmpty(std::optional<std::string> value) {
    if (value && value->empty()) return std::nullopt;
    return value;
}

template <class F>
auto ask(const F& lookup, std::int32_t pid) -> decltype(lookup(pid)) {
    // Calling an empty std::function would throw, so a lookup left unset counts as an unknown
    // fact.
    if (!lookup) return std::nullopt;
    return lookup(pid);
}

} // namespace

bool ResponsibleApp::adopts(const std::string& parent, const std::string& child) {
    // The parent is tested first, so a helper never adopts another helper.
    if (isAuxiliary(parent)) return false;
    if (isAuxiliary(child)) return true;
    const std::string prefix = vendorPrefix(parent);
    // Without the empty check, two identifiers that both lack a prefix would count as one vendor.
    return !prefix.empty() && prefix == vendorPrefix(child);
}

ResponsibleApp::Resolution ResponsibleApp::resolve(std::int32_t pid, const std::optional<std::string>& processBundleId,
                                                   const Lookups& lookups) {
    const std::optional<std::string> given = nonEmpty(processBundleId);
    std::optional<std::string> identifier = nonEmpty(ask(lookups.bundleId, pid));
    if (!identifier) identifier = given;
    std::int32_t reached = pid;
    std::set<std::int32_t> visited{pid};

    for (int stepsLeft = maximumSteps; stepsLeft > 0; --stepsLeft) {
        const std::optional<std::int32_t> parent = ask(lookups.parentOf, reached);
        // Pid 1 and below are no application, and a pid met before means the table loops.
        if (!parent || *parent <= 1 || !visited.insert(*parent).second) break;
        const std::optional<std::string> parentIdentifier = nonEmpty(ask(lookups.bundleId, *parent));
        if (!parentIdentifier) break;
        // While no identifier is known yet, the first parent that has one is taken without the
        // test.
        if (identifier && !adopts(*parentIdentifier, *identifier)) break;
        identifier = parentIdentifier;
        reached = *parent;
    }

    if (!identifier) {
        identifier = nonEmpty(ask(lookups.executableName, pid));
        if (!identifier) identifier = "pid " + std::to_string(pid);
        reached = pid;
    }
    return Resolution{*identifier, given, nonEmpty(ask(lookups.appName, reached))};
}

} // namespace tolvek::engine
