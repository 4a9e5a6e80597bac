#include "host/event_audience.h"

#include <gtest/gtest.h>

namespace ovkhost {
namespace {

TEST(NfcRequest, ReadsTheOperationAsThePluginDoes) {
    struct Case {
        const char *target;
        NfcRequest kind;
    };
    const Case cases[] = {
        {"/security/ovk/tpxdata?API=21", NfcRequest::Enable},
        {"/security/ovk/tpxdata?API=22", NfcRequest::Disable},
        {"/security/ovk/tpxdata?x=1&API=21", NfcRequest::Enable},
        {"/security/ovk/tpxdata?API=5&API=21", NfcRequest::Enable}, // the last one counts
        {"/security/ovk/tpxdata?API=21&API=5", NfcRequest::Other},
        {"/security/ovk/tpxdata?API=021", NfcRequest::Enable},
        {"/security/ovk/tpxdata?API=21abc", NfcRequest::Enable},
        {"/security/ovk/tpxdata?API=+21", NfcRequest::Enable},
        {"/security/ovk/tpxdata?API=210", NfcRequest::Other},
        {"/security/ovk/tpxdata?api=21", NfcRequest::Other},
        {"/security/ovk/tpxdata?XAPI=21", NfcRequest::Other},
        {"/security/ovk/tpxdata", NfcRequest::Other},
        {"/security/ovk/health", NfcRequest::Other},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ClassifyNfcRequest(c.target), c.kind) << c.target;
}

TEST(NfcRequest, AnyReadingOfTheUrlAsEnablingOrDisablingIsSeen) {
    struct Case {
        const char *target;
        bool may;
    };
    const Case cases[] = {
        {"/security/ovk/tpxdata?API=21", true},
        {"/security/ovk/tpxdata?API=22", true},
        {"/security/ovk/tpxdata?API=21&API=5", true}, // the plug-in reads 5; still refused
        {"/security/ovk/tpxdata?API=&&21", true},     // its value begins after the '&'s
        {"/security/ovk&API=21/security/ovk/tpxdata?x=1", true}, // pairs from the path too
        {"/security/ovk/tpxdata?API= 22", true},
        {"/security/ovk/tpxdata?API=+021", true},
        {"/security/ovk/tpxdata?API=5", false},
        {"/security/ovk/tpxdata?API=210", false},
        {"/security/ovk/tpxdata?api=21", false},
        {"/security/ovk/tpxdata?API=%32%31", false}, // no percent-decoding in the plug-in
        {"/security/ovk/tpxdata?API=", false},
        {"/security/ovk/health", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(MayChangeNfcEvents(c.target), c.may) << c.target;
}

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
