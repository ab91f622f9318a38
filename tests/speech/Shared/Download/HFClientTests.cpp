/*
 * Exercises the static helpers of HFClient: picking a token from the environment, attaching it to
 * a request, telling markup from JSON, and reading the Retry-After and Link headers. The parsing
 * tests hand a made-up body or response to a helper and compare the result, while one token test
 * sends a request to a scripted server to see which headers arrive. Token choice and hub address
 * come from process-wide state, so variables are changed inside scopes that put them back, and
 * tests that depend on the hub address reset the registry first.
 */
#include "HubTestSupport.h"

#include "speech/Shared/Download/DownloadError.h"
#include "speech/Shared/Download/HFClient.h"

#include "tests/support/ScriptedHttpServer.h"

#include <gtest/gtest.h>

using namespace kelvane;
using hubtest::EnvironmentScope;

namespace {

tolvek::http::Response withHeader(const std::string& name, const std::string& value) {
    tolvek::http::Response response;
    response.status = 200;
    response.headers.set(name, value);
    return response;
}

// authorize changes the request in place and nothing is sent, so the result shows the header
// decision alone. nullopt means no header was added, which differs from a header with an empty
// token.
std::optional<std::string> authorizationFor(const std::string& url) {
    tolvek::http::Request request;
    request.url = url;
    HFClient::authorize(request);
    return request.headers.value("Authorization");
}

} // namespace

TEST(HFClient, TheFirstTokenVariableThatIsSetWinsEvenWhenEmpty) {
    // The scopes save the outer values before the plain setenv and unsetenv calls below, and their
    // destructors bring those values back however often the test changes the variables in between.
    EnvironmentScope first{"HF_TOKEN", std::nullopt};
    EnvironmentScope second{"HUGGING_FACE_HUB_TOKEN", std::nullopt};
    EnvironmentScope third{"HUGGINGFACEHUB_API_TOKEN", "third"};
    // The variable of lowest rank is set first and the higher ones are added on top, so each
    // expectation shows one variable overriding those already set.
    EXPECT_EQ(HFClient::huggingFaceToken(), "third");
    setenv("HUGGING_FACE_HUB_TOKEN", "second", 1);
    EXPECT_EQ(HFClient::huggingFaceToken(), "second");
    setenv("HF_TOKEN", "first", 1);
    EXPECT_EQ(HFClient::huggingFaceToken(), "first");
    setenv("HF_TOKEN", "", 1); // cleared on purpose: the later variables are not consulted
    EXPECT_EQ(HFClient::huggingFaceToken(), "");
    // The same rule for the middle variable: the third still holds "third" here, yet the empty
    // second one ends the search.
    unsetenv("HF_TOKEN");
    setenv("HUGGING_FACE_HUB_TOKEN", "", 1);
    EXPECT_EQ(HFClient::huggingFaceToken(), "");
    unsetenv("HUGGING_FACE_HUB_TOKEN");
    unsetenv("HUGGINGFACEHUB_API_TOKEN");
    // With none of the three set the answer is nullopt, not "", so callers can tell "no token"
    // from "token cleared".
    EXPECT_EQ(HFClient::huggingFaceToken(), std::nullopt);
}

TEST(HFClient, AnEmptyTokenIsSentAsAnEmptyBearerOnlyToTheHub) {
    ModelRegistry::resetForTesting();
    EnvironmentScope token{"HF_TOKEN", ""};
    // A usable token of lower rank is present on purpose. A search that skipped the empty HF_TOKEN
    // would give "Bearer older" instead of "Bearer ".
    EnvironmentScope older{"HUGGING_FACE_HUB_TOKEN", "older"};
    // Both registry variables are unset because a value from the developer's shell would move the
    // hub away from huggingface.co and change which of the two addresses gets the header.
    EnvironmentScope registry{"REGISTRY_URL", std::nullopt};
    EnvironmentScope modelRegistry{"MODEL_REGISTRY_URL", std::nullopt};
    EXPECT_EQ(authorizationFor("https://huggingface.co/api/models/o/r/tree/main"), "Bearer ");
    EXPECT_EQ(authorizationFor("https://elsewhere.example/o/r"), std::nullopt);
}

