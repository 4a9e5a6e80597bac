// A mutex for sections of a few microseconds that several threads want at once: a thread
// that finds it taken spins a little before it sleeps, as the holder is likely to let go
// sooner than a sleep and a wake-up take.
#ifndef OVKHOST_SHORT_LOCK_H
#define OVKHOST_SHORT_LOCK_H

#include <pthread.h>

namespace ovkhost {

class ShortLock {
public:
    ShortLock() {
        pthread_mutexattr_t attributes;
        pthread_mutexattr_init(&attributes);
        pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ADAPTIVE_NP);
        pthread_mutex_init(&m_mutex, &attributes);
        pthread_mutexattr_destroy(&attributes);
    }
    ~ShortLock() { pthread_mutex_destroy(&m_mutex); }
    ShortLock(const ShortLock &) = delete;
    ShortLock &operator=(const ShortLock &) = delete;

    // Lockable, for std::lock_guard and std::unique_lock. On a mutex made as above,
    // locking fails only for a deadlock the type does not detect: there is no error to give.
    void lock() { pthread_mutex_lock(&m_mutex); }
    bool try_lock() { return pthread_mutex_trylock(&m_mutex) == 0; }
    void unlock() { pthread_mutex_unlock(&m_mutex); }

private:
    pthread_mutex_t m_mutex;
};

} // namespace ovkhost

#endif
