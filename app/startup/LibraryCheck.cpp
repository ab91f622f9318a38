#include "app/startup/LibraryCheck.h"

#include "platform/text/Utf8.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtk/gtk.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <stdexcept>
#include <vector>

namespace tolvek::app::LibraryCheck {

namespace {

bool isFile(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

// A folder of the meetings root that holds a track, a transcript or its note.
bool isMeetingFolder(const std::string& folder, const std::string& name) {
    for (const std::string& file :
         {std::string("mic.flac"), std::string("system.flac"), std::string("transcript.json"), name + ".md"}) {
        if (isFile(folder + "/" + file)) return true;
    }
    return false;
}

size_t countMeetingFolders(const std::string& root) {
    DIR* listing = ::opendir(root.c_str());
    if (!listing) return 0;
    size_t count = 0;
    while (dirent* entry = ::readdir(listing)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        std::string folder = root + "/" + name;
        struct stat status {};
        if (::stat(folder.c_str(), &status) == 0 && S_ISDIR(status.st_mode) && isMeetingFolder(folder, name)) ++count;
    }
    ::closedir(listing);
    return count;
}

// Where SQLite keeps the file's journals: beside the file itself, also when the library's
// path is a symbolic link to it (SQLite follows the link for them).
std::string journalBase(const std::string& path) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved) return path;
    std::string base = resolved;
    std::free(resolved);
    return base;
}

struct Connection {
    sqlite3* db = nullptr;
    ~Connection() { sqlite3_close_v2(db); }
};

enum class Verdict { sound, damaged, unknown, recover };

// The library's large tables (the transcripts, their voiceprints, their search index and
// who speaks in which meeting): the first page reads little of them, and the whole check
// reads all of them.
constexpr const char* largeTables = "('segments', 'embeddings', 'meeting_speakers')";

// What the file's own header says against what is there: a file cut short is found here
// before any page of it is read. "" when nothing is wrong that the header shows.
std::string headerDamage(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "";
    unsigned char header[100] = {};
    ssize_t got = ::read(fd, header, sizeof header);
    struct stat status {};
    bool stated = ::fstat(fd, &status) == 0;
    ::close(fd);
    if (got < static_cast<ssize_t>(sizeof header) || !stated) return "file is not a database";
    if (std::memcmp(header, "SQLite format 3", 16) != 0) return "file is not a database";
    auto number = [&header](int at) {
        return static_cast<uint32_t>(header[at]) << 24 | static_cast<uint32_t>(header[at + 1]) << 16 |
               static_cast<uint32_t>(header[at + 2]) << 8 | header[at + 3];
    };
    uint64_t pageSize = header[16] == 0 && header[17] == 1 ? 65536 : (header[16] << 8 | header[17]);
    // The page count in the header is valid only when written by the version that last
    // changed the file.
    uint32_t pages = number(28);
    if (number(24) != number(92) || pages == 0) return "";
    // A checkpoint writes the first page (and its count) before the pages it adds at the end:
    // cut short (the program was killed, the power went), it leaves the file shorter than its
    // header says, with every page still in the write-ahead log beside it, which SQLite reads.
    struct stat log {};
    if (::stat((journalBase(path) + "-wal").c_str(), &log) == 0 && log.st_size > 32) return ""; // frames past its 32-byte header
    uint64_t expected = pages * pageSize;
    if (static_cast<uint64_t>(status.st_size) < expected)
        return "the file is shorter than its header says (" + std::to_string(status.st_size) + " of " + std::to_string(expected) +
               " bytes)";
    return "";
}

// Runs the integrity check (of the whole file, or of what the first page reads);
// `findings` gets what is wrong when the verdict is `damaged`. A set `cancelled` ends it
// with the verdict `unknown`.
Verdict quickCheck(const std::string& path, int flags, Scope scope, std::string& findings, const std::atomic<bool>* cancelled) {
    if (scope == Scope::firstRead) {
        if (std::string header = headerDamage(path); !header.empty()) {
            findings = header;
            return Verdict::damaged;
        }
    }
    Connection connection;
    int rc = sqlite3_open_v2(path.c_str(), &connection.db, flags | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) return Verdict::unknown; // cannot be opened at all: the pages' own opening reports why
    sqlite3_extended_result_codes(connection.db, 1);
    sqlite3_db_config(connection.db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_busy_timeout(connection.db, 5000);
    if (cancelled) {
        sqlite3_progress_handler(
            connection.db, 1000, [](void* flag) { return static_cast<const std::atomic<bool>*>(flag)->load() ? 1 : 0; },
            const_cast<std::atomic<bool>*>(cancelled));
    }
    // Reading the schema finds a damaged schema; the tables to check come from it.
    std::vector<std::string> checks;
    if (scope == Scope::whole) {
        checks.emplace_back("PRAGMA quick_check(20)");
    } else {
        const std::string small = std::string("SELECT name FROM sqlite_schema WHERE type = 'table' AND name NOT IN ") + largeTables +
                                  " AND name NOT LIKE 'segment\\_search%' ESCAPE '\\' AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\'";
        sqlite3_stmt* tables = nullptr;
        rc = sqlite3_prepare_v2(connection.db, small.c_str(), -1, &tables, nullptr);
        if (rc == SQLITE_OK) {
            while ((rc = sqlite3_step(tables)) == SQLITE_ROW) {
                char* pragma =
                    sqlite3_mprintf("PRAGMA quick_check(%Q)", reinterpret_cast<const char*>(sqlite3_column_text(tables, 0)));
                checks.emplace_back(pragma);
                sqlite3_free(pragma);
            }
            if (rc == SQLITE_DONE) rc = SQLITE_OK;
        }
        sqlite3_finalize(tables);
    }
    std::vector<std::string> rows;
    for (const std::string& check : checks) {
        if (rc != SQLITE_OK) break;
        sqlite3_stmt* statement = nullptr;
        rc = sqlite3_prepare_v2(connection.db, check.c_str(), -1, &statement, nullptr);
        if (rc == SQLITE_OK) {
            while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
                const unsigned char* text = sqlite3_column_text(statement, 0);
                std::string row = text ? reinterpret_cast<const char*>(text) : "";
                if (row != "ok") rows.push_back(std::move(row));
            }
            if (rc == SQLITE_DONE) rc = SQLITE_OK;
        }
        sqlite3_finalize(statement);
    }
    std::string message = sqlite3_errmsg(connection.db);
    switch (rc & 0xff) {
    case SQLITE_OK: break;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_IOERR:
    case SQLITE_FORMAT: findings = message; return Verdict::damaged;
    case SQLITE_READONLY:
        return rc == SQLITE_READONLY_ROLLBACK || rc == SQLITE_READONLY_RECOVERY ? Verdict::recover : Verdict::unknown;
    default: return Verdict::unknown; // busy, locked, out of memory, cancelled: nothing is known about the file
    }
    if (rows.empty()) return Verdict::sound;
    for (const std::string& row : rows) findings += (findings.empty() ? "" : "; ") + row;
    return Verdict::damaged;
}

void copyFile(const std::string& from, const std::string& to) {
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) throw std::runtime_error(from + ": " + std::strerror(errno));
    std::string temporary = to + ".partial";
    int out = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (out < 0) {
        int error = errno;
        ::close(in);
        throw std::runtime_error(temporary + ": " + std::strerror(error));
    }
    char buffer[65536];
    int error = 0;
    for (;;) {
        ssize_t got = ::read(in, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            error = got < 0 ? errno : 0;
            break;
        }
        for (ssize_t done = 0; done < got && error == 0;) {
            ssize_t put = ::write(out, buffer + done, static_cast<size_t>(got - done));
            if (put < 0 && errno != EINTR) error = errno;
            else if (put > 0) done += put;
        }
        if (error != 0) break;
    }
    if (error == 0 && ::fsync(out) != 0) error = errno;
    ::close(in);
    if (::close(out) != 0 && error == 0) error = errno;
    if (error == 0 && ::rename(temporary.c_str(), to.c_str()) != 0) error = errno;
    if (error != 0) {
        ::unlink(temporary.c_str());
        throw std::runtime_error(to + ": " + std::strerror(error));
    }
}

