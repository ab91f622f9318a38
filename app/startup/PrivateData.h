#pragma once

#include <string>

// The application's data folder holds the library, its logs and WebKit's storage: the
// user's alone. A folder made by an earlier version, or by hand, with wider modes is
// narrowed once at start.
namespace tolvek::app::PrivateData {

// Makes $APPDATA (0700) with its `models` and `webkit` folders (0700) when missing, and
// takes the group's and others' access from those folders and from the library's files
// (tolvek.db and its journals) where they have it. $APPDATA itself may be a link to a
// folder, which is narrowed; links inside it are left alone. Only what the user owns is changed;
// what fails is said on standard error, and the start goes on (the lock step that follows
// reports a folder it cannot use).
void tighten(const std::string& appData);

} // namespace tolvek::app::PrivateData
