// What the harnesses share: a settings file and token store of their own, the
// simulated engine, the plug-in's exports called in-process with a host whose
// services record what the plug-in sends, and checks that stop the run loudly.
#ifndef OVK_FUZZ_FUZZ_SUPPORT_H
#define OVK_FUZZ_FUZZ_SUPPORT_H

#include "ovkplug.h"
#include "sim_control.h"
#include "temp_dir.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace ovk::fuzz {

// An invariant of the plug-in did not hold: prints what and aborts, so that libFuzzer
// and the replay program both report the input that caused it.
[[noreturn]] void Fail(const std::string &what);
inline void Check(bool condition, const std::string &what) {
    if (!condition)
        Fail(what);
}

struct Response {
    bool result = false;
    uint16_t status = 0;
    uint32_t headerLength = 0;
    bool hasHeaders = false;
    std::string headers;
    bool hasBody = false;
    std::string body;
};

struct SentMessage {
    uint64_t connection;
    std::string text;
};

// The plug-in as the host sees it, set up once per process: settings and token store
// in a temporary directory, the full simulated engine, Initialize with recording
// services. The exports are those libovkplug.so exports, linked in so that coverage
// and sanitizers see the plug-in's own code.
class Plugin {
public:
    static Plugin &Get();

    test::SimControl &sim() { return *m_sim; }

    // Back to a fresh start: engine scripts and records forgotten, token store emptied,
    // then prepare (scripts that the engine load should already see), Finalize,
    // Initialize and a health request that loads the engine.
    void Restart(bool logEnabled, const std::function<void(test::SimControl &)> &prepare = {});

    Response Request(const char *method, const char *url, const char *headers, const uint8_t *body,
                     uint32_t length);
    Response Token(const uint8_t *body, uint32_t length);

    std::vector<SentMessage> TakeSent();

    std::string TokenDir() const { return m_dir.path() + "/keystead/OVK_tokens"; }

private:
    Plugin();
    void WriteSettings(bool logEnabled);

    test::TempDir m_dir;
    std::unique_ptr<test::SimControl> m_sim;
    bool m_logEnabled = false;
};

// Splits text at every occurrence of separator.
std::vector<std::string> Split(const std::string &text, char separator);

// A flat JSON object of text values as the plug-in writes its bodies: no blanks, every
// value a string. Fills members (keys and values unescaped) in text order; false when
// the text is anything else.
bool ParseFlatObject(const std::string &text,
                     std::vector<std::pair<std::string, std::string>> &members);

// Standard Base64 with padding, written independently of the plug-in's codec so the
// two can be compared.
std::string Base64(const uint8_t *data, std::size_t length);

} // namespace ovk::fuzz

#endif
