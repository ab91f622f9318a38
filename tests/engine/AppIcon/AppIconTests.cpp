/*
 * Checks how a bundle id becomes a 32 x 32 PNG: the id leads to a desktop entry, the entry to an
 * icon value, the value to a file in a theme or pixmap folder, and the file to a fitted picture.
 * Most tests build a throwaway folder tree, write entries, theme indexes and single-colour icons
 * into it, and pass its paths straight to the lookup. The colour of the centre pixel then tells
 * which file was chosen, so competing icons in a test get different colours. Smaller tests cover
 * request parsing, folders taken from the environment, and the scaling itself. Tables of cases
 * build a new tree per case, so files from one cannot satisfy the next.
 */
#include "engine/AppIcon/AppIconCommand.h"
#include "engine/AppIcon/IconLookup.h"
#include "engine/AppIcon/IconRaster.h"
#include "engine/AppIcon/PngImage.h"

#include "tests/support/Subprocess.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>

using namespace tolvek::engine;
using tolvek::testing::TempDir;

namespace fs = std::filesystem;

namespace {

using Pixel = std::array<std::uint8_t, 4>;

// Pixels are stored as four bytes each, row after row without padding, which is the layout at()
// relies on. The count is a 32-bit product, so width times height must fit in that.
RgbaImage solid(std::uint32_t width, std::uint32_t height, Pixel colour) {
    RgbaImage image{width, height, {}};
    for (std::uint32_t i = 0; i < width * height; ++i) image.pixels.insert(image.pixels.end(), colour.begin(), colour.end());
    return image;
}

// Does no bounds check, so x and y must lie inside the image. Pixel (16, 16) of a 32 wide image
// starts at byte (16 * 32 + 16) * 4 = 2112. The cast makes the multiplication run in size_t.
Pixel at(const RgbaImage& image, std::uint32_t x, std::uint32_t y) {
    const std::uint8_t* p = image.pixels.data() + (static_cast<std::size_t>(y) * image.width + x) * 4;
    return {p[0], p[1], p[2], p[3]};
}

// Creates missing parent folders first, since an ofstream does not. The stream is a temporary that
// closes at the end of the statement, so the bytes are on disk for the lookup that follows. An
// existing file is replaced.
void writeFile(const std::string& path, const std::string& bytes) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// Returns void because ASSERT_TRUE needs it. A failed assertion leaves only this helper; the
// calling test carries on.
void writePng(const std::string& path, const RgbaImage& image) {
    auto png = PngImage::encode(image);
    ASSERT_TRUE(png);
    writeFile(path, std::string(png->begin(), png->end()));
}

// Uses EXPECT because an ASSERT cannot return from a function with a result. A PNG that does not
// decode marks the test as failed and yields an image of size 0 x 0.
RgbaImage decoded(const std::vector<std::uint8_t>& png) {
    auto image = PngImage::decode(png.data(), png.size(), 64);
    EXPECT_TRUE(image);
    return image.value_or(RgbaImage{});
}

constexpr Pixel kRed{255, 0, 0, 255};
constexpr Pixel kBlue{0, 0, 255, 255};
constexpr Pixel kClear{0, 0, 0, 0};

// An XDG tree in a temporary folder: data home, one data dir, a config home.
struct Desktop {
    TempDir dir;
    IconLookup::Folders folders;

    // The paths are filled in by hand instead of through Folders::fromEnvironment(), so the icons
    // and settings of the user running the tests play no part.
    Desktop() {
        folders.home = dir.file("home");
        folders.dataHome = dir.file("home/.local/share");
        folders.dataDirs = {dir.file("share")};
        folders.configHome = dir.file("home/.config");
    }
    // The id may contain slashes, which put the entry in sub-folders of "applications". The body
    // is appended inside the [Desktop Entry] group and has to end its own lines. An empty root
    // means the first data dir.
    void entry(const std::string& id, const std::string& body, const std::string& root = "") {
        writeFile((root.empty() ? folders.dataDirs[0] : root) + "/applications/" + id + ".desktop",
                  "[Desktop Entry]\nType=Application\nName=" + id + "\n" + body);
    }
    // Only builds the path. With an empty name the result ends in a slash, so its parent_path() is
    // the "apps" folder itself, which the symbolic link cases use to create that folder.
    std::string themeIcon(const std::string& theme, const std::string& size, const std::string& name) const {
        return folders.dataDirs[0] + "/icons/" + theme + "/" + size + "/apps/" + name;
    }
};

} // namespace

