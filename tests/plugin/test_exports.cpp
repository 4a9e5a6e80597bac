// The plug-in's life and its HTTP entry, through the built library.
#include "plugin_fixture.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <elf.h>
#endif
#include <fstream>
#include <iterator>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace ovk::test {
namespace {

// The three CRLF lines are 25, 32 and 59 characters long, 116 together. The tests expect a
// reported length of 117, one more than the text, which is a count that includes the terminating
// zero. An edit to this text has to move that number too.
constexpr const char *kHeaders = "content-Type: text/json\r\n"
                                 "Access-Control-Allow-Origin: *\r\n"
                                 "Access-Control-Allow-Headers: api-key, accept, x-jwstoken\r\n";

class Exports : public PluginTest {};

// Relies on the fixture having called Initialize during set-up. The plain and the named
// registration are recorded separately by the host, and both must carry the same path.
TEST_F(Exports, InitializeRegistersTheRouteTwice) {
    EXPECT_EQ(host->routes(), std::vector<std::string>{"security/ovk"});
    ASSERT_EQ(host->namedRoutes().size(), 1u);
    EXPECT_EQ(host->namedRoutes()[0].first, "security/ovk");
    EXPECT_EQ(host->namedRoutes()[0].second, "security/ovk");
}

// The method decides before the URL is looked at: even an unknown or empty URL gets 200, with no
// body at all rather than an empty one.
TEST_F(Exports, OptionsAnswersTheHeaderBlockOnly) {
    for (const char *url : {"security/ovk/tpxdata?API=11", "anything", ""}) {
        PluginResponse r = host->Request("OPTIONS", url);
        EXPECT_TRUE(r.result);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.headers, kHeaders);
        EXPECT_EQ(r.headerLength, 117u);
        EXPECT_FALSE(r.hasBody);
    }
}

// The method is compared with regard to case, so "options" gets no special answer and goes on to
// URL routing, where "elsewhere" matches no route and ends in 400.
TEST_F(Exports, LowerCaseOptionsIsRoutedByItsUrl) {
    PluginResponse r = host->Request("options", "elsewhere");
    EXPECT_FALSE(r.result);
    EXPECT_EQ(r.status, 400);
}

TEST_F(Exports, UnknownUrlAnswers400WithHeaderBlockOnly) {
    PluginResponse r = host->Request("GET", "security/other");
    EXPECT_FALSE(r.result);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.headerLength, 117u);
    EXPECT_TRUE(r.hasHeaders);
    EXPECT_FALSE(r.hasBody);
}

TEST_F(Exports, HealthLoadsTheSimulatedEngine) {
    PluginResponse r = host->Health();
    EXPECT_TRUE(r.result);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"alive":"true","success":"true"})");
    EXPECT_EQ(host->Health().body, R"({"alive":"true","success":"true"})");
}

// The URL contains both route texts, with health first. The body has a pluginRetCode and no
// "alive", so the data route won although it stands later in the string; swapping the two checks
// would break this.
TEST_F(Exports, DataRouteIsTestedBeforeHealth) {
    PluginResponse r = host->Request("GET", "security/ovk/health/security/ovk/tpxdata?API=16");
    EXPECT_EQ(r.body, R"({"pluginRetCode":"23","success":"true"})");
}

TEST_F(Exports, InvalidDataRequestAnswers400WithMessage) {
    // All three URLs yield an empty parameter map, with or without the question mark, and that is
    // what makes the request invalid.
    for (const char *url :
         {"security/ovk/tpxdata?", "security/ovk/tpxdata", "security/ovk/tpxdata?&&&"}) {
        PluginResponse r = host->Request("POST", url);
        EXPECT_FALSE(r.result) << url;
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.body, R"({"msg":"Invalid Request","success":"false"})");
    }
}

TEST_F(Exports, VersionThroughTheWholeRoad) {
    sim->setVersion(3);
    LoadEngine();
    PluginResponse r = host->Data("11");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"fnRetCode":"0","pluginRetCode":"0","success":"true","version":"3"})");
}

// The exact answers are left open here. What must hold is that each request comes back with 200 or
// 400 and a body that parses as a JSON object.
TEST_F(Exports, NastyRequestsNeverCrash) {
    LoadEngine();
    std::string big(1 << 20, 'A');
    std::string many = "security/ovk/tpxdata?API=11";
    // Together with API this makes 100001 parameters in one URL.
    for (int i = 0; i < 100000; ++i)
        many += "&p" + std::to_string(i) + "=1";
    // The bodies cover cut-off JSON, a key with a zero byte inside (built with an explicit length,
    // or the string would end there) and a value of 1 MiB. The last URL has a 20-digit API number,
    // which is too large for 64 bits.
    struct {
        std::string url, body;
    } cases[] = {{"security/ovk/tpxdata?API=5", "{"},
                 {"security/ovk/tpxdata?API=5", std::string("{\"a\0\":\"b\"}", 11)},
                 {"security/ovk/tpxdata?API=5", "{\"appname\":\"" + big + "\"}"},
                 {"security/ovk/tpxdata?=", ""},
                 {many, ""},
                 {"security/ovk/tpxdata?API=99999999999999999999", ""}};
    for (const auto &c : cases) {
        PluginResponse r = host->Request("POST", c.url, "", c.body);
        EXPECT_TRUE(r.status == 200 || r.status == 400);
        EXPECT_TRUE(r.json().isObject()) << r.body.substr(0, 100);
    }
}

TEST_F(Exports, FreeMemAcceptsNull) {
    auto freeMem = reinterpret_cast<FreeMemFn>(LibrarySymbol(host->library(), "FreeMem"));
    ASSERT_NE(freeMem, nullptr);
    EXPECT_TRUE(freeMem(nullptr));
}

