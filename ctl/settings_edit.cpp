/*
 * Replaces the list of allowed origins in the settings file without ever leaving a half-written
 * file under its name. ReadSettingsForEdit locks the directory, reads and checks the file, and
 * hands the lock on inside the snapshot, which the caller must keep until WriteAllowedOrigins
 * returns. That function edits the snapshot's text, writes it to a TempFile, makes sure the file
 * is still the one that was read, lets Place rename it and reads the result back. A failure before
 * Place leaves the settings file as it was; one reported by the read-back means the new file is
 * already there.
 */
#include "ctl/settings_edit.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "ctl/settings_text.h"
#include "platform/unique_fd.h"
#include "platform/write_all.h"
#include "rules/settings_file.h"
#include "rules/settings_members.h"

namespace ovkctl {
namespace {

using ovk::platform::UniqueFd;

// A new random name is tried this many times when the last one is taken.
constexpr int kTempAttempts = 16;
constexpr std::size_t kTempRandomChars = 8;

std::string Errno(int err) {
    return std::strerror(err);
}

std::optional<SettingsSnapshot> IoFail(SettingsEditError &error, std::string message) {
    error.io = true;
    error.message = std::move(message);
    return std::nullopt;
}

// "settings.json" gives ".", "/settings.json" gives "/" and "/etc/ovk/settings.json" gives
// "/etc/ovk".
std::string DirectoryOf(const std::string &path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string BaseOf(const std::string &path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Appends to text until the end of the file. On false, errno is that of the failed read and text
// may hold a part of the file.
bool ReadAll(int fd, std::string &text) {
    char buffer[8192];
    while (true) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

// The inode tells a file renamed into place from the old one; size and modification time, to the
// nanosecond, tell a write into the same file. Mode and owner are not compared, so a chmod alone
// does not count as a change.
bool SameFile(const struct stat &a, const struct stat &b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// The file's "AllowedOrigins" checked as the host checks it; content errors are not io.
bool CheckedOrigins(const std::string &path, const std::string &text,
                    std::optional<std::vector<std::string>> &origins, SettingsEditError &error) {
    ovk::rules::SettingsFile file = ovk::rules::ParseSettingsText(path, text);
    ovk::rules::SettingsStrings member =
        ovk::rules::MemberStrings(file, ovk::rules::kAllowedOriginsSetting, "origins");
    if (!member.error.empty()) {
        // Clearing io tells the caller that the content was refused, not that the file could not
        // be read.
        error.io = false;
        error.message = member.error;
        return false;
    }
    origins = std::move(member.values);
    return true;
}

// A temporary file beside the settings file, removed unless it was put in place.
class TempFile {
public:
    // Ends with either an open file and error 0, or no file, which the caller finds out through
    // Opened. The directory descriptor is borrowed and must outlive this object, as the destructor
    // uses it.
    TempFile(int directory, const std::string &base) : m_directory(directory) {
        static const char kChars[] =
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
        for (int attempt = 0; attempt < kTempAttempts && !m_fd; ++attempt) {
            unsigned char random[kTempRandomChars];
            if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
                m_error = errno;
                return;
            }
            m_name = "." + base + ".";
            // The size less one leaves out the terminating NUL, so the remainder is 0 to 61: byte
            // 63 gives index 1, "B".
            for (unsigned char r : random)
                m_name += kChars[r % (sizeof kChars - 1)];
            // O_EXCL refuses a name that exists, even as a symbolic link, so the text never goes
            // into someone else's file. The file starts out readable by its owner alone, until
            // MatchModeAndOwner sets the final mode.
            m_fd.reset(openat(directory, m_name.c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                              kNewSettingsMode));
            m_error = m_fd ? 0 : errno;
            // Only a taken name is worth another try; an error such as a read-only file system
            // would come back for each name.
            if (!m_fd && m_error != EEXIST)
                return;
        }
    }
    ~TempFile() {
        m_fd.reset();
        if (!m_placed && !m_name.empty())
            unlinkat(m_directory, m_name.c_str(), 0);
    }
    TempFile(const TempFile &) = delete;
    TempFile &operator=(const TempFile &) = delete;

    bool Opened() const { return static_cast<bool>(m_fd); }
    int Error() const { return m_error; }
    int Fd() const { return m_fd.get(); }
    const std::string &Name() const { return m_name; }
    int Close() { return m_fd.Close(); }
    void Placed() { m_placed = true; }

private:
    int m_directory;
    std::string m_name;
    UniqueFd m_fd;
    int m_error = 0;
    bool m_placed = false;
};

// Gives the new file the old one's mode and owner, so whoever could read it still can and
// no one else.
bool MatchModeAndOwner(int fd, const SettingsSnapshot &snapshot, std::string &why) {
    mode_t mode = snapshot.found ? (snapshot.info.st_mode & 07777) : kNewSettingsMode;
    // Unlike the mode given to openat, this one is not cut down by the umask.
    if (fchmod(fd, mode) != 0) {
        why = "cannot set its mode: " + Errno(errno);
        return false;
    }
    if (!snapshot.found)
        return true;
    struct stat now {};
    if (fstat(fd, &now) != 0) {
        why = Errno(errno);
        return false;
    }
    // When owner and group already match, no fchown is needed, so users can edit their own file
    // without being root.
    if (now.st_uid == snapshot.info.st_uid && now.st_gid == snapshot.info.st_gid)
        return true;
    // An ordinary user may not give a file away, so this fails for someone else's file. Refusing
    // the edit is better than putting in place a file that its former owner may no longer be able
    // to read.
    if (fchown(fd, snapshot.info.st_uid, snapshot.info.st_gid) != 0) {
        why = "cannot give it the owner " + std::to_string(snapshot.info.st_uid) + ":" +
              std::to_string(snapshot.info.st_gid) + " the file has (" + Errno(errno) +
              "); run ovkctl as the file's owner or as root";
        return false;
    }
    // Changing the owner may clear set-id bits: set the mode again.
    if (fchmod(fd, mode) != 0) {
        why = "cannot set its mode: " + Errno(errno);
        return false;
    }
    return true;
}

// Puts the temporary file in place: over the old file, or as a new name that must still
// be free.
bool Place(int directory, TempFile &temp, const std::string &base, bool replace, int &err) {
    const char *from = temp.Name().c_str();
    if (replace) {
        // The rename swaps the name in one step: whoever opens the file gets the whole old one or
        // the whole new one.
        if (renameat(directory, from, directory, base.c_str()) != 0) {
            err = errno;
            return false;
        }
        temp.Placed();
        return true;
    }
    // If another program has created the file since the snapshot, this fails with EEXIST instead
    // of overwriting it.
    if (renameat2(directory, from, directory, base.c_str(), RENAME_NOREPLACE) == 0) {
        temp.Placed();
        return true;
    }
    err = errno;
    if (err == EINVAL || err == ENOSYS) {
        // No no-replace rename on this file system: a hard link refuses an existing name
        // too.
        // The temporary name goes at once: the read-back refuses a file with two names.
        if (linkat(directory, from, directory, base.c_str(), 0) == 0) {
            unlinkat(directory, from, 0);
            temp.Placed();
            return true;
        }
        // linkat also reports a taken name as EEXIST, so the caller's test for it covers both
        // ways.
        err = errno;
    }
    return false;
}

// Waits for the exclusive lock on directoryPath. Nothing, and no error, when the
// directory cannot be opened: the write reports that, and a listing needs no lock.
std::optional<std::shared_ptr<void>>
LockDirectory(const std::string &directoryPath, const std::string &path, SettingsEditError &error) {
    // The lock belongs to this open descriptor and ends when it is closed, that is, when the last
    // copy of the shared pointer goes. Returning it as a pointer to void hides the type but still
    // destroys the UniqueFd.
    auto fd =
        std::make_shared<UniqueFd>(open(directoryPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!*fd)
        return std::shared_ptr<void>();
    const auto deadline = std::chrono::steady_clock::now() + kSettingsLockWait;
    // flock has no timeout of its own, so it is tried without blocking every 50 ms, about 200
    // times in 10 s. The deadline is looked at after a failed try, so a free lock is taken at
    // once.
    while (flock(fd->get(), LOCK_EX | LOCK_NB) != 0) {
        int err = errno;
        if (err == EINTR)
            continue;
        if (err != EWOULDBLOCK) {
            error.io = true;
            error.message =
                "cannot lock " + directoryPath + " for the edit of " + path + ": " + Errno(err);
            return std::nullopt;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            error.io = true;
            error.message = "another ovkctl has been editing " + path + " for " +
                            std::to_string(kSettingsLockWait.count()) +
                            " s (it holds the lock on " + directoryPath +
                            "); run the command again once it is done";
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::shared_ptr<void>(fd);
}

std::optional<SettingsSnapshot> ReadSnapshot(const std::string &path, SettingsEditError &error) {
    SettingsSnapshot snapshot;
    snapshot.path = path;
    // O_NOFOLLOW makes a symbolic link as the last part of the path fail with ELOOP. O_NONBLOCK
    // keeps the open from hanging on a FIFO without a writer; the check for a regular file then
    // turns it down.
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        int err = errno;
        // A missing file is a normal start for an edit, but only if its directory exists;
        // otherwise the write could not create it.
        if (err == ENOENT) {
            struct stat dir {};
            std::string directory = DirectoryOf(path);
            if (stat(directory.c_str(), &dir) != 0 || !S_ISDIR(dir.st_mode))
                return IoFail(error, "the settings file " + path +
                                         " does not exist, nor does its directory " + directory +
                                         "; create the directory or give --settings PATH");
            return snapshot;
        }
        if (err == ELOOP)
            return IoFail(error, "the settings file " + path +
                                     " is a symbolic link; give --settings with the path of the "
                                     "file it points to");
        return IoFail(error, "cannot read the settings file " + path + ": " + Errno(err));
    }
    // Asking the descriptor and not the path describes the very file that is read below. It is
    // done before the reading, so a write that comes in between shows up as a difference in
    // SameFile later.
    if (fstat(fd.get(), &snapshot.info) != 0)
        return IoFail(error, "cannot read the settings file " + path + ": " + Errno(errno));
    if (!S_ISREG(snapshot.info.st_mode))
        return IoFail(error, "the settings file " + path + " is not a regular file");
    if (snapshot.info.st_nlink > 1)
        return IoFail(error, "the settings file " + path + " has " +
                                 std::to_string(snapshot.info.st_nlink) +
                                 " names (hard links); an edit would cut them apart, so edit it "
                                 "by hand or remove the other names");
    if (!ReadAll(fd.get(), snapshot.text))
        return IoFail(error, "cannot read the settings file " + path + ": " + Errno(errno));
    snapshot.found = true;
    if (!CheckedOrigins(path, snapshot.text, snapshot.origins, error)) {
        error.message += "; fix the file by hand, it is left as it is";
        return std::nullopt;
    }
    return snapshot;
}

} // namespace

std::optional<SettingsSnapshot> ReadSettingsForEdit(const std::string &path,
                                                    SettingsEditError &error) {
    // The lock must come before the reading: an edit finishing between the two would otherwise
    // make the snapshot stale. An empty lock, for a directory that cannot be opened, does not stop
    // the reading.
    auto lock = LockDirectory(DirectoryOf(path), path, error);
    if (!lock)
        return std::nullopt;
    auto snapshot = ReadSnapshot(path, error);
    // The lock moves into the snapshot and so outlives this call. If the reading failed, it is
    // released on return.
    if (snapshot)
        snapshot->lock = std::move(*lock);
    return snapshot;
}

std::optional<SettingsSnapshot> ReadSettingsUnlocked(const std::string &path,
                                                     SettingsEditError &error) {
    return ReadSnapshot(path, error);
}

std::string ChangedBesidesOrigins(const std::string &before, const std::string &after) {
    ovk::rules::SettingsFile old = ovk::rules::ParseSettingsText("before", before);
    ovk::rules::SettingsFile now = ovk::rules::ParseSettingsText("after", after);
    if (!old.root || !now.root)
        return "the edited text does not read as a JSON object";
    Json::Value a = *old.root;
    Json::Value b = *now.root;
    a.removeMember(ovk::rules::kAllowedOriginsSetting);
    b.removeMember(ovk::rules::kAllowedOriginsSetting);
    if (a == b)
        return {};
    std::string members;
    // Starts with the old names and adds those only the new text has, so removed, added and
    // changed members are each named once. From {"a":1,"b":2} to {"a":1,"b":3,"c":4} the result is
    // "b", "c".
    auto names = a.getMemberNames();
    for (const std::string &name : b.getMemberNames())
        if (!a.isMember(name))
            names.push_back(name);
    for (const std::string &name : names)
        if (!b.isMember(name) || !a.isMember(name) || a[name] != b[name])
            members += (members.empty() ? "\"" : ", \"") + name + "\"";
    // An empty result means no change, so a difference that no single member explains still needs
    // some text.
    return members.empty() ? "the other members" : members;
}

std::optional<SettingsWritten> WriteAllowedOrigins(const SettingsSnapshot &snapshot,
                                                   const std::vector<std::string> &origins,
                                                   SettingsEditError &error) {
    const std::string &path = snapshot.path;
    auto fail = [&error](bool io, std::string message) -> std::optional<SettingsWritten> {
        error.io = io;
        error.message = std::move(message);
        return std::nullopt;
    };
    SettingsWritten written;
    std::string text;
    // With no old file there are no other members to keep, so the comparison is needed only in the
    // other branch.
    if (!snapshot.found) {
        text = NewObjectWithMember(ovk::rules::kAllowedOriginsSetting, origins);
        written.done = "created " + path + " with \"AllowedOrigins\"";
    } else {
        std::string why;
        auto edit =
            SetStringArrayMember(snapshot.text, ovk::rules::kAllowedOriginsSetting, origins, why);
        if (!edit)
            return fail(false, "cannot edit " + path + ": " + why +
                                   "; fix the file by hand, it is left as it is");
        text = std::move(edit->text);
        // Nothing but the list may change: a fault in the editor must not cost a member.
        std::string changed = ChangedBesidesOrigins(snapshot.text, text);
        if (!changed.empty())
            return fail(false, "cannot edit " + path + ": the edit would also change " + changed +
                                   "; fix the file by hand, it is left as it is");
        written.done = edit->added ? "added \"AllowedOrigins\" to " + path
                                   : "changed \"AllowedOrigins\" in " + path;
    }

    std::string directoryPath = DirectoryOf(path);
    std::string base = BaseOf(path);
    // The temporary file, the comparison, the rename and the sync all go through this one
    // descriptor, so they stay in the same directory even if its path comes to mean another.
    UniqueFd directory(open(directoryPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!directory)
        return fail(true, "cannot open the directory " + directoryPath + ": " + Errno(errno));
    // It has to be in the same directory because a rename cannot cross file systems. Being
    // declared after the directory, it is destroyed first, while the descriptor is still open.
    TempFile temp(directory.get(), base);
    if (!temp.Opened())
        return fail(true, "cannot create a temporary file in " + directoryPath + ": " +
                              Errno(temp.Error()));
    std::string why;
    // Done while the file is still empty, so the settings are not written under a mode or owner
    // that is yet to change.
    if (!MatchModeAndOwner(temp.Fd(), snapshot, why))
        return fail(true, "cannot write the new " + path + ": " + why);
    // The data must be on disk before the rename; otherwise a crash could leave the settings
    // file's name on an empty or partial file. The close is checked too, since some file systems
    // report a failed write only there.
    if (!ovk::platform::WriteAll(temp.Fd(), text) || fsync(temp.Fd()) != 0 || temp.Close() != 0)
        return fail(true,
                    "cannot write " + directoryPath + "/" + temp.Name() + ": " + Errno(errno));

    // Another edit since the snapshot would be lost without a word.
    struct stat now {};
    // The lock holds back other runs of ovkctl but not a text editor, which knows nothing of it.
    // The check stands right before Place to leave little time for a change after it. A file that
    // was missing is not checked here: Place refuses to overwrite one.
    if (snapshot.found && (fstatat(directory.get(), base.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
                           !SameFile(now, snapshot.info)))
        return fail(true, path + " changed while ovkctl edited it; nothing was written, run the "
                                 "command again");
    int err = 0;
    if (!Place(directory.get(), temp, base, snapshot.found, err)) {
        if (err == EEXIST)
            return fail(true, path + " was created while ovkctl edited it; nothing was "
                                     "written, run the command again");
        return fail(true, "cannot put the new " + path + " in place: " + Errno(err));
    }
    // The rename lasts through a crash only once the directory itself is synced. A failure is a
    // warning and not an error, because the new file is already in use.
    if (fsync(directory.get()) != 0)
        written.warning = "the new " + path + " is in place but its directory could not be " +
                          "synced (" + Errno(errno) + "); a crash now could bring back the old one";

    // What the host will read: the file as it now stands.
    SettingsEditError readError;
    // This reads without taking the lock: ReadSettingsForEdit would open the directory a second
    // time and wait for the snapshot's own lock until the time ran out.
    auto check = ReadSnapshot(path, readError);
    if (!check || !check->found)
        return fail(true, path + " was written but cannot be read back: " +
                              (check ? std::string("it is gone") : readError.message));
    // Order and duplicates count: "a", "b" read back as "b", "a" is a failure. So is a missing
    // member, even when the intended list is empty.
    if (!check->origins || *check->origins != origins)
        return fail(true, path + " was written but does not read back with the intended list; "
                                 "look at it by hand");
    return written;
}

} // namespace ovkctl
