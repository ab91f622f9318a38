// Build-time tool: converts the CMU pronouncing dictionary (Festival's edition, from the
// Debian package festlex-cmu) into the LuxTTS lexicon TSV and side file, adds the words of a
// word list (Debian's wamerican) that the dictionary leaves to its letter trees, and merges
// in the authored rows and tables, which win.
//
//   tolvek-cmu-lexicon <dictionary> <letter-trees> <word-list> <authored.tsv> <authored-aux.json> <lexicon.tsv> <aux.json>
//
// Each output is written beside its final name and renamed into place, so a failed run
// leaves no half-written file that a later build would take as done.

#include "platform/io/FileInput.h"
#include "tools/cmu-lexicon/CmuLexicon.h"
#include "tools/cmu-lexicon/LetterTrees.h"
#include "tools/cmu-lexicon/Onsets.h"

#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

namespace {

void writeReplacing(const std::filesystem::path& file, const std::string& text) {
    const std::filesystem::path partial = file.string() + ".partial";
    {
        std::ofstream out(partial, std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        out.close();
        if (!out) throw std::runtime_error("cannot write " + partial.string());
    }
    std::filesystem::rename(partial, file);
}

std::string readOrThrow(const std::filesystem::path& file, const char* what) {
    const auto text = tolvek::io::readWholeFile(file);
    if (!text) throw std::runtime_error(std::string("cannot read ") + what + " " + file.string());
    return *text;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 8) {
        std::cerr << "usage: tolvek-cmu-lexicon <dictionary> <letter-trees> <word-list> <authored.tsv> <authored-aux.json> "
                     "<lexicon.tsv> <aux.json>\n";
        return 2;
    }
    try {
        namespace cmu = tolvek::cmulexicon;
        const std::string dictionary = readOrThrow(argv[1], "the CMU pronouncing dictionary (Debian package festlex-cmu)");
        const std::string letterTrees = readOrThrow(argv[2], "the dictionary's letter trees (Debian package festlex-cmu)");
        const std::string wordList = readOrThrow(argv[3], "the word list (Debian package wamerican)");
        const std::string authored = readOrThrow(argv[4], "the authored lexicon");
        const std::string authoredAux = readOrThrow(argv[5], "the authored side file");
        const auto entries = cmu::parseDictionary(dictionary);
        auto lexicon = cmu::convert(entries);
        cmu::addWordList(lexicon, cmu::LetterTrees::parse(letterTrees), cmu::dictionaryOnsets(entries, wordList), wordList);
        writeReplacing(argv[6], cmu::mergeLexicon(lexicon, authored));
        writeReplacing(argv[7], cmu::mergeAux(lexicon, authored, authoredAux));
    } catch (const std::exception& error) {
        std::cerr << "tolvek-cmu-lexicon: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
