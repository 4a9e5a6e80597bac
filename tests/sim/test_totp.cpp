// The simulated engine's one-time passwords against RFC 6238's own test vectors and
// against oathtool, the reference a standard authenticator agrees with; and the
// base32 reading of the seeds pages hand in.
#include "sim/base32.h"
#include "sim/totp.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace ovk::test {
namespace {

std::vector<uint8_t> Bytes(const std::string &text) {
    return std::vector<uint8_t>(text.begin(), text.end());
}

std::string Totp(const std::vector<uint8_t> &key, int64_t t, unsigned digits = 6) {
    return tpxsim::Totp(key.data(), key.size(), t, digits);
}

// oathtool's answer for a base32 seed at time t. The arguments are ours, so a shell
// command line is safe here.
std::string Oathtool(const std::string &base32, int64_t t, unsigned digits) {
    std::string command = "oathtool --totp -b -d " + std::to_string(digits) + " -N @" +
                          std::to_string(t) + " " + base32 + " 2>&1";
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        throw std::runtime_error("cannot run oathtool");
    std::string out;
    char buffer[256];
    while (fgets(buffer, sizeof buffer, pipe) != nullptr)
        out += buffer;
    int status = pclose(pipe);
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("oathtool failed (is the oathtool package installed?): " + out);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

TEST(Totp, MatchesTheSha1VectorsOfRfc6238) {
    const std::vector<uint8_t> key = Bytes("12345678901234567890");
    const struct {
        int64_t time;
        const char *code;
    } vectors[] = {
        {59, "94287082"},         {1111111109, "07081804"}, {1111111111, "14050471"},
        {1234567890, "89005924"}, {2000000000, "69279037"}, {20000000000, "65353130"},
    };
    for (const auto &v : vectors) {
        EXPECT_EQ(Totp(key, v.time, 8), v.code) << v.time;
        // Six digits are the last six of the eight.
        EXPECT_EQ(Totp(key, v.time), std::string(v.code).substr(2)) << v.time;
    }
}

TEST(Totp, AgreesWithOathtoolForSeveralSeedsAndTimes) {
    const char *seeds[] = {
        "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ",         // the RFC's 20-byte seed
        "JBSWY3DPEHPK3PXP",                         // 10 bytes, as many services issue
        "KRSXG5CTMVRXEZLUKN2XAZLSKNSWG4TFOQ======", // with padding
        "7777777777777777777777777777777777777777777777777777777777777777", // 40 bytes of 0xff
        "AAAAAAAAAAAAAAAA",                                                 // all zero bits
    };
    const int64_t times[] = {0, 29, 30, 59, 1111111109, 1700000000, 1700000029, 4102444800};
    for (const char *seed : seeds) {
        auto key = tpxsim::DecodeBase32(seed);
        ASSERT_TRUE(key) << seed;
        std::vector<uint8_t> bytes(key->data(), key->data() + key->size());
        for (int64_t t : times)
            for (unsigned digits : {6u, 8u})
                EXPECT_EQ(Totp(bytes, t, digits), Oathtool(seed, t, digits))
                    << seed << " at " << t << " with " << digits << " digits";
    }
}

TEST(Totp, WindowsAreThirtySecondsAndEarlyTimesCountAsZero) {
    const std::vector<uint8_t> key = Bytes("12345678901234567890");
    EXPECT_EQ(Totp(key, 30), Totp(key, 59));
    EXPECT_NE(Totp(key, 59), Totp(key, 60));
    EXPECT_EQ(Totp(key, -5), Totp(key, 0));
    EXPECT_THROW(tpxsim::Totp(key.data(), key.size(), 0, 5), std::invalid_argument);
    EXPECT_THROW(tpxsim::Totp(key.data(), key.size(), 0, 10), std::invalid_argument);
    EXPECT_THROW(tpxsim::Totp(key.data(), key.size(), 0, 6, 0), std::invalid_argument);
}

TEST(Base32, ReadsSeedsAsAuthenticatorsWriteThem) {
    const struct {
        const char *text;
        const char *bytes; // nullptr: refused
    } cases[] = {
        {"", ""},
        {"MY", "f"},
        {"MZXQ", "fo"},
        {"MZXW6", "foo"},
        {"MZXW6YQ", "foob"},
        {"MZXW6YTB", "fooba"},
        {"MZXW6YTBOI======", "foobar"},
        {"mzxw6ytboi", "foobar"},
        {"MZXW 6YTB-OI", "foobar"},
        // No encoder leaves 1, 3 or 6 symbols in a final group.
        {"M", nullptr},
        {"MZX", nullptr},
        {"MZXW6Y", nullptr},
        // Outside the alphabet: 0, 1, 8, 9 and punctuation.
        {"MZXW6YT0", nullptr},
        {"MZXW6YT1", nullptr},
        {"MZXW6YT8", nullptr},
        {"MZ.W6YTB", nullptr},
        // Padding belongs at the end only.
        {"MY==MZXQ", nullptr},
    };
    for (const auto &c : cases) {
        auto decoded = tpxsim::DecodeBase32(c.text);
        if (c.bytes == nullptr) {
            EXPECT_FALSE(decoded) << c.text;
            continue;
        }
        ASSERT_TRUE(decoded) << c.text;
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(decoded->data()), decoded->size()),
                  c.bytes)
            << c.text;
    }
}

} // namespace
} // namespace ovk::test
