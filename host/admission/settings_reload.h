// Re-reading the settings file while the host runs, for SIGHUP and the admin interface's
// POST /reload alike: new requests and connections get the new lists; when the file
// cannot be used, what is in force stays.
#ifndef OVKHOST_SETTINGS_RELOAD_H
#define OVKHOST_SETTINGS_RELOAD_H

#include <mutex>
#include <string>

#include "host/admission/access_policy.h"

namespace ovkhost {

struct HostOptions;

struct ReloadResult {
    bool reloaded = false;
    std::string changes; // the log line's text, when reloaded
    std::string error;   // why the lists stay, when not
    // --allow-origin fixes the origins: the file's list does not apply.
    bool originsFromCommandLine = false;
};

class SettingsReloader {
public:
    // status: the readiness text to repeat to the service manager after a reload.
    SettingsReloader(const HostOptions &options, AccessPolicyHolder &access, ListenFrame frame,
                     std::string status)
        : m_options(options), m_access(access), m_frame(std::move(frame)),
          m_status(std::move(status)) {}

    // trigger names what asked, in front of the log line ("received SIGHUP"). Any thread;
    // two reloads never interleave.
    ReloadResult Reload(const std::string &trigger);

private:
    const HostOptions &m_options;
    AccessPolicyHolder &m_access;
    const ListenFrame m_frame;
    const std::string m_status;
    std::mutex m_mutex;
};

} // namespace ovkhost

#endif
