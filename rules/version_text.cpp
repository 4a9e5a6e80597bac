#include "rules/version_text.h"

namespace ovk::rules {

// Set by the build from the project's version.
const char *ProjectVersion() {
    return OVK_PROJECT_VERSION;
}

} // namespace ovk::rules
