// Where finished diagnostic records go: standard error, one line and one write each.
#ifndef OVK_PLATFORM_DEBUG_SINK_H
#define OVK_PLATFORM_DEBUG_SINK_H

namespace ovk::platform {

// A debugger shows every call as a record of its own: a line feed is added where the
// record has none, and where standard error is the journal the record carries the debug
// priority. The record's text itself is written as it stands.
void DebugOutput(const char *record);
int CurrentThreadId();

} // namespace ovk::platform

#endif
