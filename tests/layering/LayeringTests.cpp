// The layers of the tree reach only downward: every include of the C++ sources and every
// import of the pages is checked against the rules in layering-table.json.

#include "tests/support/BuildPaths.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// One row of the table: the sources under `folder`, less the subfolders in `except`, may not reach
// a target that matches a prefix in `forbid`. An exception must equal a folder's path from the
// source root exactly, without a trailing slash.
struct Rule {
    std::string folder;
    std::vector<std::string> except;
    std::vector<std::string> forbid;
};

struct Reference {
    std::string file;   // from the source root
    std::string target; // as resolved from the source root, or a package name
};

// A reference that a rule forbids, kept with the prefix that matched so that a failure shows which
// entry of the table was broken.
struct Violation {
    std::string file;
    std::string target;
    std::string prefix;
};

// `folder` and `forbid` are required and throw when absent, so a misspelt key fails the test
// instead of leaving a rule that forbids nothing. `except` may be left out and then reads as
// empty.
std::vector<Rule> rulesOf(const json& table) {
    std::vector<Rule> rules;
    for (const json& row : table.at("rules")) {
        rules.push_back(Rule{row.at("folder").get<std::string>(), row.value("except", std::vector<std::string>{}),
                             row.at("forbid").get<std::vector<std::string>>()});
    }
    return rules;
}

// Both the check of the real tree and the scratch cases take their rules from here. If the table
// cannot be opened the stream gives no input, and the parse throws.
std::vector<Rule> tableRules() {
    std::ifstream in(tolvek::testing::sourceDir() + "/tests/layering/layering-table.json");
    return rulesOf(json::parse(in));
}

std::string readText(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Goes by the last extension alone, in lower case.
bool isCpp(const fs::path& file) {
    static const std::set<std::string> extensions{".h", ".hpp", ".c", ".cc", ".cpp"};
    return extensions.count(file.extension().string()) > 0;
}

bool isPage(const fs::path& file) {
    static const std::set<std::string> extensions{".ts", ".tsx", ".js", ".jsx", ".mjs"};
    return extensions.count(file.extension().string()) > 0;
}

// A path written from the root, without "." and ".." steps; source file extensions are
// dropped so that "host/shell" and "host/shell.ts" name the same module.
std::string fromRoot(const fs::path& path, bool dropExtension) {
    // Works on the text only, so the target need not exist: "app/ui/src/meeting/../host/shell.ts"
    // becomes "app/ui/src/host/shell" once the extension is dropped as well.
    fs::path normal = path.lexically_normal();
    // Only a known page extension goes; in "./client.api" the ".api" is part of the module's name
    // and stays.
    if (dropExtension && isPage(normal)) normal.replace_extension();
    return normal.generic_string();
}

// Finds what one file reaches by patterns over its text, not by parsing it. C++ sources are read
// line by line because an include takes one line; pages are searched as a single text because an
// import list may span several. Targets come back in the form that the rules' prefixes are written
// in.
std::vector<Reference> referencesOf(const fs::path& root, const fs::path& relative) {
    std::vector<Reference> found;
    const std::string text = readText(root / relative);
    const fs::path folder = relative.parent_path();
    const std::string file = relative.generic_string();
    if (isCpp(relative)) {
        // Only blanks may stand before the hash, which is why a commented-out include does not
        // match. Group 1 tells a quote from an angle bracket, group 2 is the path as written.
        static const std::regex include(R"(^[ \t]*#[ \t]*include[ \t]*(["<])([^">]+)[">])");
        std::istringstream lines(text);
        std::smatch match;
        for (std::string line; std::getline(lines, line);) {
            // The plain search spares lines without the word the much slower regex.
            if (line.find("include") == std::string::npos || !std::regex_search(line, match, include)) continue;
            const std::string written = match[2];
            if (match[1] == "<") {
                // Taken as written: an angle include that spells a path of the tree, such as
                // <speech/Shared/Log.h>, can still match a prefix.
                found.push_back({file, written});
                continue;
            }
            // Quoted includes name a top-level folder of the tree, or a file beside this one.
            const std::string first = written.substr(0, written.find('/'));
            // The first step must be a real folder under `root`. In speech/ASR/Model.cpp,
            // "engine/Process/Job.h" stays as it is if engine/ exists; otherwise it would become
            // speech/ASR/engine/Process/Job.h, which no rule on "engine/" matches.
            const bool rooted =
                written.find('/') != std::string::npos && first != "." && first != ".." && fs::is_directory(root / first);
            found.push_back({file, fromRoot(rooted ? fs::path(written) : folder / written, false)});
        }
    } else if (isPage(relative)) {
        // The match begins at the keyword right before the quoted name, so an import list spread
        // over lines is found by its closing `from`. The other forms are a bare import, a call of
        // import and a call of require.
        static const std::regex specifier(R"re((?:\bfrom\s*|\bimport\s*\(?\s*|\brequire\s*\(\s*)["']([^"'\n]+)["'])re");
        for (std::sregex_iterator it(text.begin(), text.end(), specifier), end; it != end; ++it) {
            const std::string written = (*it)[1];
            // Only names that start with "./" or "../" are paths; "react" or "node:fs" is a
            // package name and is compared unchanged.
            const bool relativeImport = written.rfind("./", 0) == 0 || written.rfind("../", 0) == 0;
            found.push_back({file, relativeImport ? fromRoot(folder / written, true) : written});
        }
    }
    return found;
}

