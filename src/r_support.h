// What both R bindings share: allocation that unwinds, the options that set
// up a call, the host calls the core makes into R, and the translation of
// the core's errors.
#ifndef QUORVANE_R_SUPPORT_H
#define QUORVANE_R_SUPPORT_H

#include <Rcpp.h>

#include "quorvane.h"

// R reports a failed allocation with a long jump, which would pass over the
// destructors of every C++ object between here and R: working tables would
// leak and the converted arguments would stay protected for good. Allocated
// through unwindProtect, the failure becomes a C++ exception instead; the
// frames unwind and the entry point then resumes the same R error.
inline SEXP unwinding_alloc_vector(SEXPTYPE type, R_xlen_t length) {
  return Rcpp::unwindProtect(
      [type, length] { return Rf_allocVector(type, length); });
}

inline SEXP unwinding_alloc_matrix(SEXPTYPE type, int nrow, int ncol) {
  return Rcpp::unwindProtect(
      [type, nrow, ncol] { return Rf_allocMatrix(type, nrow, ncol); });
}

// What the options ask of one call, read on the main thread before any
// worker starts:
//   quorvane.threads: threads (default: 2, or 1 on a one-core machine);
//   quorvane.index_min_rows: fewest training rows for the neighbour index
//     (Inf: never);
//   quorvane.keep_trees: FALSE builds every tree afresh;
//   quorvane.search_counts: TRUE adds the attribute "search_counts" (searches
//     answered by the index, by the scan, by the scan after the index
//     declined, and of these by the scan of the leading and near rows
//     alone) to the result.
struct call_settings {
  run_settings run;
  bool search_counts;
};
call_settings read_call_settings();

// R's generator (Rf_runif, Rf_rnorm) and R's interrupt check.
host_calls r_host();

// Sets the attribute "search_counts" of `result`.
void set_search_counts(SEXP result, const search_totals &totals);

// Calls `core`, turning its errors into R errors with the same message.
template <class Core> auto call_core(Core core) -> decltype(core()) {
  try {
    return core();
  } catch (const core_error &e) {
    Rcpp::stop(e.what());
  }
}

#endif
