/*
 * Turns a command's word list into a typed argument struct, or into none when the usage is wrong.
 * recordArguments looks its options up by name in any order and leaves input and exclusion words
 * to their own parsers, so it does not itself refuse a word it does not know. The settle, mic
 * control and models parsers walk the words one by one or in pairs and refuse an unknown option.
 */
#include "engine/CommandArguments.h"

#include "engine/Capture/InputDeviceSelection.h"
#include "engine/Capture/TapExclusions.h"

#include <algorithm>
#include <stdexcept>

namespace tolvek::engine {

bool startsWithDashes(const std::string& argument) { return argument.rfind("--", 0) == 0; }

namespace {

std::vector<std::string> afterCommandWord(const std::vector<std::string>& args) {
    // begin() + 1 is not valid on an empty list, hence the separate case.
    return args.empty() ? std::vector<std::string>{} : std::vector<std::string>(args.begin() + 1, args.end());
}

bool contains(const std::vector<std::string>& args, const std::string& word) {
    return std::find(args.begin(), args.end(), word) != args.end();
}

// The value after the first occurrence of `option`: none when the option is absent;
// an empty optional inside when the value is missing or begins with "--".
std::optional<std::optional<std::string>> optionValue(const std::vector<std::string>& args, const std::string& option) {
    auto it = std::find(args.begin(), args.end(), option);
    if (it == args.end()) return std::nullopt;
    if (it + 1 == args.end() || startsWithDashes(*(it + 1))) return std::optional<std::string>{};
    return std::optional<std::string>{*(it + 1)};
}

} // namespace

std::optional<RecordOptions> recordArguments(const std::vector<std::string>& args) {
    std::vector<std::string> rest = afterCommandWord(args);
    RecordOptions options;
    auto out = optionValue(rest, "--out");
    // The outer optional is none when --out is absent, the inner one when its value is missing;
    // --out is required, so both are usage errors.
    if (!out || !*out) return std::nullopt;
    options.directory = **out;
    // --scratch may be left out, but once named it needs a value.
    if (auto scratch = optionValue(rest, "--scratch")) {
        if (!*scratch) return std::nullopt;
        options.scratchDirectory = **scratch;
    }
    auto inputs = InputDeviceSelection::preferredInputUIDs(rest);
    if (!inputs) return std::nullopt;
    auto excluded = TapExclusions::arguments(rest);
    if (!excluded) return std::nullopt;
    options.preferredInputUIDs = std::move(*inputs);
    options.excludedBundleIDs = std::move(*excluded);
    options.diagnostics = contains(rest, "--debug");
    options.autoSwitchInput = contains(rest, "--auto-switch-input");
    // validate sees the options only once all are filled in; a std::invalid_argument becomes a
    // usage error and other exceptions pass through.
    try {
        options.validate();
    } catch (const std::invalid_argument&) {
        return std::nullopt;
    }
    return options;
}

std::optional<SettleArguments> settleArguments(const std::vector<std::string>& args) {
    if (args.size() < 2) return std::nullopt;
    SettleArguments result;
    result.scratchRoot = args[1];
    // Options come in pairs after the scratch root, so a lone last word is refused.
    for (std::size_t i = 2; i < args.size(); i += 2) {
        if (i + 1 >= args.size()) return std::nullopt;
        const std::string& option = args[i];
        const std::string& value = args[i + 1];
        if (option == "--dest") {
            auto eq = value.find('=');
            if (eq == std::string::npos) return std::nullopt;
            // The split is at the first '=', so a=b=c maps a to b=c, and a repeated id keeps its
            // last folder.
            result.destinations[value.substr(0, eq)] = value.substr(eq + 1);
        } else if (option == "--only") {
            result.only = value;
        } else {
            return std::nullopt;
        }
    }
    return result;
}

std::optional<MicControlArguments> micControlArguments(const std::vector<std::string>& args) {
    std::vector<std::string> rest = afterCommandWord(args);
    auto uids = InputDeviceSelection::preferredInputUIDs(rest);
    if (!uids) return std::nullopt;
    for (const auto& word : rest) {
        // The UIDs were picked out by preferredInputUIDs, so a word that is neither a known flag
        // nor one of them has no meaning here.
        if (word != "--fixture-mic-mute" && word != "--input" && !contains(*uids, word)) return std::nullopt;
    }
    return MicControlArguments{std::move(*uids), contains(rest, "--fixture-mic-mute")};
}

std::optional<ModelsArguments> modelsArguments(const std::vector<std::string>& args) {
    ModelsArguments result;
    result.selection = {ModelSelection::asr, ModelSelection::diarizer};
    std::optional<ModelMode> mode;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& word = args[i];
        std::optional<ModelMode> flag;
        if (word == "--missing") flag = ModelMode::missing;
        else if (word == "--force") flag = ModelMode::force;
        else if (word == "--verify") flag = ModelMode::verify;
        if (flag) {
            if (mode) return std::nullopt; // one mode only, even the same flag twice
            mode = flag;
        } else if (word == "--only") {
            if (i + 1 >= args.size()) return std::nullopt;
            const std::string& value = args[++i];
            if (value == "asr") result.selection = {ModelSelection::asr};
            else if (value == "diarizer") result.selection = {ModelSelection::diarizer};
            else return std::nullopt;
        } else {
            return std::nullopt;
        }
    }
    result.mode = mode.value_or(ModelMode::verify);
    // Checked after the loop so that --force and --only may come in either order. --force alone
    // still selects both models and is refused; --force --only asr passes.
    if (result.mode == ModelMode::force && result.selection.size() != 1) return std::nullopt;
    return result;
}

} // namespace tolvek::engine