TEST(AppIcon, DrawsTheThemeIconOfTheDesktopEntry) {
    Desktop desktop;
    desktop.entry("com.example.Meet", "Icon=com.example.Meet\nExec=meet %U\n");
    // 16 is too small and 128 larger than needed: the 64 pixel icon is taken.
    writePng(desktop.themeIcon("hicolor", "16x16", "com.example.Meet.png"), solid(16, 16, kBlue));
    writePng(desktop.themeIcon("hicolor", "128x128", "com.example.Meet.png"), solid(128, 128, kBlue));
    // Only this icon is red, so a wrong choice of size shows as blue. Being twice as wide as high,
    // it also tests the centring.
    writePng(desktop.themeIcon("hicolor", "64x64", "com.example.Meet.png"), solid(64, 32, kRed));

    auto png = AppIconCommand::installedBundleIcon("com.example.Meet", desktop.folders);
    ASSERT_TRUE(png);
    // An RGBA PNG of 8 bits per sample: IHDR's bit depth and colour type.
    ASSERT_GT(png->size(), 26u);
    // In a PNG, 8 bytes of signature, 4 of chunk length, 4 of chunk type and 4 each for width and
    // height come first, which puts the bit depth at byte 24 and the colour type at byte 25. Type
    // 6 is colour with alpha.
    EXPECT_EQ((*png)[24], 8);
    EXPECT_EQ((*png)[25], 6);
    RgbaImage icon = decoded(*png);
    ASSERT_EQ(icon.width, 32u);
    ASSERT_EQ(icon.height, 32u);
    // The 64 x 32 icon is drawn 32 x 16 at row 8, transparent above and below.
    for (std::uint32_t y = 0; y < 32; ++y) {
        // 64 x 32 is halved to 32 x 16, leaving 32 - 16 = 16 empty rows, 8 above and 8 below. Rows
        // 8 to 23 are therefore red.
        Pixel expected = y >= 8 && y < 24 ? kRed : kClear;
        for (std::uint32_t x = 0; x < 32; x += 7) EXPECT_EQ(at(icon, x, y), expected) << x << "," << y;
    }
}

// A red square as SVG and a blue one as XPM.
constexpr const char* kRedSvg = R"(<svg xmlns="http://www.w3.org/2000/svg" width="64" height="64" viewBox="0 0 64 64">)"
                                R"(<rect width="64" height="64" fill="#ff0000"/></svg>)";
constexpr const char* kBlueSvg = R"(<svg xmlns="http://www.w3.org/2000/svg" width="64" height="64" viewBox="0 0 64 64">)"
                                 R"(<rect width="64" height="64" fill="#0000ff"/></svg>)";
// The header gives width, height, number of colours and characters per pixel, so side 16 starts
// with "16 16 1 1". The character b is bound to blue and fills each row. The last row also closes
// the array, so side must be at least 1.
std::string blueXpm(int side) {
    std::string xpm =
        "/* XPM */\nstatic char *icon[] = {\n\"" + std::to_string(side) + " " + std::to_string(side) + " 1 1\",\n\"b c #0000FF\",\n";
    for (int row = 0; row < side; ++row) xpm += "\"" + std::string(side, 'b') + "\"" + (row + 1 < side ? ",\n" : "};\n");
    return xpm;
}

// The generic application icon of a theme: green.
void genericIcon(Desktop& d, const std::string& theme = "hicolor") {
    // The generic icon lives under "mimetypes" and not "apps", so themeIcon() cannot build this
    // path.
    writePng(d.folders.dataDirs[0] + "/icons/" + theme + "/48x48/mimetypes/application-x-executable.png",
             solid(48, 48, {0, 255, 0, 255}));
}

