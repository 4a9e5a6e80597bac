/*
 * Replaces the access policy in force with one freshly loaded, or leaves it alone when loading
 * fails. Either way the outcome goes to the log and back to the caller.
 */
#include "host/admission/settings_reload.h"

#include "host/base/host_log.h"
#include "host/base/options.h"
#include "host/service/service_manager.h"
#include "rules/settings_file.h"

namespace ovkhost {

ReloadResult SettingsReloader::Reload(const std::string &trigger) {
    std::lock_guard<std::mutex> lock(m_mutex);
    NotifyReloading();
    const HostOptions &options = m_options;
    ReloadResult result;
    result.originsFromCommandLine = !options.allowedOrigins.empty();
    std::string error;
    auto next = LoadAccessPolicy(options, m_frame, true, error);
    if (!next) {
        result.error = error;
        LogWarning(trigger + "; the settings stay as they were: " + error);
    } else {
        // Get and Set each lock on their own; m_mutex, held throughout, keeps another reload from
        // coming between them, so the changes are told against the policy replaced here.
        auto previous = m_access.Get();
        m_access.Set(next);
        result.reloaded = true;
        result.changes = "settings reloaded from " + ovk::rules::SettingsPath() + ": " +
                         DescribeReload(*previous, *next, options);
        LogInfo(trigger + "; " + result.changes);
        for (const std::string &warning : UnheldOriginWarnings(*next, m_frame, previous.get()))
            LogWarning(warning);
        // Only a newly added "*" warns; one already in force is not repeated.
        if (next->origins.AllowsEveryOrigin() && !previous->origins.AllowsEveryOrigin())
            LogWarning("the allowed origins hold \"*\" now: every web site the user visits can "
                       "use the security engine through this host");
    }
    // Reached after a failed load too, since NotifyReloading went out before the outcome was
    // known.
    NotifyReady(m_status);
    return result;
}

} // namespace ovkhost
