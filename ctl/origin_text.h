// An origin as an operator types it, brought to the form browsers send, and what ovkctl
// warns about before it allows one.
#ifndef OVKCTL_ORIGIN_TEXT_H
#define OVKCTL_ORIGIN_TEXT_H

#include <optional>
#include <string>
#include <string_view>

namespace ovkctl {

// The serialised origin of text: scheme and host in lower case, the scheme's default port
// dropped, a lone trailing '/' dropped; then checked with the host's own rule for an
// "AllowedOrigins" entry. Nothing, with why set (saying what a good one looks like), when
// it is not an origin.
std::optional<std::string> SerialiseOrigin(std::string_view text, std::string &why);

// True for a host of this machine as an origin names it: localhost, *.localhost, [::1]
// and 127.0.0.0/8 as four dotted numbers (not a name that merely begins with "127.").
bool IsLoopbackHost(const std::string &host);

// Set when allowing origin deserves a warning: "*", or an http:// site that is not on
// this machine (its pages are no secure context, so browsers keep them from the host).
std::optional<std::string> OriginWarning(const std::string &origin);

} // namespace ovkctl

#endif