TEST(HFClient, TokenGoesOnlyToTheConfiguredHubOverHttps) {
    ModelRegistry::resetForTesting();
    EnvironmentScope token{"HF_TOKEN", "secret"};
    EnvironmentScope registry{"REGISTRY_URL", std::nullopt};
    EnvironmentScope modelRegistry{"MODEL_REGISTRY_URL", std::nullopt};
    EXPECT_EQ(authorizationFor("https://huggingface.co/api/models/o/r/tree/main"), "Bearer secret");
    // The port counts as part of the hub's identity: 8443 is not the 443 that https implies, so
    // the right host name is not enough.
    EXPECT_EQ(authorizationFor("https://huggingface.co:8443/o/r"), std::nullopt);
    EXPECT_EQ(authorizationFor("http://huggingface.co/o/r"), std::nullopt);
    EXPECT_EQ(authorizationFor("https://elsewhere.example/o/r"), std::nullopt);

    setenv("REGISTRY_URL", "http://mirror.example", 1); // plain HTTP would carry it in the clear
    EXPECT_EQ(authorizationFor("http://mirror.example/o/r"), std::nullopt);
    // Loopback is the exception to the HTTPS rule, since the traffic stays on the machine. The
    // port must still match: 8080 is configured, so 8081 gets nothing.
    setenv("REGISTRY_URL", "http://127.0.0.1:8080", 1);
    EXPECT_EQ(authorizationFor("http://127.0.0.1:8080/o/r"), "Bearer secret");
    EXPECT_EQ(authorizationFor("http://127.0.0.1:8081/o/r"), std::nullopt);
}

// Tokens as users set them, often from a file: the white space around them is not part of
// the token, and the hub receives the token alone.
TEST(HFClient, TokensAsUsersSetThem) {
    ModelRegistry::resetForTesting();
    EnvironmentScope second{"HUGGING_FACE_HUB_TOKEN", std::nullopt};
    EnvironmentScope third{"HUGGINGFACEHUB_API_TOKEN", std::nullopt};
    struct Case {
        std::string value;
        std::string token;
    };
    // Trimming covers line feed, carriage return, tab and blanks at both ends. A value of just
    // "\n" trims to an empty token that still counts as set, so it is sent as "Bearer " and not
    // left out.
    const Case cases[] = {
        {"hf_secret", "hf_secret"},
        {"hf_secret\n", "hf_secret"},
        {"hf_secret\r\n", "hf_secret"},
        {"  hf_secret \t", "hf_secret"},
        {"\n", ""},
    };
    tolvek::testing::ScriptedHttpServer hub([](const tolvek::testing::ScriptedHttpServer::Request&) {
        return tolvek::testing::responseHead("200 OK", {"Content-Length: 2"}) + "[]";
    });
    // Making the scripted server the configured hub is what lets authorize attach the token to a
    // request for it. The server has to exist first, because its address is only known from the
    // running object.
    EnvironmentScope registry{"REGISTRY_URL", hub.baseUrl()};
    EnvironmentScope modelRegistry{"MODEL_REGISTRY_URL", std::nullopt};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        // Built anew in each round, so the outer HF_TOKEN is back before the next case sets its
        // own.
        EnvironmentScope token{"HF_TOKEN", c.value};
        EXPECT_EQ(HFClient::huggingFaceToken(), c.token);
        tolvek::http::Request request;
        request.url = hub.baseUrl() + "/api/models/o/r/tree/main";
        request.timeout = 30;
        HFClient::authorize(request);
        EXPECT_EQ(tolvek::http::Session().data(request).response.status, 200);
        // Fatal on purpose: back() on an empty list below would be undefined behaviour.
        ASSERT_FALSE(hub.requests().empty());
        // Requests pile up over the rounds, so the last one belongs to the current case.
        const auto received = hub.requests().back();
        EXPECT_EQ(received.header("authorization"), "Bearer " + c.token);
        // "identity" asks the server for an uncompressed body, so the bytes transferred are the
        // bytes of the content itself.
        EXPECT_EQ(received.header("accept-encoding"), "identity");
    }
}

