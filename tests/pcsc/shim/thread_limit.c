/* Preloaded into the bridge by the command-line tests: lets the first
   ZELO_TEST_THREAD_LIMIT thread creations through and refuses the rest with
   EAGAIN, as the system does when it is out of threads or memory. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>

typedef int (*create_fn)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
  static atomic_int created;
  const char* limit = getenv("ZELO_TEST_THREAD_LIMIT");
  if (limit != NULL && atomic_fetch_add(&created, 1) >= atoi(limit)) return EAGAIN;
  void* symbol = dlsym(RTLD_NEXT, "pthread_create");
  create_fn real;
  memcpy(&real, &symbol, sizeof real); /* the dlsym way to a function pointer */
  return real(thread, attr, start, arg);
}
