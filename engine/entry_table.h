// The table of the engine entry points, filled by the loader. Nothing else
// resolves engine symbols.
#ifndef OVK_ENGINE_ENTRY_TABLE_H
#define OVK_ENGINE_ENTRY_TABLE_H

#include "tpx_api.h"

namespace ovk {

// One slot per entry point of OVK_TPX_ENTRY_POINTS, in its order: m_procAddr<slot>,
// typed <name>_t, null while the engine lacks it.
struct EntryTable {
#define OVK_DECLARE_SLOT(name, slot, parameters) name##_t m_procAddr##slot = nullptr;
    OVK_TPX_ENTRY_POINTS(OVK_DECLARE_SLOT)
#undef OVK_DECLARE_SLOT
};

} // namespace ovk

#endif
