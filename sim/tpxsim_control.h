/* Control interface of the simulated engine (tests only).
 *
 * The simulated engine exports the 29 engine entry points of include/tpx_api.h and,
 * beside them, these functions. A test finds them with dlsym on the same file the
 * plug-in loads: dlopen of the same path yields the same object, so the test and the
 * plug-in share one engine state.
 *
 * Scripts and records are JSON texts, so tests stay short and the interface stays
 * small. Byte strings travel as lower-case hex. */
#ifndef OVK_SIM_TPXSIM_CONTROL_H
#define OVK_SIM_TPXSIM_CONTROL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Forget every script, record, registered callback and installed applet; back to the
 * unscripted default behaviour and the default version. */
void tpxsim_reset(void);

/* The value TPX_GetVersion reports (low byte = engine generation). */
void tpxsim_set_version(uint32_t version);

/* Record every engine call from now on (on != 0), or stop recording (on == 0). Off when
 * the library is loaded, so a host under load pays nothing for a record nobody reads;
 * tpxsim_reset forgets the record but keeps this setting. */
void tpxsim_record_calls(int on);

/* Script an entry point by name ("TPX_SendData", ...). The script stays until reset or
 * until replaced. Members, all optional:
 *   "rc":   return code (int32)
 *   "out":  hex bytes written to the (first) output buffer, as far as capacity allows
 *   "len":  value written back to the (first) in/out length; default: bytes written,
 *           or for rc 11 the length of "out"
 *   "out2", "len2": the same for the second output of TPX_GetOTP (renewed token)
 *   "sess": session handle written by TPX_StartProvisioning / TPX3_StartProvisioning
 *   "inst": instance id written by TPX3_StartInstance
 *   "version": value written by TPX_GetVersion (otherwise tpxsim_set_version's)
 * "sess", "inst" and "version" left out: a script with rc 0 writes the default value (a
 * fresh session handle, random as the unscripted engine's, a fresh instance, the set
 * version), any other rc leaves the output alone.
 * A scripted TPX_RegisterEventCb / TPX_UnregisterEventCb with rc 0 still registers /
 * removes the callback; with another rc it does not.
 * Returns 0, or -1 for an unknown entry point name or a malformed script (not a JSON
 * object, an unknown member, bad hex, a "len" beyond what the entry point's length can
 * hold); the reason goes to stderr. */
int tpxsim_script(const char *entry, const char *json);

/* Every call recorded since the last reset, oldest first, as a JSON array of objects:
 *   {"fn":"TPX_SendData","app":"x","inst":0,"sess":5,"type":521,"len":1,"data":"00",
 *    "io":16,"buf_null":false,"data_null":false,"path":"/dir/otpcore.zorp",
 *    "path_null":false,"vendor":"..","vendor_len":0,"otp_cap":6,"token_cap":0,...}
 * Only the members that the entry point has are present ("app" for name-based calls,
 * "inst" for generation-3 calls, "io" is the capacity passed in, "path" is the
 * package path converted to UTF-8). Every record also has "rc", the result returned.
 * A NULL applet name records as "app": null; every other pointer has its "<name>_null"
 * member ("data_null", "buf_null", "io_null", "path_null", "sess_null", "inst_null",
 * "version_null", "status_null", "callback_null"), with "data" "" and "io" / "path"
 * null behind a NULL pointer. TPX_GetOTP records "token"/"token_len"/"token_null",
 * "vendor"/"vendor_len"/"vendor_null", "otp_cap" and "token_cap" (the two lengths
 * passed in, each with its "_null"), "otp_null" and "new_token_null" (the two
 * buffers); TPX3_StartInstance records its two numbers as "a" and "b".
 * The text stays valid until the next call of this function or tpxsim_reset; NULL only
 * when it cannot be built. */
const char *tpxsim_calls(void);

/* Calls the callback registered with TPX_RegisterEventCb for app, from the engine's
 * event thread, with a copy of the given event block (NULL data is passed on as NULL).
 * wait != 0 returns once the callback has returned; otherwise tpxsim_stop_events,
 * tpxsim_reset, TPX_DeInit or the library's unloading delivers it first. Returns 0, or -1
 * when no callback is registered for app, when as many deliveries wait as the engine
 * queues, or when the event thread cannot be started. */
int tpxsim_emit_event(const char *app, const uint8_t *data, uint32_t length, int wait);

/* Delivers the single events still waiting, drops the rest of every card tap's events,
 * and joins the engine's event thread as it ends; the next event starts it again. The
 * thread also ends by itself once nothing waits. A Windows host calls it before it
 * unloads the engine while events may be in flight: the library's own destructors run
 * under the loader lock there, where an ending thread can never be joined, so the thread
 * keeps the library loaded until it ends. TPX_DeInit and tpxsim_reset do the same.
 * Called from an event callback, it delivers what waits there and then, and the thread
 * (that callback's own) runs on. */
void tpxsim_stop_events(void);

#ifdef __cplusplus
}
#endif

#endif /* OVK_SIM_TPXSIM_CONTROL_H */
