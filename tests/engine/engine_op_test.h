// Shared pieces of the engine tests: request bodies, answers, byte texts, the files
// below a directory, fixtures that load the engine at a chosen generation, and an
// address-space limit that makes a large allocation fail.
#ifndef OVK_TESTS_ENGINE_ENGINE_OP_TEST_H
#define OVK_TESTS_ENGINE_ENGINE_OP_TEST_H

#include "plugin_fixture.h"

#include "common/base64.h"

#include <gtest/gtest.h>
#include <json/value.h>

#ifdef _WIN32
#include <windows.h>

#include <psapi.h>
#else
#include <sys/resource.h>
#endif

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace ovk::test {

inline constexpr uint32_t kGeneration2 = 0x0302;
inline constexpr uint32_t kGeneration3 = 0x0303;

using Pairs = std::vector<std::pair<std::string, std::string>>;

// A flat request body as pages send it, the members in the order given (a map gives
// them in the order of its keys).
template <typename Members> std::string Body(const Members &members) {
    std::string body = "{";
    for (const auto &[key, value] : members) {
        if (body.size() > 1)
            body += ",";
        body += "\"" + key + "\":\"" + value + "\"";
    }
    return body + "}";
}
// The members written out in place: Body({{"appname", "app"}}).
inline std::string Body(const Pairs &pairs) {
    return Body<Pairs>(pairs);
}

// The answer body of an operation that writes only the two codes.
inline std::string Answer(const std::string &fnRetCode, const std::string &pluginRetCode) {
    return "{\"fnRetCode\":\"" + fnRetCode + "\",\"pluginRetCode\":\"" + pluginRetCode +
           "\",\"success\":\"true\"}";
}

// Lower-case hexadecimal, two digits a byte, as the simulated engine records bytes.
inline std::string Hex(const std::string &bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char c : bytes) {
        text += kDigits[c >> 4];
        text += kDigits[c & 0x0F];
    }
    return text;
}

// The bytes of a Base64 text.
inline std::string FromBase64(const std::string &text) {
    std::string out(text.size(), '\0');
    out.resize(DecodeBase64(text.data(), text.size(), reinterpret_cast<uint8_t *>(out.data())));
    return out;
}

// Base64 in one line, as answers carry bytes.
inline std::string Base64(const std::string &bytes) {
    return EncodeBase64Line(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
}

// The simulated engine's seed message that answers its hello (the nonce copied from it).
inline std::string SeedMessage(const std::string &hello,
                               const std::string &seed = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ") {
    const std::string::size_type at = hello.find("\"nonce\":\"");
    EXPECT_NE(at, std::string::npos) << hello;
    const std::string nonce = at == std::string::npos ? std::string() : hello.substr(at + 9, 32);
    return R"({"svp":1,"type":"seed","nonce":")" + nonce + R"(","seed":")" + seed + "\"}";
}

// Every entry below root, as paths relative to it; a link is listed as itself.
#ifdef _WIN32
// The file system's own listing, on extended paths: names the store keeps as spelt (a
// trailing dot) are listed and entered as they are.
inline void ListTree(const std::wstring &directory, const std::string &prefix,
                     std::set<std::string> &entries) {
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((directory + L"\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE)
        return;
    do {
        const std::wstring name = found.cFileName;
        if (name == L"." || name == L"..")
            continue;
        const std::string entry = prefix + std::filesystem::path(name).string();
        entries.insert(entry);
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
            !(found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
            ListTree(directory + L"\\" + name, entry + "/", entries);
    } while (FindNextFileW(search, &found));
    FindClose(search);
}

inline std::set<std::string> Tree(const std::string &root) {
    std::set<std::string> entries;
    ListTree(LongPath(root).native(), "", entries);
    return entries;
}
#else
inline std::set<std::string> Tree(const std::string &root) {
    namespace fs = std::filesystem;
    std::set<std::string> entries;
    std::error_code ec;
    for (auto &e : fs::recursive_directory_iterator(root, ec))
        entries.insert(e.path().lexically_relative(root).string());
    return entries;
}
#endif

// Loads the engine when a test asks, at the version it names.
class EngineLoadTest : public PluginTest {
protected:
    // Clears the engine's records and scripts; from then on it reports version.
    void ResetAs(uint32_t version) {
        sim->reset();
        sim->setVersion(version);
    }
    // The calls of the load are forgotten, so a test sees only its operations' calls.
    void LoadAs(uint32_t version) {
        sim->setVersion(version);
        LoadEngine();
        ResetAs(version);
    }
};

// The names of the engine entry points called, in order.
inline std::vector<std::string> FnNames(const Json::Value &calls) {
    std::vector<std::string> fns;
    for (const Json::Value &call : calls)
        fns.push_back(call["fn"].asString());
    return fns;
}

// Loads the engine reporting Generation() before every test.
class EngineOpTest : public EngineLoadTest {
protected:
    virtual uint32_t Generation() const { return kGeneration2; }

    void SetUp() override {
        EngineLoadTest::SetUp();
        LoadAs(Generation());
    }

    // Clears the engine's records and scripts, keeping the generation it reports.
    void ForgetCalls() { ResetAs(Generation()); }

    // The engine calls other than the generation queries, which a generation-2
    // engine answers on every operation.
    Json::Value OperationCalls() const {
        Json::Value out(Json::arrayValue);
        for (const Json::Value &call : sim->calls())
            if (call["fn"].asString() != "TPX_GetVersion")
                out.append(call);
        return out;
    }
};

// Lowers the soft address-space limit to what the process already maps plus
// headroom, so an allocation of gigabytes fails while ordinary work goes on.
#ifdef _WIN32
// No such limit to lower there: never active.
class AddressSpaceLimit {
public:
    explicit AddressSpaceLimit(uint64_t = 0) {}
    bool active() const { return false; }
};
#else
class AddressSpaceLimit {
public:
    explicit AddressSpaceLimit(uint64_t headroomBytes = 256ull << 20) {
        getrlimit(RLIMIT_AS, &m_saved);
        rlimit lowered = m_saved;
        lowered.rlim_cur = MappedBytes() + headroomBytes;
        if (m_saved.rlim_max != RLIM_INFINITY && lowered.rlim_cur > m_saved.rlim_max)
            lowered.rlim_cur = m_saved.rlim_max;
        m_active = setrlimit(RLIMIT_AS, &lowered) == 0;
    }
    ~AddressSpaceLimit() { setrlimit(RLIMIT_AS, &m_saved); }
    AddressSpaceLimit(const AddressSpaceLimit &) = delete;
    AddressSpaceLimit &operator=(const AddressSpaceLimit &) = delete;
    bool active() const { return m_active; }

private:
    static uint64_t MappedBytes() {
        std::ifstream status("/proc/self/status");
        std::string key;
        while (status >> key) {
            if (key == "VmSize:") {
                uint64_t kb = 0;
                status >> kb;
                return kb * 1024;
            }
            status.ignore(4096, '\n');
        }
        return 0;
    }

    rlimit m_saved{};
    bool m_active = false;
};
#endif

// Peak resident size of the process so far, in bytes.
inline uint64_t PeakResidentBytes() {
#ifdef _WIN32
    PROCESS_MEMORY_COUNTERS counters{};
    GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters);
    return static_cast<uint64_t>(counters.PeakWorkingSetSize);
#else
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<uint64_t>(usage.ru_maxrss) * 1024;
#endif
}

} // namespace ovk::test

#endif
