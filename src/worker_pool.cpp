// Worker threads for the searches of both routines, and the options that
// set them up. The options are read on the main thread, before any worker
// starts.
#include "worker_pool.h"
#include "quorvane.h"

#include <algorithm>
#include <cmath>
#include <climits>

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
    if (begin >= end || threads_.empty())
      return;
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

namespace {

const double DEFAULT_THREADS = 2.0;
const double MAX_THREADS = 256.0;
const double DEFAULT_INDEX_MIN_ROWS = 1024.0;

SEXP option_value(const char *name) {
  return Rcpp::unwindProtect(
      [name] { return Rf_GetOption1(Rf_install(name)); });
}

// The option `name` as a number, or `fallback` when it is unset.
double numeric_option(const char *name, double fallback) {
  SEXP value = option_value(name);
  if (Rf_isNull(value))
    return fallback;
  if ((!Rf_isReal(value) && !Rf_isInteger(value)) || Rf_xlength(value) != 1 ||
      std::isnan(Rf_asReal(value)))
    Rcpp::stop("options(%s) must be a single number.", name);
  return Rf_asReal(value);
}

// TRUE or FALSE as set; `fallback` for anything else.
bool logical_option(const char *name, bool fallback) {
  SEXP value = option_value(name);
  if (!Rf_isLogical(value) || Rf_xlength(value) != 1 ||
      LOGICAL(value)[0] == NA_LOGICAL)
    return fallback;
  return LOGICAL(value)[0] == TRUE;
}

} // namespace

call_settings read_call_settings() {
  call_settings settings;
  const unsigned hardware = std::thread::hardware_concurrency();
  const double threads = numeric_option(
      "quorvane.threads", hardware == 1 ? 1.0 : DEFAULT_THREADS);
  if (!(threads >= 1.0) || threads != std::floor(threads) ||
      threads > MAX_THREADS)
    Rcpp::stop("options(quorvane.threads) must be a whole number from 1 to "
               "%d.", static_cast<int>(MAX_THREADS));
  settings.threads = static_cast<int>(threads);
  const double min_rows =
      numeric_option("quorvane.index_min_rows", DEFAULT_INDEX_MIN_ROWS);
  settings.index_min_rows =
      min_rows >= INT_MAX ? INT_MAX : std::max(0, static_cast<int>(min_rows));
  settings.search_counts = logical_option("quorvane.search_counts", false);
  settings.keep_trees = logical_option("quorvane.keep_trees", true);
  return settings;
}

void set_search_counts(SEXP result, const double (&counts)[5]) {
  Rcpp::NumericVector values(unwinding_alloc_vector(REALSXP, 5));
  std::copy(counts, counts + 5, values.begin());
  values.names() = Rcpp::CharacterVector::create("index", "scan", "fallback",
                                                 "replayed", "reused_tree");
  Rf_setAttrib(result, Rf_install("search_counts"), values);
}
