// ovkhost-user-settings SYSTEM USER INSTALLDIR: gives a user of the per-user service a
// settings file of their own. When USER does not exist yet it is made from SYSTEM, with
// "InstallDir" set to INSTALLDIR, so the user's tokens land in their own state directory,
// and, unless SYSTEM sets one, an "AccessTokenPassword" of its own, drawn at random: the
// system file is readable by every user, and the built-in default is known to everyone.
// An existing USER is the user's and is never touched. INSTALLDIR is made (mode 0700) at
// every start, since the service's sandbox lets the host write there but not create it.
#include <json/json.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char *kProgram = "ovkhost-user-settings";
// A settings file is small; refuse to slurp anything absurd.
constexpr std::streamoff kMaxSettingsBytes = 1 << 20;
// Random bytes of a generated access-token password: 192 bits, 32 characters.
constexpr std::size_t kPasswordBytes = 24;

struct Failure {
    std::string message;
};

std::string ErrnoText(const std::string &what, const std::string &path) {
    return what + " " + path + ": " + std::strerror(errno);
}

Json::Value ReadSettings(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw Failure{ErrnoText("cannot read", path)};
    in.seekg(0, std::ios::end);
    std::streamoff size = in.tellg();
    if (size < 0 || size > kMaxSettingsBytes)
        throw Failure{"cannot read " + path + ": not a settings file of at most 1 MiB"};
    in.seekg(0, std::ios::beg);
    std::string text(static_cast<std::size_t>(size), '\0');
    if (!in.read(text.data(), size))
        throw Failure{"cannot read " + path + ": read error"};
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors))
        throw Failure{path + " is not valid JSON: " + errors};
    if (!root.isObject())
        throw Failure{path + " does not hold a JSON object"};
    return root;
}

// mkdir -p, new directories private to the user.
void MakeDirectories(const std::string &dir) {
    if (dir.empty())
        return;
    std::string::size_type pos = 0;
    while (pos != std::string::npos) {
        pos = dir.find('/', pos + 1);
        std::string part = dir.substr(0, pos);
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
            throw Failure{ErrnoText("cannot create", part)};
    }
}

// A password of kPasswordBytes random bytes, in the URL-safe Base64 alphabet so that it
// can be typed into a JSON body or a command line as it is.
std::string RandomPassword() {
    unsigned char bytes[kPasswordBytes];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw Failure{std::string("cannot draw a random access-token password: ") +
                          std::strerror(errno)};
        got += static_cast<std::size_t>(n);
    }
    static const char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string password;
    for (std::size_t i = 0; i < sizeof bytes; i += 3) {
        unsigned v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        for (int shift = 18; shift >= 0; shift -= 6)
            password.push_back(kAlphabet[(v >> shift) & 0x3f]);
    }
    ::explicit_bzero(bytes, sizeof bytes);
    return password;
}

void WriteNew(const std::string &path, const std::string &text) {
    std::string::size_type slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? std::string(".") : path.substr(0, slash);
    if (slash != std::string::npos && slash > 0)
        MakeDirectories(dir);
    // Written whole beside the target, then linked in: a reader never sees half a file, and
    // a file another start made meanwhile is kept.
    std::string temp = path + ".new." + std::to_string(::getpid());
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        throw Failure{ErrnoText("cannot create", temp)};
    const char *p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            std::string message = ErrnoText("cannot write", temp);
            ::close(fd);
            ::unlink(temp.c_str());
            throw Failure{message};
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        std::string message = ErrnoText("cannot write", temp);
        ::unlink(temp.c_str());
        throw Failure{message};
    }
    int linked = ::link(temp.c_str(), path.c_str());
    int linkErrno = errno;
    ::unlink(temp.c_str());
    if (linked != 0 && linkErrno != EEXIST) {
        errno = linkErrno;
        throw Failure{ErrnoText("cannot create", path)};
    }
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 4 || !*argv[1] || !*argv[2] || !*argv[3]) {
        std::fprintf(stderr, "usage: %s SYSTEM-SETTINGS USER-SETTINGS INSTALL-DIR\n", kProgram);
        return 2;
    }
    const std::string systemPath = argv[1];
    const std::string userPath = argv[2];
    std::string installDir = argv[3];
    try {
        MakeDirectories(installDir.back() == '/' ? installDir.substr(0, installDir.size() - 1)
                                                 : installDir);
        struct stat st {};
        if (::lstat(userPath.c_str(), &st) == 0)
            return 0;
        if (errno != ENOENT)
            throw Failure{ErrnoText("cannot look at", userPath)};
        Json::Value settings = ReadSettings(systemPath);
        settings["InstallDir"] = installDir;
        if (!settings.isMember("AccessTokenPassword"))
            settings["AccessTokenPassword"] = RandomPassword();
        Json::StreamWriterBuilder writer;
        writer["indentation"] = "  ";
        WriteNew(userPath, Json::writeString(writer, settings) + "\n");
        std::printf("%s: made %s from %s\n", kProgram, userPath.c_str(), systemPath.c_str());
        return 0;
    } catch (const Failure &failure) {
        std::fprintf(stderr, "%s: %s\n", kProgram, failure.message.c_str());
    } catch (const std::exception &e) {
        std::fprintf(stderr, "%s: %s\n", kProgram, e.what());
    }
    return 1;
}
