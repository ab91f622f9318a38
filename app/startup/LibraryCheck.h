#pragma once

#include "app/capabilities/ScopeBases.h"

#include <atomic>
#include <cstddef>
#include <string>

// The library database is checked before anything opens it: a damaged file is never
// written to (the SQL service refuses it, and a copy is kept beside it), and a database
// that is missing or empty while meeting folders exist is only replaced when the user
// says so.
namespace tolvek::app::LibraryCheck {

// $APPDATA/tolvek.db, the one database file the pages may open.
std::string databasePath(const ScopeBases& bases);
// $DOCUMENT/Tolvek, the default meetings root (the only one known without the database).
std::string meetingsRoot(const ScopeBases& bases);

enum class FileState {
    fresh,   // no database and no meeting folders: a first start
    present, // a database file with content
    missing, // no database file, but meeting folders
    empty,   // a database file of 0 bytes, and meeting folders
};

struct Files {
    FileState state = FileState::fresh;
    size_t meetingFolders = 0; // folders of the meetings root holding audio, a note or a transcript
};

Files inspectFiles(const ScopeBases& bases);

// How much of the file a check reads: what the first page of the application reads (the
// file's header against its size, the schema and the small tables, in milliseconds however
// large the library), or all of it (seconds for a library of a million transcript lines).
enum class Scope { firstRead, whole };

// What is wrong with a database file that is there (SQLite's text, or the integrity
// check's findings), or "" when it is sound or when that cannot be told (it is busy, or
// `cancelled` was set). Opens the file read-only, unless a crashed write left a journal
// that SQLite must roll back first.
std::string damage(const std::string& databasePath, Scope scope = Scope::whole, const std::atomic<bool>* cancelled = nullptr);

// Keeps a byte-for-byte copy of the file (and of its journal, if one is there) beside it,
// named after the file's modification time, so that starting again on the same damaged
// file keeps no second copy. Answers the copy's path; throws std::runtime_error.
std::string keepCopy(const std::string& databasePath);

// For the SQL service: "" when the library may be opened, else the text that every load
// of it is refused with. It starts with "Tolvek's library is damaged", which the pages
// recognise.
std::string refusalFor(const ScopeBases& bases, Scope scope = Scope::whole, const std::atomic<bool>* cancelled = nullptr);

// The start-up step, before any window exists: a missing or empty database beside meeting
// folders asks the user whether to start a new library. False: the user chose to quit.
bool confirmStart(const ScopeBases& bases);

// Why the library cannot be written by this user ("" when it can, or when there is no file
// yet): the database file, or a journal beside it, that cannot be opened for writing (its
// mode, an immutable flag, a read-only mount, a folder in its place). As a sentence naming
// the file and the cause.
std::string writeFailure(const ScopeBases& bases);

// Why the pages could not name Tolvek's folders ("" when they can): the documents folder or
// the data folder, whose path is not valid UTF-8 (a home folder named on an older system), as
// a sentence naming it with those bytes shown as "\xE9". The pages name every file in UTF-8
// text, so they would find none of the meetings, and write beside them under other names.
std::string unnamedFolder(const ScopeBases& bases);

// The start-up step when `unnamedFolder` found one: says why (`failure`) and that Tolvek does
// not start, until the user closes the dialog.
void showUnnamedFolder(const std::string& failure);

// The start-up step when the library cannot be written: says why (`failure`, a sentence)
// and that Tolvek does not start, until the user closes the dialog. Nothing could be
// recorded into such a library.
void showWriteFailure(const ScopeBases& bases, const std::string& failure);

// The start-up step when the library's lock could not be taken: says why (`failure`, a
// sentence) and that Tolvek does not start, until the user closes the dialog.
void showLockFailure(const ScopeBases& bases, const std::string& failure);

} // namespace tolvek::app::LibraryCheck
