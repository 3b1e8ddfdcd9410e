// A small pool of worker threads that lives for one call of a routine.
#ifndef QUORVANE_WORKER_POOL_H
#define QUORVANE_WORKER_POOL_H

#include "quorvane.h"

// The calling (main) thread takes part in every run, and only it may call
// the host: it checks for interrupts between runs, never during one. Tasks
// must not call the host.
class worker_pool {
public:
  // n_threads counts the calling thread; fewer are used if the system
  // refuses to start more.
  explicit worker_pool(int n_threads);
  ~worker_pool();
  worker_pool(const worker_pool &) = delete;
  worker_pool &operator=(const worker_pool &) = delete;

  int size() const { return static_cast<int>(threads_.size()) + 1; }

  // Calls task(first, last, slot) on consecutive pieces of at most `chunk`
  // items that together cover begin .. end - 1, on all threads; slot (0 to
  // size() - 1) names the calling thread's own work space. Returns when
  // every piece is done, and then rethrows the first exception of a task.
  void run(int begin, int end, int chunk,
           const std::function<void(int, int, int)> &task) {
    start(begin, end, chunk, task);
    finish();
  }

  // run() in two halves, so that the calling thread can do other work while
  // the workers begin: start() hands the pieces to the workers and returns
  // at once; finish() takes the calling thread's share of what is left,
  // waits for the workers and rethrows. `task` must live until finish().
  // One run at a time.
  void start(int begin, int end, int chunk,
             const std::function<void(int, int, int)> &task);
  void finish();

  // Hands out no more pieces of a started run and waits for the workers,
  // dropping any error: for leaving a call early, before what the task
  // reads is destroyed.
  void abandon() noexcept;

private:
  void serve(int slot);
  void drain(int slot);
  void wait_for_workers();

  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable wake_, finished_;
  const std::function<void(int, int, int)> *task_ = nullptr;
  std::atomic<int> next_{0};
  int end_ = 0, chunk_ = 1;
  unsigned long generation_ = 0;
  int busy_ = 0;
  bool started_ = false;
  bool stopping_ = false;
  std::exception_ptr error_;
};

#endif