TEST(HFClient, MarkupDetection) {
    // Leading white space is skipped and letter case is ignored. An XML prolog counts as markup as
    // well, since error pages may come as XML.
    EXPECT_TRUE(HFClient::looksLikeHTML("  \n<!DOCTYPE HTML><html>"));
    EXPECT_TRUE(HFClient::looksLikeHTML("<?xml version=\"1.0\"?><Error/>"));
    EXPECT_TRUE(HFClient::looksLikeHTML("<HTML>"));
    EXPECT_FALSE(HFClient::looksLikeHTML("{\"a\":1}"));
    EXPECT_FALSE(HFClient::looksLikeHTML(""));
    EXPECT_FALSE(HFClient::looksLikeHTML(std::string(600, ' ') + "<html>")); // beyond the first 512 bytes

    EXPECT_THROW(HFClient::validateJSONResponse("<Error><Code>x</Code></Error>", "p"), DownloadError);
    try {
        // The three leading white space characters are dropped, leaving 12 characters of tags and
        // 200 of filler. Of these 212 the error keeps the first 100 as its detail, so a huge page
        // does not end up in a message.
        HFClient::validateJSONResponse("\n  <html><body>" + std::string(200, 'x'), "ANE");
        FAIL() << "no error";
    } catch (const DownloadError& error) {
        EXPECT_EQ(error.kind(), DownloadError::Kind::htmlErrorResponse);
        EXPECT_EQ(error.detail().size(), 100u);
        EXPECT_EQ(error.detail().substr(0, 6), "<html>");
    }
    // A JSON array whose 512th byte cuts a two-byte character.
    std::string json = "[\"" + std::string(509, 'a') + "\xC3\xA9\"]";
    // Two opening bytes and 509 letters make 511, so 0xC3 is byte 512 and its partner 0xA9 is byte
    // 513. A check that looks at the first 512 bytes sees half a character and must still accept
    // the body.
    EXPECT_NO_THROW(HFClient::validateJSONResponse(json, "p"));
}

