/* Public interface of libovkplug.so: the eight exported entry points and the
 * table of services the host hands to Initialize. C linkage, no C++ types. */
#ifndef OVKPLUG_H
#define OVKPLUG_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(OVKPLUG_BUILDING)
#define OVKPLUG_EXPORT __attribute__((visibility("default")))
#else
#define OVKPLUG_EXPORT
#endif

typedef bool (*RegisterRouteFn)(uint64_t host, const char *route);
typedef bool (*RegisterNamedRouteFn)(uint64_t host, const char *name, const char *route);
typedef bool (*SendWampMessageFn)(uint64_t host, uint64_t connection, uint32_t length,
                                  const char *text);

typedef struct HostServices {                /* seven slots, in this order */
    RegisterRouteFn RegisterRoute;           /* 0 */
    void *reserved1, *reserved2, *reserved3; /* 1..3: stored, never called */
    RegisterNamedRouteFn RegisterNamedRoute; /* 4 */
    SendWampMessageFn SendWampMessage;       /* 5 */
    void *reserved6;                         /* 6 */
} HostServices;

OVKPLUG_EXPORT bool Initialize(uint64_t host, const HostServices *services);
OVKPLUG_EXPORT void Finalize(void);
OVKPLUG_EXPORT bool ProcessRequest(const char *method, const char *url, const char *headers,
                                   uint32_t bodyLength, const uint8_t *body, uint16_t *status,
                                   uint32_t *headerLength, char **headerBlock,
                                   uint32_t *responseLength, char **responseBody);
OVKPLUG_EXPORT bool AuthenticateToken(const char *method, const char *url, const char *headers,
                                      uint32_t bodyLength, const uint8_t *body, uint16_t *status,
                                      uint32_t *headerLength, char **headerBlock,
                                      uint32_t *responseLength, char **responseBody);
OVKPLUG_EXPORT bool FreeMem(void *buffer);
OVKPLUG_EXPORT bool WampConnectionInitialize(uint64_t connection, bool flag, uint64_t value);
OVKPLUG_EXPORT void WampConnectionFinalize(uint64_t connection);
OVKPLUG_EXPORT void WampMessageReceive(uint64_t connection, uint32_t length, const char *message);

/* Function-pointer types of the exports, for hosts that resolve them with dlsym: the
 * type of export <name> is <name>Fn. */
typedef bool (*InitializeFn)(uint64_t, const HostServices *);
typedef void (*FinalizeFn)(void);
typedef bool (*ProcessRequestFn)(const char *, const char *, const char *, uint32_t,
                                 const uint8_t *, uint16_t *, uint32_t *, char **, uint32_t *,
                                 char **);
typedef ProcessRequestFn AuthenticateTokenFn;
typedef bool (*FreeMemFn)(void *);
typedef bool (*WampConnectionInitializeFn)(uint64_t, bool, uint64_t);
typedef void (*WampConnectionFinalizeFn)(uint64_t);
typedef void (*WampMessageReceiveFn)(uint64_t, uint32_t, const char *);

/* The exports, once: X(name, core) for each. A host cannot serve without the core
 * exports (core 1); without another it can still serve what that one is not for. Every
 * loader resolves the exports from this list, and the build writes the library's
 * version script from it. */
#define OVKPLUG_EXPORTS(X)                                                                         \
    X(Initialize, 1)                                                                               \
    X(Finalize, 1)                                                                                 \
    X(ProcessRequest, 1)                                                                           \
    X(AuthenticateToken, 0)                                                                        \
    X(FreeMem, 1)                                                                                  \
    X(WampConnectionInitialize, 0)                                                                 \
    X(WampConnectionFinalize, 0)                                                                   \
    X(WampMessageReceive, 0)

#ifdef __cplusplus
}
#endif

#endif /* OVKPLUG_H */
