// The project's version: what ovkhost and ovkctl say of themselves (--version, the admin
// status, the build-info metric).
#ifndef OVK_RULES_VERSION_TEXT_H
#define OVK_RULES_VERSION_TEXT_H

namespace ovk::rules {

const char *ProjectVersion();

} // namespace ovk::rules

#endif
