// Worker threads for the searches of both routines.
#include "worker_pool.h"

// Workers take slots 1 to n_threads - 1, since slot 0 belongs to the calling thread: 4 gives slots
// 1, 2 and 3, while 1 or less starts no thread.
worker_pool::worker_pool(int n_threads) {
  for (int slot = 1; slot < n_threads; slot++) {
    try {
      threads_.emplace_back(&worker_pool::serve, this, slot);
    } catch (...) {
      break; // work with the threads already running
    }
  }
}

worker_pool::~worker_pool() {
  // Must come before stopping_ is set: a worker that wakes to stopping_ returns without lowering
  // busy_, and the wait for it would never end.
  abandon();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread &t : threads_)
    t.join();
}

void worker_pool::drain(int slot) {
  for (;;) {
    // Claims a piece without the lock. For 0 .. 9 in chunks of 4, the claims are 0-3, 4-7 and 8-9;
    // the next one gets 12 and returns.
    const int first = next_.fetch_add(chunk_);
    if (first >= end_)
      return;
    const int last = std::min(first + chunk_, end_);
    try {
      (*task_)(first, last, slot);
    } catch (...) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!error_)
        error_ = std::current_exception();
      next_.store(end_); // the others stop at their next piece
    }
  }
}

void worker_pool::serve(int slot) {
  unsigned long seen = 0;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
      if (stopping_)
        return;
      seen = generation_;
    }
    drain(slot);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (--busy_ == 0)
        finished_.notify_one();
    }
  }
}

void worker_pool::start(int begin, int end, int chunk,
                        const std::function<void(int, int, int)> &task) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    task_ = &task;
    next_.store(begin);
    end_ = end;
    chunk_ = std::max(chunk, 1);
    error_ = nullptr;
    started_ = true;
    // busy_ stays 0 here, so finish() does any work alone and its wait ends at once.
    if (begin >= end || threads_.empty())
      return;
    // Counts workers, not pieces: even one that finds nothing left must report back before task_
    // and end_ may change.
    busy_ = static_cast<int>(threads_.size());
    generation_++;
  }
  wake_.notify_all();
}

void worker_pool::wait_for_workers() {
  std::unique_lock<std::mutex> lock(mutex_);
  finished_.wait(lock, [&] { return busy_ == 0; });
  task_ = nullptr;
  started_ = false;
}

void worker_pool::finish() {
  if (!started_)
    return;
  drain(0);
  wait_for_workers();
  std::exception_ptr error;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    error = error_;
    error_ = nullptr;
  }
  if (error)
    std::rethrow_exception(error);
}

void worker_pool::abandon() noexcept {
  if (!started_)
    return;
  next_.store(end_);
  wait_for_workers();
  error_ = nullptr;
}