// A prefix ending in "/" or ":" matches whatever starts with it: "node:" takes "node:fs". Any
// other prefix names a whole module or folder: "fs" takes "fs" and "fs/promises", but not
// "fs-helpers".
bool matches(const std::string& target, const std::string& prefix) {
    if (!prefix.empty() && (prefix.back() == '/' || prefix.back() == ':')) return target.rfind(prefix, 0) == 0;
    return target == prefix || target.rfind(prefix + "/", 0) == 0;
}

// The files a rule covers, from the root: its folder's sources less its exceptions.
std::vector<fs::path> filesOf(const fs::path& root, const Rule& rule) {
    std::vector<fs::path> files;
    // A folder that is not there gives no files instead of an exception from the iterator; the
    // test of the real tree turns that empty list into a failure.
    if (!fs::is_directory(root / rule.folder)) return files;
    // Written with the iterator itself, since skipping a folder has to be told to it during the
    // walk.
    for (auto it = fs::recursive_directory_iterator(root / rule.folder); it != fs::recursive_directory_iterator(); ++it) {
        const fs::path relative = fs::relative(it->path(), root);
        if (it->is_directory()) {
            const bool excepted = std::any_of(rule.except.begin(), rule.except.end(),
                                              [&](const std::string& e) { return relative.generic_string() == e; });
            if (excepted || it->path().filename() == "node_modules") it.disable_recursion_pending();
            continue;
        }
        if (it->is_regular_file() && (isCpp(relative) || isPage(relative))) files.push_back(relative);
    }
    // Directory order is unspecified; sorting keeps reports the same from run to run.
    std::sort(files.begin(), files.end());
    return files;
}

// A reference is listed once for each rule and prefix it matches, so overlapping entries give
// several results for one include. This matters to the tests that count them.
std::vector<Violation> violations(const fs::path& root, const std::vector<Rule>& rules) {
    std::vector<Violation> found;
    for (const Rule& rule : rules) {
        for (const fs::path& file : filesOf(root, rule)) {
            for (const Reference& reference : referencesOf(root, file)) {
                for (const std::string& prefix : rule.forbid) {
                    if (matches(reference.target, prefix)) found.push_back({reference.file, reference.target, prefix});
                }
            }
        }
    }
    return found;
}

std::string describe(const std::vector<Violation>& found) {
    std::string text;
    for (const Violation& v : found) text += v.file + " reaches " + v.target + " (forbidden: " + v.prefix + ")\n";
    return text;
}

// A temporary source tree, deleted with its contents when the object goes, so that cases cannot
// see each other's files.
class ScratchTree {
public:
    ScratchTree() {
        std::string pattern = (fs::path(::testing::TempDir()) / "layering-XXXXXX").string();
        // mkdtemp replaces the six X in place, so it needs a writable buffer, and `pattern` holds
        // the real path afterwards.
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot make a scratch folder");
        root_ = pattern;
    }
    ~ScratchTree() {
        // The overload with an error code keeps a failed removal from throwing out of the
        // destructor, which would end the program.
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    void write(const std::string& relative, const std::string& text) const {
        fs::create_directories((root_ / relative).parent_path());
        // The temporary stream closes at the end of the statement, so the text is in the file
        // before a check reads it.
        std::ofstream(root_ / relative) << text;
    }
    const fs::path& root() const { return root_; }

private:
    fs::path root_;
};

} // namespace

TEST(Layering, TodaysTreeKeepsEveryRule) {
    const fs::path root(tolvek::testing::sourceDir());
    const std::vector<Rule> rules = tableRules();
    // An empty table would otherwise pass with nothing checked.
    ASSERT_FALSE(rules.empty());
    // A rule over a folder that has gone, or that holds no sources, would pass without checking anything.
    for (const Rule& rule : rules) EXPECT_FALSE(filesOf(root, rule).empty()) << rule.folder;
    const std::vector<Violation> found = violations(root, rules);
    EXPECT_TRUE(found.empty()) << describe(found);
}