TEST(HFClient, RetryAfterValues) {
    // The current time is passed in rather than read from the clock, so the date cases give exact
    // differences.
    const std::time_t now = 1'700'000'000;
    char future[64], past[64];
    std::tm tm{};
    std::time_t at = now + 10;
    // HTTP dates are in GMT, so the text is built with gmtime_r; local time would shift the
    // expected seconds by the zone offset.
    gmtime_r(&at, &tm);
    std::strftime(future, sizeof future, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    at = now - 100;
    gmtime_r(&at, &tm);
    std::strftime(past, sizeof past, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    struct Case {
        std::string value;
        std::optional<double> seconds;
    };
    // Numbers may have a fraction, and negative ones become 0. A date turns into its distance from
    // now, so now + 10 gives 10 and now - 100 gives 0 rather than -100. A leading blank or a plain
    // word gives nullopt, which leaves the wait to the caller.
    const Case cases[] = {{"120", 120.0}, {"-5", 0.0}, {" 120", std::nullopt}, {"1.5", 1.5},
                          {future, 10.0}, {past, 0.0}, {"soon", std::nullopt}};
    for (const Case& c : cases) EXPECT_EQ(HFClient::retryAfter(withHeader("Retry-After", c.value), now), c.seconds) << c.value;
    EXPECT_EQ(HFClient::retryAfter(tolvek::http::Response{}), std::nullopt);
}

// Servers still send the two older forms an HTTP date may take; each is a time to wait for,
// whatever the local zone, and a two-digit year is never read as one decades ahead.
TEST(HFClient, RetryAfterDatesInEveryHttpForm) {
    const auto formatted = [](const char* format, std::time_t at) {
        std::tm tm{};
        gmtime_r(&at, &tm);
        char text[80];
        std::strftime(text, sizeof text, format, &tm);
        return std::string(text);
    };
    constexpr const char* rfc850 = "%A, %d-%b-%y %H:%M:%S GMT";
    // %e pads a one-digit day with a blank, so the text has two blanks before the 6. This form
    // names no zone and is still read as GMT.
    constexpr const char* asctime = "%a %b %e %H:%M:%S %Y";
    const std::time_t twoDigitDay = 1'700'000'000;    // Tue Nov 14 22:13:20 2023
    const std::time_t singleDigitDay = 1'699'228'800; // Mon Nov  6 00:00:00 2023
    struct Case {
        std::string value;
        std::time_t now;
        std::optional<double> seconds;
    };
    // Around the turn of the century now is 946,684,790, ten seconds before 2000 began, and the
    // date lies ten seconds after it, hence 20. The rejected values each break one rule: a short
    // weekday in the dashed form, an unknown weekday, a three-digit year, a zone other than GMT,
    // hour 24, text after the year, and a negative hour.
    const Case cases[] = {
        {formatted(rfc850, twoDigitDay + 10), twoDigitDay, 10.0},
        {formatted(rfc850, twoDigitDay - 100), twoDigitDay, 0.0},
        {formatted(rfc850, singleDigitDay + 90), singleDigitDay, 90.0},
        {formatted("%A, %d-%b-%Y %H:%M:%S GMT", twoDigitDay + 20), twoDigitDay, 20.0},
        {formatted(asctime, singleDigitDay + 30), singleDigitDay, 30.0}, // "Mon Nov  6 00:00:30 2023"
        {formatted(asctime, twoDigitDay + 5), twoDigitDay, 5.0},
        {formatted(asctime, twoDigitDay - 5), twoDigitDay, 0.0},
        // 99 is 1999, long past, not 2099; 94 is 1994.
        {"Friday, 31-Dec-99 23:59:59 GMT", twoDigitDay, 0.0},
        {"Sunday, 06-Nov-94 08:49:37 GMT", twoDigitDay, 0.0},
        // Near a century's end a two-digit year a little ahead is in the next one.
        {"Thursday, 01-Jan-00 00:00:10 GMT", 946'684'800 - 10, 20.0},
        // Not HTTP dates.
        {"Sun, 06-Nov-94 08:49:37 GMT", twoDigitDay, std::nullopt},
        {"Funday, 06-Nov-94 08:49:37 GMT", twoDigitDay, std::nullopt},
        {"Sunday, 06-Nov-994 08:49:37 GMT", twoDigitDay, std::nullopt},
        {"Sunday, 06-Nov-94 08:49:37 CET", twoDigitDay, std::nullopt},
        {"Sun Nov  6 24:49:37 1994", twoDigitDay, std::nullopt},
        {"Sun Nov  6 08:49:37 1994 GMT", twoDigitDay, std::nullopt},
        {"Sun, 06 Nov 2023 -1:49:37 GMT", twoDigitDay, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(HFClient::retryAfter(withHeader("Retry-After", c.value), c.now), c.seconds) << c.value;
}

TEST(HFClient, NextPageFromLinkHeader) {
    struct Case {
        std::string link;
        std::optional<std::string> next;
    };
    // The relation is matched without regard to case, with or without quotes, and as one word of a
    // list such as "first next". A link with another relation, with none, or with a target that is
    // no URL gives nullopt, which ends paging.
    const Case cases[] = {
        {"<https://h.example/p1>; rel=\"prev\", <https://h.example/p3>; rel=\"next\"", "https://h.example/p3"},
        {"<https://h.example/p2>; rel=NEXT", "https://h.example/p2"},
        {"<https://h.example/p2>; rel=\"first next\"", "https://h.example/p2"},
        {"<https://h.example/p1>; rel=\"prev\"", std::nullopt},
        {"<https://h.example/p1>", std::nullopt},
        {"<not a url>; rel=\"next\"", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(HFClient::nextPageURL(withHeader("Link", c.link)), c.next) << c.link;
}
