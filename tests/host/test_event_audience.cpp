#include "host/bridge/event_audience.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace ovkhost {
namespace {

// Each spelling with the operation the plug-in dispatches for it (e2e_plugin_wamp.py sends
// the same URLs to the real plug-in). Classifying and refusing must both follow it.
TEST(NfcRequest, ReadsEverySpellingAsThePluginDispatchesIt) {
    struct Case {
        std::string_view target;
        NfcRequest dispatched;
    };
    using R = NfcRequest;
    const Case cases[] = {
        {"/security/ovk/tpxdata?API=21", R::Enable},
        {"/security/ovk/tpxdata?API=22", R::Disable},
        {"/security/ovk/tpxdata?x=1&API=21", R::Enable},
        // A key followed by '&' still takes the value after the next '='.
        {"/security/ovk/tpxdata?x=1&API&=21", R::Enable},
        {"/security/ovk/tpxdata?x=1&API&=22", R::Disable},
        {"/security/ovk/tpxdata?x=1&API&y=21", R::Enable},
        // The first pair's key keeps its '&'; the later reading from the first '&' finds API.
        {"/security/ovk/tpxdata?&API=&22", R::Disable},
        // A value begins after any '&' that follows its '='.
        {"/security/ovk/tpxdata?API=&&21", R::Enable},
        {"/security/ovk/tpxdata?API=5&API=21", R::Enable}, // the last pair wins
        {"/security/ovk/tpxdata?API=21&API=5", R::Other},
        {"/security/ovk/tpxdata?API=21&API=22", R::Disable},
        {"/security/ovk/tpxdata?API=021", R::Enable},
        {"/security/ovk/tpxdata?API=21abc", R::Enable},
        {"/security/ovk/tpxdata?API=+21", R::Enable},
        {"/security/ovk/tpxdata?API= 22", R::Disable},
        {"/security/ovk/tpxdata?API=210", R::Other},
        {"/security/ovk/tpxdata?API=4294967317", R::Other}, // saturated, not wrapped to 21
        {"/security/ovk/tpxdata?API=", R::Other},
        {"/security/ovk/tpxdata?api=21", R::Other},
        {"/security/ovk/tpxdata?XAPI=21", R::Other},
        {"/security/ovk/tpxdata?%41PI=21", R::Other},   // no percent-decoding
        {"/security/ovk/tpxdata?API=%32%31", R::Other}, // nor in the value
        // Pairs are read from the whole URL after its first '&', the path included.
        {"/security/ovk&API=21/security/ovk/tpxdata?x=1", R::Enable},
        // A '?' in the path: the query begins after the data route's own '?'.
        {"/a?API=21/security/ovk/tpxdata?y=1", R::Other},
        {"/security/ovk?API=21&/security/ovk/tpxdata?y=1", R::Other}, // before the first '&'
        {"/security/ovk?z&API=21/security/ovk/tpxdata?y=1", R::Enable},
        {"/security/ovk/x?z/security/ovk/tpxdata?API=22", R::Disable},
        // A NUL ends the URL the plug-in is handed.
        {std::string_view("/security/ovk/tpxdata?x=1\0&API=21", 33), R::Other},
        {"/security/ovk/tpxdata", R::Other},
        {"/security/ovk/tpxdata/API=21", R::Other},
        {"/security/ovk/health?API=21", R::Other},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(ReadNfcRequest(c.target), c.dispatched) << c.target;
        EXPECT_EQ(ClassifyNfcRequest(ReadNfcRequest(c.target)), c.dispatched) << c.target;
        EXPECT_EQ(MayChangeNfcEvents(ReadNfcRequest(c.target)), c.dispatched != R::Other)
            << c.target;
    }
}

// Past its size limit the plug-in's reader throws; the plug-in answers "bad allocation".
// The host follows no change from such a URL, yet refuses it while another page holds the
// events: it cannot know the plug-in would fail on it too.
TEST(NfcRequest, AUrlTheReaderGivesUpOnIsRefusedNotFollowed) {
    std::string target = "/security/ovk/tpxdata?API=21&k=";
    target.append((64u << 20) + 1, 'x');
    EXPECT_EQ(ReadNfcRequest(target), std::nullopt);
    EXPECT_EQ(ClassifyNfcRequest(ReadNfcRequest(target)), NfcRequest::Other);
    EXPECT_TRUE(MayChangeNfcEvents(ReadNfcRequest(target)));
}

// For a known request pluginRetCode decides and fnRetCode does not, so 5 with 0 counts but 13 with
// 12 does not. For Other, the body with fnRetCode 0 and a session id counts, and the one without
// them does not.
TEST(NfcOutcome, CountsWhatThePluginTook) {
    struct Case {
        NfcRequest request;
        unsigned status;
        const char *body;
        NfcOutcome outcome;
    };
    const char *enabled =
        "{\"fnRetCode\":\"0\",\"nfcSessionId\":\"1\",\"pluginRetCode\":\"0\",\"success\":\"true\"}";
    // The applet is registered even when the engine's own answer is a failure.
    const char *initFailed = "{\"fnRetCode\":\"5\",\"pluginRetCode\":\"0\",\"success\":\"true\"}";
    const char *refused = "{\"fnRetCode\":\"13\",\"pluginRetCode\":\"12\",\"success\":\"true\"}";
    const Case cases[] = {
        {NfcRequest::Enable, 200, enabled, NfcOutcome::Enabled},
        {NfcRequest::Enable, 200, initFailed, NfcOutcome::Enabled},
        {NfcRequest::Enable, 200, refused, NfcOutcome::Unchanged},
        {NfcRequest::Enable, 400, enabled, NfcOutcome::Unchanged},
        {NfcRequest::Enable, 200, "not json", NfcOutcome::Unchanged},
        {NfcRequest::Enable, 200, "", NfcOutcome::Unchanged},
        {NfcRequest::Enable, 200, "[]", NfcOutcome::Unchanged},
        {NfcRequest::Other, 200, enabled, NfcOutcome::Enabled}, // a URL the host did not read
        {NfcRequest::Other, 200, initFailed, NfcOutcome::Unchanged},
        {NfcRequest::Disable, 200, initFailed, NfcOutcome::Disabled},
        {NfcRequest::Disable, 200, refused, NfcOutcome::Unchanged},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ReadNfcOutcome(c.request, c.status, c.body), c.outcome) << c.body;
}

} // namespace
} // namespace ovkhost
