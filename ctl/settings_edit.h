// Changing "AllowedOrigins" of the settings file in place: the file is checked as the host
// reads it, edited as text (ctl/settings_text.h), written to a temporary file beside it
// with the same mode and owner and renamed over it, then read back.
#ifndef OVKCTL_SETTINGS_EDIT_H
#define OVKCTL_SETTINGS_EDIT_H

#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ovkctl {

// A file ovkctl creates: it may come to hold the access-token password.
inline constexpr mode_t kNewSettingsMode = 0600;
// How long an edit waits for another ovkctl's edit of the same file to end.
inline constexpr std::chrono::seconds kSettingsLockWait{10};

struct SettingsEditError {
    // True when the file or its directory could not be read or written; false when its
    // content is refused (not JSON, the member not an array of strings).
    bool io = false;
    std::string message;
};

// The settings file as read for an edit.
struct SettingsSnapshot {
    std::string path;
    bool found = false;
    std::string text;
    struct stat info {};
    // The file's "AllowedOrigins", when it has the member.
    std::optional<std::vector<std::string>> origins;
    // An exclusive flock on the file's directory, held from the reading to the renaming
    // (the caller drops it once the file is written), so that two edits cannot interleave. The
    // directory, not the file: the rename puts a new file in place, and a missing file
    // has nothing to lock.
    std::shared_ptr<void> lock;
};

// Takes the lock (waiting up to kSettingsLockWait for another edit), then reads and checks
// the file; a missing file is a snapshot with found false. A symbolic or hard link is
// refused: renaming over it would cut it off from the file it shares.
std::optional<SettingsSnapshot> ReadSettingsForEdit(const std::string &path,
                                                    SettingsEditError &error);

// The same reading and checks without the lock, for a listing: the rename puts a whole
// file in place, so a reader never sees half an edit and need not wait for one.
std::optional<SettingsSnapshot> ReadSettingsUnlocked(const std::string &path,
                                                     SettingsEditError &error);

// Empty when the settings text after, as the host reads it, holds what before holds apart
// from "AllowedOrigins"; else which top-level members differ (or why they cannot be
// compared).
std::string ChangedBesidesOrigins(const std::string &before, const std::string &after);

struct SettingsWritten {
    std::string done;    // what was done, for the operator ("added ... to ...")
    std::string warning; // set when the change is in place but may not survive a crash
};

// Writes the snapshot's file with "AllowedOrigins" set to origins (creating the file when
// it was missing) and reads it back. Refused when the file changed since the snapshot.
std::optional<SettingsWritten> WriteAllowedOrigins(const SettingsSnapshot &snapshot,
                                                   const std::vector<std::string> &origins,
                                                   SettingsEditError &error);

} // namespace ovkctl

#endif
