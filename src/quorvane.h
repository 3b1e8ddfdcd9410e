// Shared types and helpers of quorvane's numerical core. The core does not
// include R or Rcpp: it works on raw arrays, and takes what it needs of its
// host (random numbers, the interrupt check) through `host_calls`.
#ifndef QUORVANE_H
#define QUORVANE_H

// Every standard header the core uses comes before the pragma below, so that
// the library's templates (std::sort and the like) are compiled as the
// comparators they inline are.
#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

// A candidate neighbour during the search: (mean squared distance, row).
typedef std::pair<double, int> distance_row;

// Ascending order that puts NaN last; identical to `<` for NaN-free input and
// a strict weak order otherwise, so std::sort never runs past the data.
inline bool less_nan_last(double a, double b) {
  return a < b || (b != b && a == a);
}

// Orders for the library's sorts. They stand before the pragma below because
// GCC does not inline a function compiled under other optimisation settings
// into the library's templates, which then call the comparison at every
// step; they only compare, so contraction does not concern them.
struct nan_last_order {
  bool operator()(double a, double b) const { return less_nan_last(a, b); }
};
// Positions by the values they point to, NaN last.
struct value_nan_last_order {
  const double *values;
  bool operator()(int a, int b) const {
    return less_nan_last(values[a], values[b]);
  }
};
// Pairs by distance alone, NaN last.
struct distance_nan_last_order {
  bool operator()(const distance_row &a, const distance_row &b) const {
    return less_nan_last(a.first, b.first);
  }
};
// Pairs by (distance, row), as the scan's heap orders them; any comparison
// with NaN is false.
struct distance_row_order {
  bool operator()(const distance_row &a, const distance_row &b) const {
    return a.first < b.first || (a.first == b.first && a.second < b.second);
  }
};

// Forecasts must be reproducible bit for bit, so no compiler may fuse a
// multiply and an add (GCC on arm64 and clang do so by default). Placed after
// the includes so that it governs this package's own functions.
#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

// Floors that keep quantities positive.
const double WINDOW_SCALE_FLOOR = 1e-8;
const double BANDWIDTH_SQ_FLOOR = 1e-12;
const double WEIGHT_FLOOR = 1e-300;

// How often long loops look for a user interrupt (in paths or rows).
const int INTERRUPT_CHECK_PERIOD = 256;

// An AVX2 copy of the scans, chosen at load time; it needs the ifunc support
// of GCC with glibc. AVX2 has no fused multiply-add, so the sums are the same.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) &&         \
    defined(__linux__) && defined(__GLIBC__)
#define QUORVANE_SCAN_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define QUORVANE_SCAN_CLONES
#endif

#if defined(__GNUC__) || defined(__clang__)
#define QUORVANE_NOINLINE __attribute__((noinline))
#else
#define QUORVANE_NOINLINE
#endif

#if defined(__GNUC__) || defined(__clang__)
#define QUORVANE_LANES 1
typedef double four_sums __attribute__((vector_size(32)));
typedef long long four_flags __attribute__((vector_size(32)));
typedef float eight_sums __attribute__((vector_size(32)));
typedef float four_floats __attribute__((vector_size(16)));
#endif

inline bool is_finite(double x) { return std::isfinite(x); }

// R's missing value: a NaN whose low word is 1954, which R reads as NA
// rather than NaN.
inline double missing_value() {
  const std::uint64_t bits = 0x7FF00000000007A2ULL;
  double x;
  std::memcpy(&x, &bits, sizeof x);
  return x;
}

// The first of n cumulative weights (n >= 1) at or above u, or the last one
// when none is (rounding, or u not a number). Every search of a running sum
// of weights goes through here: the sums never decrease, so the binary
// search finds what a walk from the front would.
inline int first_reaching(const double *cumulative, int n, double u) {
  int lo = 0, hi = n - 1;
  while (lo < hi) {
    const int mid = lo + (hi - lo) / 2;
    if (cumulative[mid] >= u)
      hi = mid;
    else
      lo = mid + 1;
  }
  return lo;
}

// What the core takes from its host. The random numbers are drawn on the
// calling thread only, in an order that is part of the results; the
// interrupt check is made between pieces of work, never while workers run,
// and may throw to leave the call.
struct host_calls {
  double (*uniform)(double lo, double hi);
  double (*normal)(double mean, double sd);
  void (*check_interrupt)();
};

// An error whose message goes to the user as it is.
struct core_error : std::runtime_error {
  explicit core_error(const char *message) : std::runtime_error(message) {}
};

// Thread and index settings of one call.
struct run_settings {
  int threads;
  int index_min_rows; // fewest training rows for the index
  bool keep_trees;    // keep tree layouts between calls
};

// How the searches of one call were answered: by the index, by the scan,
// by the scan after the index declined, and of these by the scan of the
// leading and near rows alone; and whether the index took a tree layout
// kept from an earlier call.
struct search_totals {
  double by_index = 0, by_scan = 0, fallbacks = 0, replayed = 0;
  bool reused_tree = false;
};

#endif
