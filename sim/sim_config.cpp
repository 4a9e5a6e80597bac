#include "sim/sim_config.h"

#include "sim/windows_posix.h"

#include <json/reader.h>
#include <json/value.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>

namespace tpxsim {
namespace {

const char *NonEmpty(const char *value) {
    return value != nullptr && value[0] != '\0' ? value : nullptr;
}

// The whole text must match: "03" or " 2" gives nothing.
std::optional<unsigned> GenerationFromText(const std::string &text) {
    if (text == "2")
        return 2u;
    if (text == "3")
        return 3u;
    return std::nullopt;
}

// The generation named in engine.json; nothing when there is no such file.
std::optional<unsigned> GenerationFromFile(const std::string &path, std::string &warning) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::string text;
    // One byte more than the limit is enough to tell the cases apart: a file of 4096 bytes is
    // accepted, while 4097 bytes read means too large, however long the file really is.
    text.resize(kMaxConfigFileBytes + 1);
    in.read(&text[0], static_cast<std::streamsize>(text.size()));
    // A shorter file ends the read early and sets the stream's fail bit, which is expected here;
    // gcount tells how much arrived.
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (text.size() > kMaxConfigFileBytes) {
        warning = path + " is larger than " + std::to_string(kMaxConfigFileBytes) + " bytes";
        return std::nullopt;
    }
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors) ||
        !root.isObject()) {
        warning = path + " is not a JSON object";
        return std::nullopt;
    }
    // The member is optional, so its absence leaves warning empty, unlike a wrong value.
    if (!root.isMember("generation"))
        return std::nullopt;
    const Json::Value &value = root["generation"];
    if (value.isIntegral() && (value.asInt64() == 2 || value.asInt64() == 3))
        return static_cast<unsigned>(value.asInt64());
    warning = path + ": \"generation\" must be 2 or 3";
    return std::nullopt;
}

} // namespace

EnvLookup ProcessEnvironment() {
    return [](const char *name) -> const char * { return std::getenv(name); };
}

std::string StateDirectory(const EnvLookup &env) {
    // Taken as it stands, relative or not and with no subdirectory added, unlike the two fallbacks
    // below.
    if (const char *dir = NonEmpty(env(kStateDirVariable)))
        return dir;
    // A relative XDG_STATE_HOME is invalid and to be ignored.
    const char *xdg = NonEmpty(env("XDG_STATE_HOME"));
    if (xdg != nullptr && xdg[0] == '/')
        return std::string(xdg) + "/ovk-sim";
    if (const char *home = NonEmpty(env("HOME")))
        return std::string(home) + "/.local/state/ovk-sim";
    throw std::runtime_error(std::string("no state directory: set ") + kStateDirVariable +
                             " or HOME");
}

void EnsureDirectory(const std::string &path) {
    if (path.empty())
        throw std::runtime_error("cannot create a directory with an empty name");
    // Each ancestor in turn, so a fresh home gets ~/.local/state as well.
    for (std::size_t pos = path.find('/', 1);; pos = path.find('/', pos + 1)) {
        // For "/a/b" the search starts behind the leading slash and finds position 2, giving "/a";
        // the next search finds nothing, and substr up to npos gives the whole path, which ends
        // the loop.
        std::string part = path.substr(0, pos);
        // EEXIST is the normal case for ancestors, which keep the mode they have. It also covers
        // another process creating the same directory at the same moment.
        if (!part.empty() && ::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
            throw std::runtime_error("cannot create the directory " + part + ": " +
                                     std::strerror(errno));
        if (pos == std::string::npos)
            break;
    }
    // mkdir reports EEXIST for a plain file too, so only this check proves that path is a
    // directory. stat follows links, so a link to a directory passes.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        throw std::runtime_error(path + " is not a directory");
}

unsigned ConfiguredGeneration(const EnvLookup &env, std::string &warning) {
    warning.clear();
    if (const char *text = NonEmpty(env(kGenerationVariable))) {
        if (auto generation = GenerationFromText(text))
            return *generation;
        // A bad variable does not fall through to the file: with "4" here and 3 in engine.json the
        // result is 2.
        warning = std::string(kGenerationVariable) + " must be 2 or 3, not \"" + text + "\"";
        return kDefaultGeneration;
    }
    std::string dir;
    try {
        dir = StateDirectory(env);
    } catch (const std::exception &) {
        return kDefaultGeneration; // no state directory, so no config file either
    }
    // On a bad file the call has already filled warning, which reaches the caller along with the
    // default.
    if (auto generation = GenerationFromFile(dir + "/" + kConfigFileName, warning))
        return *generation;
    return kDefaultGeneration;
}

} // namespace tpxsim
