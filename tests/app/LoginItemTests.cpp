// The autostart entry as a session reads it: GLib's own desktop-entry reader starts the
// program the entry names, from installation folders whose path holds what a user's
// folder names may hold.
#include "ServiceHarness.h"

#include "app/host/LoginItem.h"
#include "tests/support/FileText.h"

#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace tolvek::app {
namespace {

namespace fs = std::filesystem;

TEST(LoginItem, TheEntryStartsTheProgramWhateverItsPathHolds) {
    tolvek::testing::TempDir root;
    const std::string marker = root.file("started");
    const char* folders[] = {
        "plain",
        "with blanks  and\ttab",
        "quotes \"double\" and 'single'",
        "percent 100% %f %%u",
        "dollar $HOME ${PATH} `date`",
        "back\\slash \\\\ \\n \\s",
        "shell ;&|<>~*?#() = [x]",
        "naïve Ünïcödé ñ 日本",
        "line\nend",
    };
    for (const char* folder : folders) {
        SCOPED_TRACE(folder);
        const std::string program = root.path() + "/" + folder + "/tolvek";
        fs::create_directories(fs::path(program).parent_path());
        std::ofstream(program) << "#!/bin/sh\nprintf '%s' \"$0\" > '" << marker << "'\n";
        fs::permissions(program, fs::perms::owner_all);
        fs::remove(marker);

        const std::string entry = root.file("autostart/dev.tolvek.app.desktop");
        LoginItem::install(entry, program, "Tolvek");
        EXPECT_EQ(LoginItem::status(entry), "enabled");

        // The entry's own reading: the key file's value, "%%" for a "%", then the quoting.
        GKeyFile* file = g_key_file_new();
        ASSERT_TRUE(g_key_file_load_from_file(file, entry.c_str(), G_KEY_FILE_NONE, nullptr)) << tolvek::testing::readFile(entry);
        gchar* exec = g_key_file_get_string(file, G_KEY_FILE_DESKTOP_GROUP, G_KEY_FILE_DESKTOP_KEY_EXEC, nullptr);
        g_key_file_free(file);
        ASSERT_NE(exec, nullptr);
        std::string expanded;
        for (const char* c = exec; *c; ++c) {
            if (*c == '%' && c[1] == '%') ++c;
            expanded += *c;
        }
        g_free(exec);
        gchar** argv = nullptr;
        ASSERT_TRUE(g_shell_parse_argv(expanded.c_str(), nullptr, &argv, nullptr)) << expanded;
        EXPECT_EQ(g_strv_length(argv), 1u);
        EXPECT_STREQ(argv[0], program.c_str());
        g_strfreev(argv);

        // GLib looks for the program by the Exec line before its "%%" are read, so it takes
        // no entry whose path holds a "%" for one it can start.
        if (program.find('%') != std::string::npos) continue;
        GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
        ASSERT_NE(info, nullptr) << tolvek::testing::readFile(entry);
        GError* error = nullptr;
        EXPECT_TRUE(g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &error)) << (error ? error->message : "");
        if (error) g_error_free(error);
        g_object_unref(info);
        EXPECT_TRUE(testing::spinUntil([&] { return fs::exists(marker) && fs::file_size(marker) > 0; }, std::chrono::seconds(30)));
        EXPECT_EQ(tolvek::testing::readFile(marker), program) << tolvek::testing::readFile(entry);
    }
}

} // namespace
} // namespace tolvek::app
