// The one lock of the system and its scoped guard.
//
// JMutex is recursive (a thread may enter it again) and inert until Init():
// an uninitialised mutex neither blocks nor fails, so a lock embedded in a
// half-built object is harmless. Owners call Init() in their constructors.
#pragma once

#include <pthread.h>

class JMutex {
 public:
  JMutex() = default;
  JMutex(const JMutex&) = delete;
  JMutex& operator=(const JMutex&) = delete;
  virtual ~JMutex() {
    if (initialised_) pthread_mutex_destroy(&mutex_);
  }

  // -1 when already initialised, 0 otherwise.
  int Init() {
    if (initialised_) return -1;
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&mutex_, &attr);
    pthread_mutexattr_destroy(&attr);
    initialised_ = true;
    return 0;
  }
  void Lock() {
    if (initialised_) pthread_mutex_lock(&mutex_);
  }
  // -2 when not initialised.
  int Unlock() {
    if (!initialised_) return -2;
    pthread_mutex_unlock(&mutex_);
    return 0;
  }
  bool IsInitialized() const { return initialised_; }

 private:
  pthread_mutex_t mutex_{};
  bool initialised_ = false;
};

class CAutoLock {
 public:
  explicit CAutoLock(JMutex& mutex) : mutex_(&mutex) { mutex_->Lock(); }
  explicit CAutoLock(JMutex* mutex) : mutex_(mutex) { mutex_->Lock(); }
  CAutoLock(const CAutoLock&) = delete;
  CAutoLock& operator=(const CAutoLock&) = delete;
  virtual ~CAutoLock() {
    if (!released_) mutex_->Unlock();
  }
  // Early release, once; a second call does nothing.
  void Unlock() {
    if (released_) return;
    released_ = true;
    mutex_->Unlock();
  }
  // Take the lock back after an early release.
  void Lock() {
    if (!released_) return;
    released_ = false;
    mutex_->Lock();
  }

 private:
  JMutex* mutex_;
  bool released_ = false;
};