// Applies the real table, not a copy, so a change to layering-table.json can change what these
// cases expect.
TEST(Layering, RulesCatchEachWayOfReachingAcross) {
    struct Case {
        const char* name;
        const char* file;
        const char* text;
        const char* expectedTarget; // nullptr: allowed
    };
    // Expected targets are in resolved form: from speech/ASR, "../../engine/Job.h" climbs two
    // steps and becomes "engine/Job.h".
    const Case cases[] = {
        {"include from the root", "speech/ASR/Model.cpp", "#include \"engine/Process/Job.h\"\n", "engine/Process/Job.h"},
        {"include written beside the file climbs out", "speech/ASR/Model.cpp", "  #  include \"../../engine/Job.h\"\n",
         "engine/Job.h"},
        {"angle include of a tree folder", "platform/dsp/Fft.cpp", "#include <speech/Shared/Log.h>\n", "speech/Shared/Log.h"},
        {"include beside the file stays in its folder", "speech/ASR/Model.cpp", "#include \"Model.h\"\n", nullptr},
        {"include of a lower layer", "engine/Process/Job.cpp", "#include \"speech/ASR/Model.h\"\n", nullptr},
        {"commented-out include is not read", "platform/dsp/Fft.cpp", "// #include \"app/x.h\"\n", nullptr},
        {"page imports the engine's sources", "app/ui/src/meeting/View.tsx",
         "import { a } from \"../../../../engine/Protocol/Event\";\n", "engine/Protocol/Event"},
        {"page imports a node module", "app/ui/src/meeting/Store.ts", "import { readFileSync } from \"node:fs\";\n", "node:fs"},
        {"page imports a bare node module", "app/ui/src/meeting/Store.ts", "const fs = require(\"fs\");\n", "fs"},
        {"page spawns through the shell itself", "app/ui/src/meeting/Store.ts",
         "import {\n  spawnSidecar,\n} from \"../host/shell.ts\";\n", "app/ui/src/host/shell"},
        {"page loads the shell service lazily", "app/ui/src/meeting/Store.ts", "const m = await import(\"../host/shell\");\n",
         "app/ui/src/host/shell"},
        {"engine client uses the shell service", "app/ui/src/engine/Client.ts", "import { spawnSidecar } from \"../host/shell\";\n",
         nullptr},
        {"page imports a package", "app/ui/src/meeting/View.tsx", "import { useState } from \"react\";\n", nullptr},
        {"page imports a sibling named like a forbidden module", "app/ui/src/meeting/Store.ts", "import { x } from \"fs-helpers\";\n",
         nullptr},
    };
    for (const Case& c : cases) {
        ScratchTree tree;
        // Every top-level folder exists, as in the real tree.
        for (const char* top : {"platform", "speech", "engine", "app", "tools", "bench", "tests"})
            fs::create_directories(tree.root() / top);
        tree.write(c.file, c.text);
        const std::vector<Violation> found = violations(tree.root(), tableRules());
        if (!c.expectedTarget) {
            EXPECT_TRUE(found.empty()) << c.name << "\n" << describe(found);
        } else {
            // One reference must give one match; a second would mean that two entries of the table
            // overlap for it.
            ASSERT_EQ(found.size(), 1u) << c.name << "\n" << describe(found);
            EXPECT_EQ(found[0].file, c.file) << c.name;
            EXPECT_EQ(found[0].target, c.expectedTarget) << c.name;
        }
    }
}

TEST(Layering, ExceptedFolderAndNodeModulesAreNotRead) {
    ScratchTree tree;
    const std::vector<Rule> rules = rulesOf(json::parse(R"({"rules": [
        {"folder": "app", "except": ["app/ui"], "forbid": ["engine/"]}]})"));
    // Needed for "engine/Protocol/Command.h" below to count as written from the root.
    fs::create_directories(tree.root() / "engine");
    // This import and the next both climb three steps to engine/b, which the rule forbids, so only
    // the skipping of their folders keeps them out of the result.
    tree.write("app/ui/src/x.ts", "import { a } from \"../../../engine/b\";\n");
    tree.write("app/node_modules/pkg/index.js", "import { a } from \"../../../engine/b\";\n");
    tree.write("app/Shell.cpp", "#include \"app/Shell.h\"\n");
    EXPECT_TRUE(violations(tree.root(), rules).empty()) << describe(violations(tree.root(), rules));
    // The same rule must still catch a source outside the skipped folders, which shows that the
    // empty result above did not come from a rule that covers nothing.
    tree.write("app/services/Child.cpp", "#include \"engine/Protocol/Command.h\"\n");
    EXPECT_EQ(violations(tree.root(), rules).size(), 1u);
}
