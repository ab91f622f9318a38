// Keys and signatures made by the minisign tool itself (0.11; the files under minisign/),
// in the forms a release process hands them over: the files as written, with CR LF line
// ends or without the last line end, base64 of them on one line or wrapped as `base64`
// wraps it.
#include "app/services/updater/Minisign.h"
#include "tests/support/BuildPaths.h"
#include "tests/support/FileText.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <stdexcept>
#include <string>

namespace tolvek::app {
namespace {

std::string minisignFixture(const std::string& name) {
    return tolvek::testing::readFile(tolvek::testing::sourceDir() + "/tests/app/minisign/" + name);
}

// Standard base64 on a single line. sodium_init returns 0 the first time and 1 once the library is
// ready, so this may be called over and over, and a negative result alone is a failure.
std::string minisignText(const std::string& bytes) {
    EXPECT_GE(sodium_init(), 0);
    // The encoded length counts the closing NUL: three bytes need four characters, so the buffer
    // starts at 5 and ends at 4.
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    // A std::string would keep the NUL as a character of its own, and the parser would then be
    // handed text that no file holds.
    out.resize(out.size() - 1);
    return out;
}

// Lines of 76 characters, as coreutils' `base64` writes them.
std::string wrappedAt76(const std::string& text) {
    std::string out;
    // substr cuts the count at the end of the text, so 100 characters give lines of 76 and 24, 152
    // give two full lines with no empty third, and an empty text stays empty.
    for (size_t at = 0; at < text.size(); at += 76) out += text.substr(at, 76) + "\n";
    return out;
}

// Expects text with bare LF ends: a CR already in front of an LF is kept, so such a line would end
// in two of them.
std::string withCrLfEnds(const std::string& text) {
    std::string out;
    for (char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return out;
}

// Takes off every LF at the end, not just one, and works on its own copy, so the caller's text can
// serve for the next form.
std::string withoutLastLineEnd(std::string text) {
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

// Changes the first occurrence only. A text that is not found is a test failure, because the case
// would otherwise run on an unchanged file and check something other than its name says; the test
// still goes on with the text as it was.
std::string replacedOnce(std::string text, const std::string& from, const std::string& to) {
    size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

// The fields are separated by tabs. Both signature files carry this trusted comment, the prehashed
// one with a note after it, and verify must return it byte for byte.
const std::string signedReleaseComment = "timestamp:1767225600\tfile:tolvek-0.5.6.tar.gz\tversion:0.5.6";

// The file as written gives the expected key, and each other form must yield the same key bytes
// and key id. If that first parse throws, the test ends there, as there is nothing to compare
// with.
TEST(Minisign, KeyFilesInEachFormAreRead) {
    const std::string file = minisignFixture("key.pub");
    // What follows the first line, the untrusted comment. The key line keeps its own line end
    // here, so that the forms with and without one differ.
    const std::string keyLine = file.substr(file.find('\n') + 1);
    const Minisign::PublicKey expected = Minisign::parsePublicKey(file);
    const std::pair<const char*, std::string> forms[] = {
        {"base64 of the file, as configured", minisignText(file)},
        {"base64 of the file, wrapped", wrappedAt76(minisignText(file))},
        {"the file with CR LF", withCrLfEnds(file)},
        {"the file without its last line end", withoutLastLineEnd(file)},
        {"the key line alone", keyLine},
        {"the key line alone without a line end", withoutLastLineEnd(keyLine)},
        {"base64 of the key line alone", minisignText(keyLine)},
    };
    for (const auto& [name, text] : forms) {
        SCOPED_TRACE(name);
        // Caught inside the loop, so a form that is refused is reported under its name and the
        // remaining ones are still tried.
        try {
            Minisign::PublicKey key = Minisign::parsePublicKey(text);
            EXPECT_EQ(key.key, expected.key);
            EXPECT_EQ(key.keyId, expected.keyId);
        } catch (const std::exception& error) {
            ADD_FAILURE() << error.what();
        }
    }
    // Three ways to hold no key: nothing at all, a comment line with no key line after it, and
    // base64 that decodes well but to something else. Another exception type than runtime_error
    // fails too.
    for (const std::string& text : {std::string(), std::string("untrusted comment: minisign public key\n"), minisignText("not a key")})
        EXPECT_THROW(Minisign::parsePublicKey(text), std::runtime_error) << text;
}

// Checks both signing forms against the same key and package, in each wrapping a signature may
// arrive in.
TEST(Minisign, SignaturesOfTheToolVerifyInEachForm) {
    const Minisign::PublicKey key = Minisign::parsePublicKey(minisignText(minisignFixture("key.pub")));
    const std::string package = minisignFixture("package.bin");
    // The comment is the expected result of verify, and the name only tells the two signatures
    // apart in a failure's trace.
    struct Signed {
        const char* name;
        std::string file;
        std::string comment;
    };
    const Signed signatures[] = {
        // Hashed first, minisign's default ("ED"), with a trusted comment that is not ASCII.
        {"prehashed", minisignFixture("prehashed.minisig"), signedReleaseComment + "\tnote:Überarbeitung für Café ✓"},
        // The legacy form (-l, "Ed"), signing the bytes themselves.
        {"legacy", minisignFixture("legacy.minisig"), signedReleaseComment},
    };
    for (const Signed& signature : signatures) {
        const std::pair<const char*, std::string> forms[] = {
            {"base64 of the file, as the manifest holds it", minisignText(signature.file)},
            {"base64 of the file, wrapped", wrappedAt76(minisignText(signature.file))},
            {"the file itself", signature.file},
            {"the file with CR LF", withCrLfEnds(signature.file)},
            {"base64 of the file with CR LF", minisignText(withCrLfEnds(signature.file))},
            {"the file without its last line end", withoutLastLineEnd(signature.file)},
            // Nothing vouches for the untrusted comment: another one changes nothing.
            {"another untrusted comment", replacedOnce(signature.file, "untrusted comment: signature from",
                                                       "untrusted comment: signé par la clé de publication, not from")},
        };
        for (const auto& [name, text] : forms) {
            SCOPED_TRACE(std::string(signature.name) + ": " + name);
            try {
                // Equality with the trusted comment checks more than acceptance: a CR left over
                // from a CR LF form, or a letter outside ASCII that was altered on the way, would
                // show here.
                EXPECT_EQ(Minisign::verify(key, package, text), signature.comment);
            } catch (const std::exception& error) {
                ADD_FAILURE() << error.what();
            }
        }
    }
}

// Each case departs from a good signature in one respect and must be refused with the message for
// that respect, so a refusal for the wrong reason fails as well.
TEST(Minisign, WhatTheKeyDoesNotVouchForIsRefused) {
    const Minisign::PublicKey key = Minisign::parsePublicKey(minisignFixture("key.pub"));
    const std::string package = minisignFixture("package.bin");
    const std::string prehashed = minisignFixture("prehashed.minisig");
    struct Case {
        const char* name;
        std::string data;
        std::string signature;
        const char* error;
    };
    // The package and the trusted comment are vouched for separately. Changing "Café" to "Cafe"
    // leaves the package as it was signed, so the refusal has to come from the check of the
    // comment; adding one "x" to the package must fail with the package's message instead.
    const Case cases[] = {
        {"another key's signature", package, minisignFixture("other.minisig"), "the update was signed with another key"},
        {"a changed package", package + "x", prehashed, "the update's signature does not match the package"},
        {"a changed package, legacy form", package + "x", minisignFixture("legacy.minisig"),
         "the update's signature does not match the package"},
        {"a changed trusted comment", package, replacedOnce(prehashed, "Café", "Cafe"), "the update's trusted comment is not signed"},
        {"another version in the trusted comment", package, replacedOnce(prehashed, "version:0.5.6", "version:0.5.7"),
         "the update's trusted comment is not signed"},
        {"a changed algorithm", package, replacedOnce(prehashed, "RUSgasyRz6ea9", "RWSgasyRz6ea9"),
         "the update's signature does not match the package"},
        {"no trusted comment", package, replacedOnce(prehashed, "\ntrusted comment: ", "\ncomment: "),
         "the update's signature is malformed"},
        {"an empty signature", package, "", "the update's signature is malformed"},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        try {
            Minisign::verify(key, item.data, minisignText(item.signature));
            // Reached only when verify did not throw. Without this line an accepted signature
            // would pass the test silently.
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), item.error);
        }
    }
}

} // namespace
} // namespace tolvek::app