// Separates two outcomes that are easily mixed up. An entry whose icon is absent still gets a
// picture, first the theme's generic icon and then one drawn by the program. Without a usable
// entry there is no picture at all, even when a generic icon is installed.
TEST(AppIcon, FindsIconsWhereTheDesktopLooks) {
    constexpr Pixel kGreen{0, 255, 0, 255};
    struct Case {
        const char* name;
        std::function<void(Desktop&)> setUp;
        std::optional<Pixel> centre; // none: missing
    };
    const Case cases[] = {
        {"absolute icon path",
         [](Desktop& d) {
             writePng(d.dir.file("art/meet.png"), solid(8, 8, kRed));
             d.entry("meet", "Icon=" + d.dir.file("art/meet.png") + "\n");
         },
         kRed},
        {"icon name with extension, in pixmaps",
         [](Desktop& d) {
             writePng(d.folders.dataDirs[0] + "/pixmaps/meet.png", solid(8, 8, kRed));
             d.entry("meet", "Icon=meet.png\n");
         },
         kRed},
        {"entry in the data home",
         [](Desktop& d) {
             // The entry goes to the data home while its icon stays in the data dir: the folder
             // that held the entry must not limit where the icon is searched.
             writePng(d.themeIcon("hicolor", "32x32", "meet.png"), solid(32, 32, kRed));
             d.entry("meet", "Icon=meet\n", d.folders.dataHome);
         },
         kRed},
        {"only a vector icon, in the theme",
         [](Desktop& d) {
             // No index.theme is written here, so the "scalable" folder has to be found without
             // one.
             writeFile(d.themeIcon("hicolor", "scalable", "meet.svg"), kRedSvg);
             d.entry("meet", "Icon=meet\n");
         },
         kRed},
        {"a compressed vector icon, by absolute path",
         [](Desktop& d) {
             const std::string svg = d.dir.file("art/meet.svg");
             writeFile(svg, kRedSvg);
             // gzip has to be on the PATH of the test run. The option -c writes to standard
             // output, so the plain SVG stays in place, and -n leaves name and time out of the
             // header. The quotes keep a path with blanks in one piece.
             ASSERT_EQ(std::system(("gzip -n -c '" + svg + "' > '" + d.dir.file("art/meet.svgz") + "'").c_str()), 0);
             d.entry("meet", "Icon=" + d.dir.file("art/meet.svgz") + "\n");
         },
         kRed},
        {"an X pixmap in pixmaps",
         [](Desktop& d) {
             writeFile(d.folders.dataDirs[0] + "/pixmaps/meet.xpm", blueXpm(16));
             d.entry("meet", "Icon=meet\n");
         },
         kBlue},
        {"no Icon key: the theme's generic application icon",
         [](Desktop& d) {
             genericIcon(d);
             d.entry("meet", "");
         },
         kGreen},
        {"icon not installed: the generic icon of the chosen theme",
         [](Desktop& d) {
             genericIcon(d, "Papirus");
             // The chosen theme is read from the GTK 3 settings under the config home. The generic
             // icon exists only in Papirus, so green proves that this setting was followed.
             writeFile(d.folders.configHome + "/gtk-3.0/settings.ini", "[Settings]\ngtk-icon-theme-name=Papirus\n");
             d.entry("meet", "Icon=meet\n");
         },
         kGreen},
        {"no icon anywhere: drawn here", [](Desktop& d) { d.entry("meet", "Icon=meet\n"); }, Pixel{0xe4, 0xe4, 0xe4, 255}},
        {"entry hidden by the user",
         [](Desktop& d) {
             writePng(d.themeIcon("hicolor", "32x32", "meet.png"), solid(32, 32, kRed));
             // The data home comes before the data dirs, so this hidden entry masks the visible
             // one of the same id below. The lookup must stop here and not continue to the second
             // entry, although its icon is installed.
             d.entry("meet", "Icon=meet\nHidden=true\n", d.folders.dataHome);
             d.entry("meet", "Icon=meet\n");
         },
         std::nullopt},
        {"an entry that cannot be read hides none further down",
         [](Desktop& d) {
             writePng(d.themeIcon("hicolor", "32x32", "meet.png"), solid(32, 32, kRed));
             fs::create_directories(d.folders.dataHome + "/applications");
             // Opens as a regular file, but every read fails.
             fs::create_symlink("/proc/self/mem", d.folders.dataHome + "/applications/meet.desktop");
             // Unlike the hidden entry above, a file whose content cannot be read says nothing
             // about the application, so the search has to go on to this one.
             d.entry("meet", "Icon=meet\n");
         },
         kRed},
        {"no entry", [](Desktop& d) { genericIcon(d); }, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Desktop desktop;
        c.setUp(desktop);
        const auto png = AppIconCommand::installedBundleIcon("meet", desktop.folders);
        // Compares presence before any value is used. After this line png and centre are either
        // both set or both empty, which makes the dereference of centre further down valid.
        ASSERT_EQ(png.has_value(), c.centre.has_value());
        if (!png) continue;
        const RgbaImage icon = decoded(*png);
        ASSERT_EQ(icon.width, 32u);
        ASSERT_EQ(icon.height, 32u);
        EXPECT_EQ(at(icon, 16, 16), *c.centre);
    }
}

TEST(AppIcon, FindsEntriesOfSubFolderIdentifiers) {
    // The apps list names an entry in a sub-folder by its path with "-" for "/".
    Desktop desktop;
    writePng(desktop.themeIcon("hicolor", "32x32", "meet.png"), solid(32, 32, kRed));
    // The file name has a "-" of its own, so in "kde4-meet-app" the first dash stands for a folder
    // and the second does not. The lookup has to find out which is which.
    desktop.entry("kde4/meet-app", "Icon=meet\n");
    desktop.entry("vendor/tools/x", "Icon=meet\n", desktop.folders.dataHome);
    for (const char* id : {"kde4-meet-app", "vendor-tools-x"}) {
        const auto entry = IconLookup::desktopEntry(id, desktop.folders);
        ASSERT_TRUE(entry) << id;
        EXPECT_EQ(entry->icon, "meet") << id;
        const auto png = AppIconCommand::installedBundleIcon(id, desktop.folders);
        ASSERT_TRUE(png) << id;
        EXPECT_EQ(at(decoded(*png), 16, 16), kRed) << id;
    }
    // An id must match a whole path: "kde4-meet" is only the beginning of an entry's name, and
    // "kde5-meet-app" names a folder that does not exist.
    EXPECT_FALSE(IconLookup::desktopEntry("kde4-meet", desktop.folders));
    EXPECT_FALSE(IconLookup::desktopEntry("kde5-meet-app", desktop.folders));
}

// A base folder from the environment counts only when it is an absolute path. Relative and empty
// values give the defaults below HOME, so "share" becomes "/h/.local/share" and not a folder under
// the working directory.
TEST(AppIcon, RelativeBaseFoldersFallBackToTheHomeDefaults) {
    struct Case {
        const char* dataHome;
        const char* configHome;
        std::string wantedData;
        std::string wantedConfig;
    };
    const Case cases[] = {
        {"/x/data", "/x/config", "/x/data", "/x/config"},
        {"share", ".config", "/h/.local/share", "/h/.config"},
        {"", "", "/h/.local/share", "/h/.config"},
    };
    const char* saved[] = {std::getenv("HOME"), std::getenv("XDG_DATA_HOME"), std::getenv("XDG_CONFIG_HOME")};
    // The values are copied before the first setenv, which may invalidate the pointers getenv
    // returned. Afterwards the pointers in saved serve only to tell whether a variable was set.
    const std::string kept[] = {saved[0] ? saved[0] : "", saved[1] ? saved[1] : "", saved[2] ? saved[2] : ""};
    for (const Case& c : cases) {
        ::setenv("HOME", "/h", 1);
        ::setenv("XDG_DATA_HOME", c.dataHome, 1);
        ::setenv("XDG_CONFIG_HOME", c.configHome, 1);
        const IconLookup::Folders folders = IconLookup::Folders::fromEnvironment();
        // EXPECT and not ASSERT: leaving the test here would skip the restoring below, and other
        // tests in the same process would see "/h" as HOME.
        EXPECT_EQ(folders.dataHome, c.wantedData) << c.dataHome;
        EXPECT_EQ(folders.configHome, c.wantedConfig) << c.configHome;
    }
    const char* names[] = {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME"};
    for (int i = 0; i < 3; ++i) {
        // A variable that was not set is removed again, because one set to an empty string is a
        // different state. The names must stay in the same order as saved and kept.
        if (saved[i]) {
            ::setenv(names[i], kept[i].c_str(), 1);
        } else {
            ::unsetenv(names[i]);
        }
    }
}

TEST(AppIcon, PrefersTheChosenThemeOverHicolor) {
    Desktop desktop;
    desktop.entry("meet", "Icon=meet\n");
    writePng(desktop.themeIcon("hicolor", "32x32", "meet.png"), solid(32, 32, kRed));
    // hicolor has the exact size of 32 and Papirus only 48, so blue shows that the chosen theme
    // outranks a better fitting size elsewhere.
    writePng(desktop.themeIcon("Papirus", "48x48", "meet.png"), solid(48, 48, kBlue));
    // The blanks around "=" are deliberate: the settings reader has to trim them to get the theme
    // name.
    writeFile(desktop.folders.configHome + "/gtk-3.0/settings.ini", "[Settings]\ngtk-icon-theme-name = Papirus\n");
    auto png = AppIconCommand::installedBundleIcon("meet", desktop.folders);
    ASSERT_TRUE(png);
    EXPECT_EQ(at(decoded(*png), 16, 16), kBlue);
}

TEST(AppIcon, IdentifiersThatCouldLeaveTheApplicationsFolderAreRefused) {
    Desktop desktop;
    writePng(desktop.themeIcon("hicolor", "32x32", "meet.png"), solid(32, 32, kRed));
    // An entry one folder above "applications", where "../x" would lead.
    writeFile(desktop.folders.dataDirs[0] + "/x.desktop", "[Desktop Entry]\nIcon=meet\n");
    // A proper entry "x" exists, so forms such as "x/", "/x" and "x\n" would find something if
    // they were cleaned up instead of refused.
    desktop.entry("x", "Icon=meet\n");
    for (const char* id : {"../x", "..", "a/../x", "x/", "/x", "x\n", "x\ty", ".."}) {
        SCOPED_TRACE(id);
        EXPECT_FALSE(IconLookup::isSafeIdentifier(id));
        // A refused id gives an empty result, just like an unknown application, and does not
        // throw.
        EXPECT_FALSE(AppIconCommand::installedBundleIcon(id, desktop.folders));
    }
    EXPECT_TRUE(IconLookup::isSafeIdentifier("org.mozilla.firefox_esr-2"));
    // The counterpart to the loop: the same tree does deliver an icon for the plain id, so the
    // refusals above come from the ids and not from a broken set-up.
    EXPECT_TRUE(AppIconCommand::installedBundleIcon("x", desktop.folders));
    // What the recorder names an unknown process is looked up and simply not there.
    EXPECT_FALSE(AppIconCommand::installedBundleIcon("pid 42", desktop.folders));
}

TEST(AppIcon, IdsWithBlanksAndLettersBeyondAsciiAreFound) {
    Desktop desktop;
    writePng(desktop.themeIcon("hicolor", "32x32", "zoom.png"), solid(32, 32, kRed));
    // As Wine writes its entries: the id joins the sub-folders with "-".
    desktop.entry("wine/Programs/Zoom/Start Zoom", "Icon=zoom\n");
    // Covers a blank, an accented letter and Chinese characters in one file name. The id has to
    // reach the file system with its UTF-8 bytes unchanged.
    desktop.entry("réunion 会议", "Icon=zoom\n");
    for (const char* id : {"wine-Programs-Zoom-Start Zoom", "réunion 会议"}) {
        SCOPED_TRACE(id);
        auto png = AppIconCommand::installedBundleIcon(id, desktop.folders);
        ASSERT_TRUE(png);
        EXPECT_EQ(at(decoded(*png), 16, 16), kRed);
    }
}

// A file that is found but cannot be drawn must raise RenderError. Falling back to the generic
// icon or to an empty result would make a damaged icon look like one that was never installed.
TEST(AppIcon, UnreadableIconsFailInsteadOfPassingForMissing) {
    struct Case {
        const char* name;
        // Receives the path of meet.png in all cases, including those that write SVG or XPM text
        // to it.
        std::function<void(const std::string& path)> write;
    };
    const Case cases[] = {
        {"damaged PNG", [](const std::string& p) { writeFile(p, "\x89PNG\r\n\x1a\n but not really"); }},
        {"too large a file",
         [](const std::string& p) {
             writePng(p, solid(4, 4, kRed));
             // The file begins with a complete PNG and is only lengthened to one byte over the
             // limit, so its length is what has to be rejected, not its content.
             fs::resize_file(p, AppIconCommand::kMaxIconFileBytes + 1);
         }},
        {"too many pixels", [](const std::string& p) { writePng(p, solid(AppIconCommand::kMaxIconSide + 1, 1, kRed)); }},
        {"damaged vector icon", [](const std::string& p) { writeFile(p, "<svg xmlns=\"http://www.w3.org/2000/svg\"><rect"); }},
        {"damaged X pixmap", [](const std::string& p) { writeFile(p, "/* XPM */\nstatic char *icon[] = {\"4 4 1 1\","); }},
        {"an X pixmap too wide", [](const std::string& p) { writeFile(p, blueXpm(AppIconCommand::kMaxIconSide + 1)); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Desktop desktop;
        desktop.entry("meet", "Icon=meet\n");
        c.write(desktop.themeIcon("hicolor", "32x32", "meet.png"));
        EXPECT_THROW(AppIconCommand::installedBundleIcon("meet", desktop.folders), AppIconCommand::RenderError);
    }
}

// Rejected in turn are closed input, an empty line, an object without the key, an empty id, a
// number, an array, JSON that breaks off and a bare word.
TEST(AppIcon, RequestsNeedANonEmptyBundleIdString) {
    for (std::optional<std::string> line :
         std::initializer_list<std::optional<std::string>>{std::nullopt, "", "{}", R"({"bundle_id": ""})", R"({"bundle_id": 7})",
                                                           R"(["bundle_id"])", R"({"bundle_id": "a")", "bundle_id"}) {
        // A closed input has no text to show, so the trace gets a label in its place.
        SCOPED_TRACE(line.value_or("<closed>"));
        EXPECT_THROW(AppIconCommand::parseRequest(line), AppIconCommand::CommandError);
    }
    // Other keys in the request, here "size", are accepted and may come before the id.
    EXPECT_EQ(AppIconCommand::parseRequest(R"({"size": 64, "bundle_id": "us.zoom.Zoom"})").bundleID, "us.zoom.Zoom");
}

TEST(IconRaster, FitsKeepingTheAspectRatio) {
    // Enlarged to fill the square.
    auto small = IconRaster::fit(solid(16, 16, kRed));
    ASSERT_TRUE(small);
    // The first and last corners are checked for fully opaque red, so enlarging from 16 to 32 must
    // reach the borders without fading out there.
    EXPECT_EQ(at(*small, 0, 0), kRed);
    EXPECT_EQ(at(*small, 31, 31), kRed);
    // A tall icon: columns 8 to 23.
    auto tall = IconRaster::fit(solid(10, 20, kBlue));
    ASSERT_TRUE(tall);
    // 10 x 20 is scaled by 32 / 20 = 1.6 to 16 x 32, which leaves 16 columns, 8 on each side. The
    // checks sit directly on both sides of each border to catch a shift by one.
    EXPECT_EQ(at(*tall, 7, 16), kClear);
    EXPECT_EQ(at(*tall, 8, 16), kBlue);
    EXPECT_EQ(at(*tall, 23, 16), kBlue);
    EXPECT_EQ(at(*tall, 24, 16), kClear);
    // A side of 0 has no scale factor; the result is empty.
    EXPECT_FALSE(IconRaster::fit(RgbaImage{0, 32, {}}));
}

TEST(IconRaster, TransparentPixelsLendNoColour) {
    // Three source columns each 32/3 pixels wide: target column 10 covers two thirds red
    // and one third a transparent green, which must not tint the red.
    RgbaImage image = solid(3, 1, kRed);
    // Rewrites the middle pixel, whose bytes start at 4 * 1. Its blue is already 0 from the red
    // fill, so it ends as green with alpha 0.
    image.pixels[4 * 1 + 0] = 0;
    image.pixels[4 * 1 + 1] = 255;
    image.pixels[4 * 1 + 3] = 0;
    auto fitted = IconRaster::fit(image);
    ASSERT_TRUE(fitted);
    Pixel edge = at(*fitted, 10, 16);
    // Colours have to be weighted by alpha. A plain average would give red 255 * 2 / 3 = 170 and
    // green 85; with weights the transparent pixel drops out and red stays 255. Only alpha is
    // reduced, to 255 * 2 / 3 = 170, with a tolerance of 1 for rounding.
    EXPECT_EQ(edge[0], 255);
    EXPECT_EQ(edge[1], 0);
    EXPECT_NEAR(edge[3], 170, 1);
}

namespace {

// A theme folder in the data dir: its index.theme (none when empty) and the files under it.
void writeTheme(Desktop& d, const std::string& theme, const std::string& index) {
    if (!index.empty()) writeFile(d.folders.dataDirs[0] + "/icons/" + theme + "/index.theme", index);
}
// Takes any layout below the theme folder, whereas themeIcon() always puts the size first and
// "apps" second.
std::string inTheme(const Desktop& d, const std::string& theme, const std::string& relative) {
    return d.folders.dataDirs[0] + "/icons/" + theme + "/" + relative;
}
void chooseTheme(Desktop& d, const std::string& theme) {
    writeFile(d.folders.configHome + "/gtk-3.0/settings.ini", "[Settings]\ngtk-icon-theme-name=" + theme + "\n");
}

} // namespace

TEST(AppIcon, FollowsTheThemeIndexes) {
    // Every case has a blue icon in hicolor's 32x32 folder, the last place a theme icon is
    // looked for; red is the icon the case's themes should give.
    struct Case {
        const char* name;
        std::function<void(Desktop&)> setUp;
        Pixel centre;
    };
    const Case cases[] = {
        {"folders named by context, then size",
         [](Desktop& d) {
             chooseTheme(d, "Breeze");
             writeTheme(d, "Breeze",
                        "[Icon Theme]\nDirectories=apps/16,apps/48\n[apps/16]\nSize=16\n[apps/48]\nSize=48\nType=Fixed\n");
             // Both sizes are 16 away from the wanted 32, so distance alone does not decide: the
             // larger one has to win because it can be reduced.
             writePng(inTheme(d, "Breeze", "apps/16/meet.png"), solid(16, 16, kBlue));
             writePng(inTheme(d, "Breeze", "apps/48/meet.png"), solid(48, 48, kRed));
         },
         kRed},
        {"an icon of a theme the chosen one inherits from",
         [](Desktop& d) {
             chooseTheme(d, "Child");
             // The first parent does not exist and the second follows a blank after the comma. The
             // search must pass over the one and trim the other. Child lists a folder of its own
             // but has no icon in it.
             writeTheme(d, "Child", "[Icon Theme]\nInherits=Missing, Parent\nDirectories=apps/32\n[apps/32]\nSize=32\n");
             writeTheme(d, "Parent", "[Icon Theme]\nInherits=hicolor\nDirectories=apps/32\n[apps/32]\nSize=32\n");
             writePng(inTheme(d, "Parent", "apps/32/meet.png"), solid(32, 32, kRed));
         },
         kRed},
        {"themes inheriting from each other",
         [](Desktop& d) {
             chooseTheme(d, "A");
             // Neither theme holds the icon, and B even names itself as a parent. The search has
             // to visit each theme once, end, and arrive at hicolor's blue icon.
             writeTheme(d, "A", "[Icon Theme]\nInherits=B\nDirectories=apps\n[apps]\nSize=32\n");
             writeTheme(d, "B", "[Icon Theme]\nInherits=A,B\nDirectories=apps\n[apps]\nSize=32\n");
         },
         kBlue},
        {"a size that is no number",
         [](Desktop& d) {
             chooseTheme(d, "Odd");
             // Folders a, b and c have a size that is a word, negative or followed by a unit, and
             // must be left out. "32px" must not be read as 32, which would be a perfect fit.
             // Folder d has a valid size and only a bad scale, so it stays usable.
             writeTheme(d, "Odd",
                        "[Icon Theme]\nDirectories=a,b,c,d\n[a]\nSize=big\n[b]\nSize=-32\n[c]\nSize=32px\n[d]\nSize=64\nScale=two\n");
             for (const char* folder : {"a", "b", "c"})
                 writePng(inTheme(d, "Odd", std::string(folder) + "/meet.png"), solid(32, 32, kBlue));
             writePng(inTheme(d, "Odd", "d/meet.png"), solid(64, 64, kRed));
         },
         kRed},
        {"an index without folders: the folders named by size",
         [](Desktop& d) {
             chooseTheme(d, "Plain");
             // The index names no folders at all, so the search has to fall back to the usual
             // 48x48/apps layout.
             writeTheme(d, "Plain", "[Icon Theme]\nName=Plain\n");
             writePng(inTheme(d, "Plain", "48x48/apps/meet.png"), solid(48, 48, kRed));
         },
         kRed},
        {"a folder at scale 2 has twice its size in pixels",
         [](Desktop& d) {
             chooseTheme(d, "Hi");
             // 16 at scale 2 is 16 * 2 = 32 pixels, an exact match. If the scale were ignored, 16
             // would count as too small and the blue 128 icon would be taken.
             writeTheme(d, "Hi",
                        "[Icon Theme]\nDirectories=apps/128\nScaledDirectories=apps/16@2\n[apps/16@2]\nSize=16\nScale=2\n"
                        "[apps/128]\nSize=128\n");
             writePng(inTheme(d, "Hi", "apps/16@2/meet.png"), solid(32, 32, kRed));
             writePng(inTheme(d, "Hi", "apps/128/meet.png"), solid(128, 128, kBlue));
         },
         kRed},
        {"a scalable folder whose range holds the size",
         [](Desktop& d) {
             chooseTheme(d, "Vec");
             // The range 8 to 512 contains 32, so the vector icon fits exactly and beats the 64
             // pixel one. Its nominal Size of 16 must not be what is compared.
             writeTheme(d, "Vec",
                        "[Icon Theme]\nDirectories=apps/64,apps/scalable\n[apps/64]\nSize=64\n"
                        "[apps/scalable]\nSize=16\nMinSize=8\nMaxSize=512\nType=Scalable\n");
             writePng(inTheme(d, "Vec", "apps/64/meet.png"), solid(64, 64, kBlue));
             writeFile(inTheme(d, "Vec", "apps/scalable/meet.svg"), kRedSvg);
         },
         kRed},
        {"a scalable folder whose range stops below the size",
         [](Desktop& d) {
             chooseTheme(d, "Vec");
             // Same layout, but the range ends at 16, below 32. The vector icon then counts as too
             // small and the 64 pixel icon is taken.
             writeTheme(d, "Vec",
                        "[Icon Theme]\nDirectories=apps/64,apps/scalable\n[apps/64]\nSize=64\n"
                        "[apps/scalable]\nSize=16\nMinSize=8\nMaxSize=16\nType=Scalable\n");
             writePng(inTheme(d, "Vec", "apps/64/meet.png"), solid(64, 64, kRed));
             writeFile(inTheme(d, "Vec", "apps/scalable/meet.svg"), kBlueSvg);
         },
         kRed},
        {"the index in one base folder describes the theme in every one",
         [](Desktop& d) {
             chooseTheme(d, "Split");
             writeTheme(d, "Split", "[Icon Theme]\nDirectories=apps/48\n[apps/48]\nSize=48\n");
             // The index is in the data dir and the icon in the data home, which has no index for
             // this theme.
             writePng(d.folders.dataHome + "/icons/Split/apps/48/meet.png", solid(48, 48, kRed));
         },
         kRed},
        {"listed folders and inherited themes outside the icon folders",
         [](Desktop& d) {
             chooseTheme(d, "Out");
             writeTheme(d, "Out",
                        "[Icon Theme]\nInherits=../elsewhere\nDirectories=../elsewhere/apps,/tmp\n"
                        "[../elsewhere/apps]\nSize=32\n[/tmp]\nSize=32\n");
             // These red icons lie where the "../" names lead: from the theme folder to
             // icons/elsewhere, and from the icon folder to a sibling of it. Neither may be used,
             // so hicolor's blue icon is expected.
             writePng(d.folders.dataDirs[0] + "/icons/elsewhere/apps/meet.png", solid(32, 32, kRed));
             writePng(d.folders.dataDirs[0] + "/elsewhere/apps/meet.png", solid(32, 32, kRed));
         },
         kBlue},
        {"a size folder the index does not list, in a data dir of its own (as Flatpak exports them)",
         [](Desktop& d) {
             writeTheme(d, "hicolor", "[Icon Theme]\nDirectories=16x16/apps\n[16x16/apps]\nSize=16\n");
             // Removes the blue icon the loop put there before the set-up, so that only the 16 and
             // 64 pixel icons compete.
             fs::remove(inTheme(d, "hicolor", "32x32/apps/meet.png"));
             writePng(inTheme(d, "hicolor", "16x16/apps/meet.png"), solid(16, 16, kBlue));
             // Added at the end because the helpers write to dataDirs[0]. The 64x64 folder is not
             // in hicolor's index, yet its icon must be preferred to the listed one of 16, which
             // is too small.
             d.folders.dataDirs.push_back(d.dir.file("flatpak/exports/share"));
             writePng(d.dir.file("flatpak/exports/share/icons/hicolor/64x64/apps/meet.png"), solid(64, 64, kRed));
         },
         kRed},
        {"hicolor's own index: the best of the sizes it lists",
         [](Desktop& d) {
             writeTheme(d, "hicolor",
                        "[Icon Theme]\nDirectories=16x16/apps,48x48/apps,256x256/apps\n[16x16/apps]\nSize=16\n"
                        "[48x48/apps]\nSize=48\n[256x256/apps]\nSize=256\n");
             writePng(inTheme(d, "hicolor", "16x16/apps/meet.png"), solid(16, 16, kBlue));
             writePng(inTheme(d, "hicolor", "48x48/apps/meet.png"), solid(48, 48, kRed));
             writePng(inTheme(d, "hicolor", "256x256/apps/meet.png"), solid(256, 256, kBlue));
             fs::remove(inTheme(d, "hicolor", "32x32/apps/meet.png"));
         },
         kRed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Desktop desktop;
        desktop.entry("meet", "Icon=meet\n");
        // Written before the case's set-up, since two of the cases delete this icon again.
        writePng(desktop.themeIcon("hicolor", "32x32", "meet.png"), solid(32, 32, kBlue));
        c.setUp(desktop);
        const auto png = AppIconCommand::installedBundleIcon("meet", desktop.folders);
        ASSERT_TRUE(png);
        EXPECT_EQ(at(decoded(*png), 16, 16), c.centre);
    }
}

TEST(AppIcon, ReadsIconValuesAsDesktopsWriteThem) {
    // The grey at the centre of the icon the program draws itself when no file is found, the same
    // value as in the "no icon anywhere" case above.
    constexpr Pixel kGenericBody{0xe4, 0xe4, 0xe4, 255};
    struct Case {
        const char* name;
        std::function<std::string(Desktop&)> setUp; // gives the Icon= value
        Pixel centre;
    };
    const Case cases[] = {
        {"a name with spaces",
         [](Desktop& d) {
             writePng(d.themeIcon("hicolor", "32x32", "Meet Now.png"), solid(32, 32, kRed));
             return std::string("Meet Now");
         },
         kRed},
        {"a name beyond ASCII",
         [](Desktop& d) {
             writePng(d.themeIcon("hicolor", "32x32", "réunion-会议.png"), solid(32, 32, kRed));
             return std::string("réunion-会议");
         },
         kRed},
        {"an escaped space in a path",
         [](Desktop& d) {
             writePng(d.dir.file("my art/meet.png"), solid(8, 8, kRed));
             // The folder on disk has a real blank, while the entry spells it as backslash and s.
             // The lookup has to undo the escape before it opens the path.
             return d.dir.file("my\\sart/meet.png");
         },
         kRed},
        {"a symbolic link to an icon",
         [](Desktop& d) {
             writePng(d.dir.file("art/real.png"), solid(8, 8, kRed));
             fs::create_directories(fs::path(d.themeIcon("hicolor", "32x32", "")).parent_path());
             fs::create_symlink(d.dir.file("art/real.png"), d.themeIcon("hicolor", "32x32", "meet.png"));
             return std::string("meet");
         },
         kRed},
        {"a dangling symbolic link",
         [](Desktop& d) {
             fs::create_directories(fs::path(d.themeIcon("hicolor", "32x32", "")).parent_path());
             // The target is never written. Such a link counts as a missing icon and leads to the
             // drawn one; it must not raise RenderError as a damaged file does.
             fs::create_symlink(d.dir.file("art/gone.png"), d.themeIcon("hicolor", "32x32", "meet.png"));
             return std::string("meet");
         },
         kGenericBody},
        {"a PNG named as SVG",
         [](Desktop& d) {
             // The content decides how a file is decoded, not its extension. The next case checks
             // the opposite mix-up.
             writePng(d.themeIcon("hicolor", "scalable", "meet.svg"), solid(8, 8, kRed));
             return std::string("meet");
         },
         kRed},
        {"an SVG named as PNG",
         [](Desktop& d) {
             writeFile(d.themeIcon("hicolor", "32x32", "meet.png"), kRedSvg);
             return std::string("meet.png");
         },
         kRed},
        {"one pixel",
         [](Desktop& d) {
             writePng(d.dir.file("art/dot.png"), solid(1, 1, kRed));
             return d.dir.file("art/dot.png");
         },
         kRed},
        {"a name that is a path", [](Desktop&) { return std::string("../32x32/apps/meet"); }, kGenericBody},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Desktop desktop;
        // setUp runs while the entry text is being put together, so the icon files exist and the
        // value is known before the entry is written.
        desktop.entry("meet", "Icon=" + c.setUp(desktop) + "\n");
        const auto png = AppIconCommand::installedBundleIcon("meet", desktop.folders);
        ASSERT_TRUE(png);
        const RgbaImage icon = decoded(*png);
        EXPECT_EQ(at(icon, 16, 16), c.centre);
        // The red icons in this table are all square, so they must fill the target right into the
        // corner, even when enlarged from a single pixel.
        if (c.centre == kRed) {
            EXPECT_EQ(at(icon, 0, 0), kRed);
        }
    }
}