TEST_F(Exports, FinalizeTwiceAndRequestsAfterwards) {
    LoadEngine();
    host->Finalize();
    host->Finalize();
    // A later request creates a fresh handler on demand.
    EXPECT_EQ(host->Health().body, R"({"alive":"true","success":"true"})");
}

TEST_F(Exports, ConcurrentRequestsAreSerialised) {
    LoadEngine();
    std::vector<std::thread> threads;
    // Worker threads only count failures, and the one assertion runs after the joins, when no
    // thread touches the counter any more. The total is 8 times 200, or 1600 requests, with odd
    // rounds asking for health and even ones for the version.
    std::atomic<int> bad{0};
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                PluginResponse r = i % 2 ? host->Health() : host->Data("11");
                if (r.status != 200)
                    ++bad;
            }
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(bad.load(), 0);
}

class NotInitialized : public PluginTest {
protected:
    // Keeps the fixture from calling Initialize, so that a test can send requests first or change
    // the host before calling it itself.
    bool InitializeOnSetUp() const override { return false; }
};

TEST_F(NotInitialized, HealthBeforeInitializeCreatesTheHandler) {
    EXPECT_EQ(host->Health().body, R"({"alive":"true","success":"true"})");
}

// The refusal has to be set before Initialize runs. The call then reports failure, yet both
// registrations were attempted: a refused first one must not cause an early return.
TEST_F(NotInitialized, RefusedRouteStillRegistersTheNamedRoute) {
    host->registerRouteResult = false;
    EXPECT_FALSE(host->Initialize());
    EXPECT_EQ(host->routes().size(), 1u);
    EXPECT_EQ(host->namedRoutes().size(), 1u);
}

class NoEngine : public PluginTest {
protected:
    // Without this setting the engine cannot be loaded. Health still reports the plug-in as alive
    // and shows the failure only in "success", while a data request carries 10 in both return
    // codes and still says success.
    void Configure(Json::Value &settings) const override { settings.removeMember("FILELOCALE"); }
};

TEST_F(NoEngine, HealthSaysFalseAndOperationsAnswer10) {
    EXPECT_EQ(host->Health().body, R"({"alive":"true","success":"false"})");
    EXPECT_EQ(host->Data("0").body, R"({"fnRetCode":"10","pluginRetCode":"10","success":"true"})");
}

#ifndef _WIN32 // the Windows DLL's export table is checked by tests/windows/check_dll.py
// The defined global symbols of a shared object's dynamic symbol table, read from the
// ELF file itself so that no symbol type is overlooked.
struct DynamicSymbol {
    std::string name;
    unsigned char type;
};

// Reads the whole file into memory and walks its section headers. An unreadable file leaves the
// image empty and so throws, instead of passing for a library without symbols. The names are
// copied into strings, because the image is gone once the function returns.
std::vector<DynamicSymbol> DefinedDynamicSymbols(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::string image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (image.size() < sizeof(Elf64_Ehdr) || image.compare(0, SELFMAG, ELFMAG) != 0)
        throw std::runtime_error(path + " is not an ELF file");
    const auto *header = reinterpret_cast<const Elf64_Ehdr *>(image.data());
    if (header->e_ident[EI_CLASS] != ELFCLASS64 ||
        header->e_shoff + header->e_shnum * sizeof(Elf64_Shdr) > image.size())
        throw std::runtime_error(path + " is not a complete 64-bit ELF file");
    const auto *sections = reinterpret_cast<const Elf64_Shdr *>(image.data() + header->e_shoff);
    std::vector<DynamicSymbol> symbols;
    for (unsigned i = 0; i < header->e_shnum; ++i) {
        if (sections[i].sh_type != SHT_DYNSYM)
            continue;
        // For a symbol table section, sh_link is the index of the string table that its name
        // offsets refer to.
        const Elf64_Shdr &strings = sections[sections[i].sh_link];
        const auto *sym = reinterpret_cast<const Elf64_Sym *>(image.data() + sections[i].sh_offset);
        for (std::size_t n = 0; n < sections[i].sh_size / sizeof(Elf64_Sym); ++n) {
            unsigned char bind = ELF64_ST_BIND(sym[n].st_info);
            // Undefined entries are imports from other libraries, and the reserved first entry of
            // the table is undefined as well. Weak symbols are kept, since they are exported just
            // like global ones.
            if (sym[n].st_shndx == SHN_UNDEF || bind == STB_LOCAL)
                continue;
            symbols.push_back(
                {image.data() + strings.sh_offset + sym[n].st_name, ELF64_ST_TYPE(sym[n].st_info)});
        }
    }
    return symbols;
}

TEST(ExportTable, ExactlyTheEightEntryPointsAreExported) {
    std::set<std::string> names;
    for (const DynamicSymbol &symbol : DefinedDynamicSymbols(OVK_PLUGIN_PATH)) {
        EXPECT_EQ(symbol.type, STT_FUNC) << symbol.name << " is exported but not a function";
        EXPECT_TRUE(names.insert(symbol.name).second) << symbol.name << " is exported twice";
    }
    const std::set<std::string> entryPoints{"Initialize",
                                            "Finalize",
                                            "ProcessRequest",
                                            "AuthenticateToken",
                                            "FreeMem",
                                            "WampConnectionInitialize",
                                            "WampConnectionFinalize",
                                            "WampMessageReceive"};
    EXPECT_EQ(names, entryPoints);
}

#endif

} // namespace
} // namespace ovk::test
