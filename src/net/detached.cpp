/*
 * Starts a named, detached pthread with a chosen stack size; the job travels to it in a
 * heap-allocated Job, which the new thread owns and frees when the job returns.
 */
#include "net/detached.h"

#include <pthread.h>

#include <memory>
#include <string>

namespace hm::net::detail {

namespace {

struct Job {
  std::string name;
  std::function<void()> run;
};

void* RunJob(void* p) {
  std::unique_ptr<Job> job(static_cast<Job*>(p));
  pthread_setname_np(pthread_self(), job->name.c_str());
  job->run();
  return nullptr;
}

}  // namespace

bool StartDetached(const char* name, size_t stackSize, std::function<void()> job) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stackSize);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  auto* arg = new Job{name, std::move(job)};
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, &RunJob, arg);
  pthread_attr_destroy(&attr);
  // RunJob takes ownership only once a thread runs, so a failed create must free the Job here.
  if (rc != 0) delete arg;
  return rc == 0;
}

}  // namespace hm::net::detail