// "text." stays as it is; "text" gains its full stop.
std::string sentence(std::string text) {
    while (!text.empty() && (text.back() == ' ' || text.back() == '\n')) text.pop_back();
    if (!text.empty() && text.back() != '.') text += '.';
    return text;
}

// A modal dialog before any window exists; answers the button chosen (the first one when
// the dialog is closed otherwise, which is also the default).
gint ask(GtkMessageType type, const char* role, const std::string& primary, const std::string& secondary,
         std::initializer_list<std::pair<const char*, gint>> buttons) {
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE, "%s", primary.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", secondary.c_str());
    for (const auto& [label, response] : buttons) gtk_dialog_add_button(GTK_DIALOG(dialog), label, response);
    gint fallback = buttons.begin()->second;
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), fallback);
    gtk_window_set_title(GTK_WINDOW(dialog), "Tolvek");
    gtk_window_set_role(GTK_WINDOW(dialog), role);
    gint response = gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    return response == GTK_RESPONSE_DELETE_EVENT || response == GTK_RESPONSE_NONE ? fallback : response;
}

} // namespace

std::string databasePath(const ScopeBases& bases) { return bases.appData + "/tolvek.db"; }

std::string meetingsRoot(const ScopeBases& bases) { return bases.document + "/Tolvek"; }

