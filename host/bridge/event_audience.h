// Which HTTP requests decide whose card events the WAMP router delivers: the plug-in
// forwards the events of the applet that the last NFC enabling named, so they belong to
// the page that sent it.
#ifndef OVKHOST_EVENT_AUDIENCE_H
#define OVKHOST_EVENT_AUDIENCE_H

#include <optional>
#include <string_view>

namespace ovkhost {

enum class NfcRequest {
    Other,
    Enable,  // "API" 21
    Disable, // "API" 22
};

// The operation the plug-in dispatches for target, read with the plug-in's own reader of
// the URL and of the "API" number, so that no spelling means one thing to the host and
// another to the plug-in. nullopt when the reader gives up (its size limit, or no memory):
// the plug-in refuses such a request too, but the host cannot be sure it would.
std::optional<NfcRequest> ReadNfcRequest(std::string_view target);

// Both below take ReadNfcRequest's reading, so that a request's URL is read once.
// The operation as far as the host follows it: a target it cannot read counts as Other,
// as the plug-in answers it "bad allocation" (an enabling that went through all the same
// still shows in its answer, see ReadNfcOutcome).
NfcRequest ClassifyNfcRequest(std::optional<NfcRequest> read);

// Whether the request may enable or disable NFC events, and so is refused while another
// page holds them: those that read as API 21 or 22, and those that cannot be read at all.
bool MayChangeNfcEvents(std::optional<NfcRequest> read);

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
