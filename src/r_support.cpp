// The options of a call, the host calls into R and the search counts.
#include "r_support.h"

namespace {

const double DEFAULT_THREADS = 2.0;
const double MAX_THREADS = 256.0;
const double DEFAULT_INDEX_MIN_ROWS = 1024.0;

// Both calls sit inside the wrapper because Rf_install can allocate too, and a long jump from it
// would skip destructors.
SEXP option_value(const char *name) {
  return Rcpp::unwindProtect(
      [name] { return Rf_GetOption1(Rf_install(name)); });
}

// The option `name` as a number, or `fallback` when it is unset.
double numeric_option(const char *name, double fallback) {
  SEXP value = option_value(name);
  if (Rf_isNull(value))
    return fallback;
  // Logicals and longer vectors stop the call. Rf_asReal turns an integer NA into a double NA, so
  // isnan catches NA of both types.
  if ((!Rf_isReal(value) && !Rf_isInteger(value)) || Rf_xlength(value) != 1 ||
      std::isnan(Rf_asReal(value)))
    Rcpp::stop("options(%s) must be a single number.", name);
  return Rf_asReal(value);
}

// TRUE or FALSE as set; `fallback` for anything else.
bool logical_option(const char *name, bool fallback) {
  // An unset option is NULL, which is not logical and so gives the fallback.
  SEXP value = option_value(name);
  if (!Rf_isLogical(value) || Rf_xlength(value) != 1 ||
      LOGICAL(value)[0] == NA_LOGICAL)
    return fallback;
  return LOGICAL(value)[0] == TRUE;
}

void check_user_interrupt() { Rcpp::checkUserInterrupt(); }

} // namespace

call_settings read_call_settings() {
  call_settings settings;
  // The standard lets this return 0 when the count is unknown; that case takes the default of 2.
  const unsigned hardware = std::thread::hardware_concurrency();
  const double threads =
      numeric_option("quorvane.threads", hardware == 1 ? 1.0 : DEFAULT_THREADS);
  // Infinity equals its own floor and is caught by the upper limit; 2.5 fails the floor test.
  if (!(threads >= 1.0) || threads != std::floor(threads) ||
      threads > MAX_THREADS)
    Rcpp::stop("options(quorvane.threads) must be a whole number from 1 to "
               "%d.",
               static_cast<int>(MAX_THREADS));
  settings.run.threads = static_cast<int>(threads);
  const double min_rows =
      numeric_option("quorvane.index_min_rows", DEFAULT_INDEX_MIN_ROWS);
  // The cap is tested before the cast, since Inf has no int value; 1500.7 becomes 1500 and -5
  // becomes 0.
  settings.run.index_min_rows =
      min_rows >= INT_MAX ? INT_MAX : std::max(0, static_cast<int>(min_rows));
  settings.search_counts = logical_option("quorvane.search_counts", false);
  settings.run.keep_trees = logical_option("quorvane.keep_trees", true);
  return settings;
}

host_calls r_host() {
  return host_calls{Rf_runif, Rf_rnorm, check_user_interrupt};
}

// Values and names pair by position. The attribute is set on the object in place, so the caller
// must hold result protected.
void set_search_counts(SEXP result, const search_totals &totals) {
  Rcpp::NumericVector values(unwinding_alloc_vector(REALSXP, 5));
  values[0] = totals.by_index;
  values[1] = totals.by_scan;
  values[2] = totals.fallbacks;
  values[3] = totals.replayed;
  values[4] = totals.reused_tree ? 1.0 : 0.0;
  values.names() = Rcpp::CharacterVector::create("index", "scan", "fallback",
                                                 "replayed", "reused_tree");
  Rf_setAttrib(result, Rf_install("search_counts"), values);
}