Files inspectFiles(const ScopeBases& bases) {
    Files files;
    struct stat status {};
    bool there = ::stat(databasePath(bases).c_str(), &status) == 0;
    if (there && status.st_size > 0) {
        files.state = FileState::present;
        return files;
    }
    files.meetingFolders = countMeetingFolders(meetingsRoot(bases));
    if (files.meetingFolders > 0) files.state = there ? FileState::empty : FileState::missing;
    return files;
}

std::string damage(const std::string& databasePath, Scope scope, const std::atomic<bool>* cancelled) {
    std::string findings;
    Verdict verdict = quickCheck(databasePath, SQLITE_OPEN_READONLY, scope, findings, cancelled);
    // A write cut short by a crash is rolled back by SQLite on the next read, which a
    // read-only connection may not do; that is ordinary recovery, not damage.
    if (verdict == Verdict::recover) verdict = quickCheck(databasePath, SQLITE_OPEN_READWRITE, scope, findings, cancelled);
    return verdict == Verdict::damaged ? (findings.empty() ? "the database cannot be read" : findings) : "";
}

std::string keepCopy(const std::string& databasePath) {
    struct stat status {};
    if (::stat(databasePath.c_str(), &status) != 0) throw std::runtime_error(databasePath + ": " + std::strerror(errno));
    std::tm parts{};
    ::gmtime_r(&status.st_mtim.tv_sec, &parts);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &parts);
    std::string copy = databasePath + ".damaged-" + stamp;
    struct stat kept {};
    if (!(::stat(copy.c_str(), &kept) == 0 && kept.st_size == status.st_size)) copyFile(databasePath, copy);
    const std::string journals = journalBase(databasePath);
    for (const char* journal : {"-journal", "-wal"}) {
        if (isFile(journals + journal) && !isFile(copy + journal)) copyFile(journals + journal, copy + journal);
    }
    return copy;
}

std::string refusalFor(const ScopeBases& bases, Scope scope, const std::atomic<bool>* cancelled) {
    if (inspectFiles(bases).state != FileState::present) return "";
    const std::string path = databasePath(bases);
    std::string findings = damage(path, scope, cancelled);
    if (findings.empty()) return "";
    std::string kept;
    try {
        kept = "a copy of it is kept at " + keepCopy(path);
    } catch (const std::exception& error) {
        kept = "a copy of it could not be made (" + std::string(error.what()) + ")";
    }
    // Said only of folders that are there: a library without any would be told of nothing.
    const std::string root = meetingsRoot(bases);
    const size_t folders = countMeetingFolders(root);
    const std::string untouched = folders == 0   ? ""
                                  : folders == 1 ? " Your meeting folder in " + root + " is intact."
                                                 : " Your meeting folders in " + root + " are intact.";
    return sentence("Tolvek's library is damaged: " + findings) + " Tolvek has not changed " + path + "; " + kept + "." + untouched;
}

