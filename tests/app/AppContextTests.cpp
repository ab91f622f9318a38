/*
 * Checks the application context and its configuration, from a successful start to the ways it can
 * fail. AppContext::fromEmbedded yields the parsed config together with the assets, so the first
 * test can hold one against the other. createContextOnThread runs the function it is given on
 * another thread and hands back the context; an exception there ends the process, which a death
 * test observes from outside.
 */
#include "app/AppContext.h"

#include <gtest/gtest.h>

#include <pthread.h>

namespace tolvek::app {
namespace {

TEST(AppContext, TheEmbeddedConfigurationDescribesTheFiveWindows) {
    std::unique_ptr<AppContext> context = AppContext::fromEmbedded(ScopeBases{"/d", "/a", "/h"});
    const AppConfig& config = context->config;
    EXPECT_EQ(config.productName, "Tolvek");
    EXPECT_EQ(config.version, "0.5.5");
    EXPECT_EQ(config.identifier, "dev.tolvek.app");
    std::vector<std::string> labels;
    for (const WindowConfig& window : config.windows) {
        labels.push_back(window.label);
        EXPECT_TRUE(window.create) << window.label;
        EXPECT_FALSE(window.visible) << window.label;
        // Page names in the configuration have no leading slash but asset keys do: "index.html" is
        // looked up as "/index.html".
        EXPECT_TRUE(context->assets.contains("/" + window.page)) << window.page;
    }
    EXPECT_EQ(labels, (std::vector<std::string>{"main", "prompt", "popover", "widget", "onboarding"}));
    const WindowConfig* main = config.window("main");
    EXPECT_EQ(main->minWidth, 960);
    EXPECT_EQ(main->minHeight, 600);
    EXPECT_FALSE(main->backgroundThrottling);
    EXPECT_FALSE(config.window("widget")->focus);
    EXPECT_EQ(config.window("popover")->height, 1);
    // The pages hold powerful host access: no inline script, data: images only.
    EXPECT_NE(config.contentSecurityPolicy.find("script-src 'self'"), std::string::npos);
    EXPECT_NE(config.contentSecurityPolicy.find("img-src 'self' data:"), std::string::npos);
    EXPECT_EQ(config.contentSecurityPolicy.find("unsafe"), std::string::npos);
}

TEST(AppContext, CreatedOnAThreadWithAnEightMebibyteStack) {
    size_t stack = 0;
    // The size is read inside the function because pthread_self() must name the creating thread;
    // read outside, it would describe the test's own.
    std::unique_ptr<AppContext> context = createContextOnThread([&stack] {
        pthread_attr_t attributes;
        pthread_getattr_np(pthread_self(), &attributes);
        pthread_attr_getstacksize(&attributes, &stack);
        pthread_attr_destroy(&attributes);
        return AppContext::fromEmbedded(ScopeBases{"/d", "/a", "/h"});
    });
    EXPECT_TRUE(context);
    EXPECT_GE(stack, 8u * 1024 * 1024);
}

TEST(AppContextDeathTest, AFailedCreationEndsTheProcessWithStatus101AndOneLine) {
    // This style starts the test binary afresh for the child instead of only forking, which suits
    // code that uses threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The line break in the thrown text must come out as a space, so the report stays one line.
    EXPECT_EXIT(createContextOnThread([]() -> std::unique_ptr<AppContext> {
                    throw std::runtime_error("page index.html of window main is not embedded\nsecond line");
                }),
                ::testing::ExitedWithCode(101),
                "^tolvek: the generated application context failed during creation: page index.html of window main "
                "is not embedded second line\n$");
}

TEST(AppConfig, MalformedConfigurationIsAnError) {
    // The type matters: exceptions of the JSON library do not derive from std::runtime_error, so
    // one that escaped parse would fail the test.
    EXPECT_THROW(AppConfig::parse(nlohmann::json::parse(R"({"productName": "Tolvek"})")), std::runtime_error);
    nlohmann::json config = nlohmann::json::parse(R"({"productName": "T", "version": "1", "identifier": "x",
        "windows": [{"label": "main", "page": "index.html", "title": "T", "width": 0, "height": 10}],
        "security": {"capabilities": []}})");
    EXPECT_THROW(AppConfig::parse(config), std::runtime_error);
}

} // namespace
} // namespace tolvek::app
