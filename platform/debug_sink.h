// Where finished diagnostic lines go: one write to standard error, nothing added.
#ifndef OVK_PLATFORM_DEBUG_SINK_H
#define OVK_PLATFORM_DEBUG_SINK_H

namespace ovk::platform {

void DebugOutput(const char *line);
int CurrentThreadId();

} // namespace ovk::platform

#endif