bool confirmStart(const ScopeBases& bases) {
    Files files = inspectFiles(bases);
    if (files.state != FileState::missing && files.state != FileState::empty) return true;
    const std::string folders =
        std::to_string(files.meetingFolders) + (files.meetingFolders == 1 ? " meeting folder" : " meeting folders");
    const std::string primary = files.state == FileState::missing ? "Tolvek's library is missing" : "Tolvek's library is empty";
    const std::string secondary =
        "The library database " + databasePath(bases) + (files.state == FileState::missing ? " does not exist" : " is empty") +
        ", but " + meetingsRoot(bases) + " holds " + folders +
        ". A new library starts empty: those meetings stay in their folders but are not listed. To keep them "
        "listed, quit and restore the library from a backup.";
    return ask(GTK_MESSAGE_WARNING, "library-missing", primary, secondary,
               {{"_Quit", GTK_RESPONSE_CANCEL}, {"_Start a new library", GTK_RESPONSE_ACCEPT}}) == GTK_RESPONSE_ACCEPT;
}

std::string writeFailure(const ScopeBases& bases) {
    const std::string path = databasePath(bases);
    const std::string journals = journalBase(path);
    for (const std::string& file : {path, journals + "-journal", journals + "-wal", journals + "-shm"}) {
        // Opening for writing changes nothing, and asks what SQLite will ask: the mode, an
        // immutable flag and a read-only mount all refuse it, also to root.
        int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        if (fd >= 0) {
            ::close(fd);
            continue;
        }
        if (errno == ENOENT) continue;
        return "Tolvek's library file " + file + " cannot be written: " + std::strerror(errno) + ".";
    }
    return "";
}

std::string unnamedFolder(const ScopeBases& bases) {
    const std::pair<const char*, const std::string*> folders[] = {{"documents folder", &bases.document},
                                                                  {"data folder", &bases.appData}};
    for (const auto& [role, path] : folders) {
        if (!tolvek::text::isValidUtf8(*path))
            return std::string("Tolvek's ") + role + " " + tolvek::text::escapeInvalidUtf8(*path) + " is not named in UTF-8.";
    }
    return "";
}

void showUnnamedFolder(const std::string& failure) {
    ask(GTK_MESSAGE_ERROR, "folder-unnamed", "Tolvek cannot name its folders",
        failure + " Tolvek names the files of its meetings in UTF-8 text, so it does not start where it would not find them again. "
                  "Rename the folder, or give Tolvek one named in UTF-8 (the documents folder of your desktop's user folders, or "
                  "XDG_DATA_HOME), and start Tolvek again.",
        {{"_Quit", GTK_RESPONSE_CANCEL}});
}

void showWriteFailure(const ScopeBases& bases, const std::string& failure) {
    ask(GTK_MESSAGE_ERROR, "library-unwritable", "Tolvek cannot write its library",
        failure +
            " Tolvek keeps every meeting it records in its library, so it does not start on one it cannot write: nothing "
            "would be kept. Make " +
            databasePath(bases) + " writable for you and start Tolvek again.",
        {{"_Quit", GTK_RESPONSE_CANCEL}});
}

void showLockFailure(const ScopeBases& bases, const std::string& failure) {
    ask(GTK_MESSAGE_ERROR, "library-lock", "Tolvek cannot lock its library",
        failure +
            " Tolvek works on a library only while it holds the lock beside it, so that two copies of Tolvek never record "
            "into the same library. Remove what stands in the lock's place, or make " +
            bases.appData + " writable for you, and start Tolvek again.",
        {{"_Quit", GTK_RESPONSE_CANCEL}});
}

} // namespace tolvek::app::LibraryCheck
