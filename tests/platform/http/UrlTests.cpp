#include "platform/http/Url.h"

#include <gtest/gtest.h>

using namespace tolvek::http;

TEST(Url, ParsesAbsoluteUrlsOnly) {
    const auto parts = parseUrl("https://User:pw@Example.com:8443/a/b?x=1");
    ASSERT_TRUE(parts);
    EXPECT_EQ(parts->scheme, "https");
    EXPECT_EQ(parts->host, "example.com");
    EXPECT_EQ(parts->port, 8443);
    EXPECT_EQ(parts->path, "/a/b");
    EXPECT_EQ(parts->query, "x=1");
    EXPECT_TRUE(parts->hasUserInfo);
    EXPECT_EQ(parseUrl("http://proxy")->effectivePort(), 80);
    for (const char* bad : {"", "proxy:3128", "a b", "http://host/a b", "http://host/\x01", "http://h/<x>", "/path"}) {
        EXPECT_FALSE(parseUrl(bad)) << bad;
    }
}

TEST(Url, PercentEncodesOnlyWhatAPathCannotHold) {
    EXPECT_EQ(percentEncodePath("v3/fp16/Sortformer_v2.1.mlmodelc/weights/weight.bin"),
              "v3/fp16/Sortformer_v2.1.mlmodelc/weights/weight.bin");
    EXPECT_EQ(percentEncodePath("a b/%#?ü"), "a%20b/%25%23%3F%C3%BC");
    EXPECT_EQ(percentEncodePath("!$&'()*+,;=:@-._~"), "!$&'()*+,;=:@-._~");
}

TEST(Url, OriginsAndLoopback) {
    EXPECT_TRUE(sameOrigin(*parseUrl("https://h.example/a"), *parseUrl("https://H.example:443/b")));
    EXPECT_FALSE(sameOrigin(*parseUrl("http://127.0.0.1:80/a"), *parseUrl("http://127.0.0.1:81/a")));
    EXPECT_FALSE(sameOrigin(*parseUrl("http://h.example/a"), *parseUrl("https://h.example/a")));
    EXPECT_TRUE(isLoopbackHost("127.0.0.1"));
    EXPECT_TRUE(isLoopbackHost("[::1]"));
    EXPECT_FALSE(isLoopbackHost("128.0.0.1"));
    EXPECT_EQ(resolveReference("http://h/a/b?q", "../c"), "http://h/c");
    EXPECT_EQ(resolveReference("http://h/a", "https://o/x"), "https://o/x");
}

TEST(Url, RedactsUserInfo) {
    EXPECT_EQ(redactUserInfo("http://alice:s3cret@proxy.example"), "http://***@proxy.example");
    EXPECT_EQ(redactUserInfo("alice:s3cret@proxy:3128/x@y"), "***@proxy:3128/x@y");
    EXPECT_EQ(redactUserInfo("http://proxy:3128/a@b"), "http://proxy:3128/a@b");
}
