// Shared pieces of the engine operation tests: request bodies, answers, a fixture
// that loads the engine at a chosen generation, and an address-space limit that
// makes a large allocation fail.
#ifndef OVK_TESTS_ENGINE_ENGINE_OP_TEST_H
#define OVK_TESTS_ENGINE_ENGINE_OP_TEST_H

#include "plugin_fixture.h"

#include <gtest/gtest.h>
#include <json/value.h>

#include <sys/resource.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace ovk::test {

inline constexpr uint32_t kGeneration2 = 0x0302;
inline constexpr uint32_t kGeneration3 = 0x0303;

// A flat request body as pages send it.
inline std::string Body(const std::vector<std::pair<std::string, std::string>> &pairs) {
    std::string body = "{";
    for (const auto &[key, value] : pairs) {
        if (body.size() > 1)
            body += ",";
        body += "\"" + key + "\":\"" + value + "\"";
    }
    return body + "}";
}

// The answer body of an operation that writes only the two codes.
inline std::string Answer(const std::string &fnRetCode, const std::string &pluginRetCode) {
    return "{\"fnRetCode\":\"" + fnRetCode + "\",\"pluginRetCode\":\"" + pluginRetCode +
           "\",\"success\":\"true\"}";
}

// Loads the engine reporting Generation(); the calls of the load are forgotten, so
// a test sees only its operation's calls.
class EngineOpTest : public PluginTest {
protected:
    virtual uint32_t Generation() const { return kGeneration2; }

    void SetUp() override {
        PluginTest::SetUp();
        sim->setVersion(Generation());
        LoadEngine();
        sim->reset();
        sim->setVersion(Generation());
    }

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

// Peak resident size of the process so far, in bytes.
inline uint64_t PeakResidentBytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<uint64_t>(usage.ru_maxrss) * 1024;
}

} // namespace ovk::test

#endif
