// The plug-in's routes: the one it registers, and the two it answers below it. The host
// tells requests apart by them, and ovkctl sends the requests a host would.
#ifndef OVK_RULES_PLUGIN_ROUTES_H
#define OVK_RULES_PLUGIN_ROUTES_H

namespace ovk::rules {

inline constexpr const char *kPluginRoute = "security/ovk";
// Engine operations: "API" in the query names one.
inline constexpr const char *kDataRoute = "security/ovk/tpxdata";
// Loads the engine and says whether it loaded.
inline constexpr const char *kHealthRoute = "security/ovk/health";
// The "API" of the engine's version question (GetVersion).
inline constexpr int kGetVersionApi = 11;

} // namespace ovk::rules

#endif
