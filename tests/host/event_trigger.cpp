// A card tap for the end-to-end tests: preloaded into ovkhost, it lets a test outside
// the host process make the simulated engine emit an event, as an NFC reader would.
//
// OVK_EVENT_TRIGGER names a FIFO; each line written to it, "<app> <hex bytes>", becomes one
// tpxsim_emit_event call on the engine file OVK_EVENT_ENGINE, which the plug-in must have
// loaded already (the same file opened again is the same object, so the state is shared).
// The result goes to standard error as "event-trigger: <app> <rc>".
#include <dlfcn.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using EmitFn = int (*)(const char *app, const uint8_t *data, uint32_t length, int wait);

void Report(const std::string &text) {
    std::string line = "event-trigger: " + text + "\n";
    ssize_t ignored = ::write(2, line.data(), line.size());
    (void)ignored;
}

bool FromHex(const std::string &hex, std::vector<uint8_t> &out) {
    if (hex.size() % 2 != 0) return false;
    for (size_t i = 0; i < hex.size(); i += 2) {
        char *end = nullptr;
        std::string pair = hex.substr(i, 2);
        long value = std::strtol(pair.c_str(), &end, 16);
        if (*end != '\0') return false;
        out.push_back(static_cast<uint8_t>(value));
    }
    return true;
}

void Emit(const std::string &engine, const std::string &line) {
    std::istringstream fields(line);
    std::string app;
    std::string hex;
    std::vector<uint8_t> data;
    if (!(fields >> app >> hex) || !FromHex(hex, data)) {
        Report("malformed line: " + line);
        return;
    }
    void *handle = dlopen(engine.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
    if (!handle) {
        Report(app + " engine not loaded");
        return;
    }
    auto emit = reinterpret_cast<EmitFn>(dlsym(handle, "tpxsim_emit_event"));
    int rc = emit ? emit(app.c_str(), data.data(), static_cast<uint32_t>(data.size()), 1) : -2;
    dlclose(handle);
    Report(app + " " + std::to_string(rc));
}

void Serve(std::string fifo, std::string engine) {
    for (;;) {
        std::ifstream in(fifo);  // waits for a writer
        if (!in) {
            Report("cannot open " + fifo);
            return;
        }
        std::string line;
        while (std::getline(in, line))
            if (!line.empty()) Emit(engine, line);
    }
}

__attribute__((constructor)) void StartTrigger() {
    const char *fifo = std::getenv("OVK_EVENT_TRIGGER");
    const char *engine = std::getenv("OVK_EVENT_ENGINE");
    if (!fifo || !engine) return;
    std::thread(Serve, std::string(fifo), std::string(engine)).detach();
}

}  // namespace
