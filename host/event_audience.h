// Which HTTP requests decide whose card events the WAMP router delivers: the plug-in
// forwards the events of the applet that the last NFC enabling named, so they belong to
// the page that sent it.
#ifndef OVKHOST_EVENT_AUDIENCE_H
#define OVKHOST_EVENT_AUDIENCE_H

#include <string_view>

namespace ovkhost {

enum class NfcRequest {
    Other,
    Enable,  // "API" 21
    Disable, // "API" 22
};

// The operation a target under the plug-in's route names, read as the plug-in reads it:
// the last "API=" pair of the query, its value's leading number.
NfcRequest ClassifyNfcRequest(std::string_view target);

// Whether the plug-in could take target for an API 21 or 22 by any of its readings (it
// takes pairs from anywhere in the URL after an '&', the path included, and a value from
// after any '&' that follows its '='): some "API=" of it has a value whose leading number
// is 21 or 22. Wider than ClassifyNfcRequest on purpose: what it names may be refused
// while another page holds the card events.
bool MayChangeNfcEvents(std::string_view target);

enum class NfcOutcome {
    Unchanged,
    Enabled,  // the events are now those of this caller's applet
    Disabled, // no applet's events come any more
};

// What the plug-in's answer to request says. Enabling counts once the plug-in has taken
// the caller's applet as the one whose events it forwards: an answer "pluginRetCode" "0"
// (the engine's own result in "fnRetCode" may still be a failure, yet the applet is
// registered), or any answer that carries an "nfcSessionId", which only enabling writes.
NfcOutcome ReadNfcOutcome(NfcRequest request, unsigned status, std::string_view body);

} // namespace ovkhost

#endif
