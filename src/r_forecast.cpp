// The R binding of the forecast: converts and checks the arguments,
// allocates the result's R objects, runs the simulation into them and
// returns them as the named result list.
#include "r_support.h"

#include "forecast.h"

namespace {

// Runs before the result is allocated and before a number is drawn. The later narrowing of lengths
// to int and the bare pointers handed to the core rely on these tests.
void check_forecast_inputs(const Rcpp::NumericVector &history, int horizon,
                           int nsim, const Rcpp::NumericVector &anchor_probs,
                           const Rcpp::NumericMatrix &train_states,
                           const Rcpp::NumericMatrix &train_residuals,
                           const Rcpp::NumericMatrix &train_class_probs,
                           const Rcpp::NumericMatrix &gate_coef,
                           const Rcpp::NumericVector &state_center,
                           const Rcpp::NumericVector &state_scale,
                           double error_scale, double rho_min, double rho_max,
                           double rho_decay) {
  // There are five more anchors than probabilities: 9 probabilities give 14 anchors, so the
  // training matrices need 14 columns and gate_coef must be 15 x 14.
  const R_xlen_t n_anchors = anchor_probs.size() + 5;
  const int n_cases = train_states.nrow();

  if (horizon < 1)
    Rcpp::stop("horizon must be >= 1.");
  if (nsim < 1)
    Rcpp::stop("nsim must be >= 1.");
  if (!R_finite(error_scale) || error_scale < 0.0 || error_scale > 1.0)
    Rcpp::stop("error_scale must lie in [0,1].");
  if (train_states.ncol() != n_anchors || train_residuals.nrow() != n_cases ||
      train_residuals.ncol() != n_anchors ||
      train_class_probs.nrow() != n_cases ||
      train_class_probs.ncol() != n_anchors)
    Rcpp::stop(
        "Conditional-residual training matrices have incompatible dimensions.");
  if (gate_coef.nrow() != n_anchors + 1 || gate_coef.ncol() != n_anchors)
    Rcpp::stop("Classifier dimensions do not match anchors.");
  if (rho_min < 0.0 || rho_max > 1.0 || rho_min > rho_max)
    Rcpp::stop("Require 0 <= rho_min <= rho_max <= 1.");
  if (!R_finite(rho_decay) || rho_decay <= 0.0)
    Rcpp::stop("rho_decay must be > 0.");

  // Beyond the checks above: inputs the kernels cannot work with.
  if (history.size() < 1)
    Rcpp::stop("history must hold at least one value.");
  if (state_center.size() < n_anchors || state_scale.size() < n_anchors)
    Rcpp::stop("state_center and state_scale must each hold one value per "
               "anchor (length(anchor_probs) + 5).");
  for (R_xlen_t j = 0; j < anchor_probs.size(); j++)
    if (!R_finite(anchor_probs[j]))
      Rcpp::stop("anchor_probs must be finite.");
  // The products are formed in double because an int product could overflow before it was
  // compared. With nsim = 100000 and 30000 history values the product is 3e9, above 2147483647,
  // and the call stops. As nsim is at least 1, passing also proves that the history length and the
  // anchor count fit in an int.
  const double table_limit = static_cast<double>(INT_MAX);
  if (static_cast<double>(nsim) * static_cast<double>(history.size()) >
          table_limit ||
      static_cast<double>(nsim) * static_cast<double>(n_anchors) > table_limit)
    Rcpp::stop("nsim is too large: nsim * length(history) and nsim * "
               "(length(anchor_probs) + 5) must not exceed 2^31 - 1.");
  // With horizon at least 1, this bound is at least as strict as the one on nsim times anchors
  // above. 50 steps, 10000 simulations and 14 anchors give 7000000 and pass.
  if (static_cast<double>(horizon) * static_cast<double>(nsim) *
          static_cast<double>(n_anchors) >
      table_limit)
    Rcpp::stop("The forecast is too large: horizon * nsim * "
               "(length(anchor_probs) + 5) must not exceed 2^31 - 1.");
}

// Leaves the elements undefined, so a caller must write them before reading. The Rcpp matrix holds
// the new R object and protects it.
template <int RTYPE> Rcpp::Matrix<RTYPE> new_matrix(int nrow, int ncol) {
  return Rcpp::Matrix<RTYPE>(unwinding_alloc_matrix(RTYPE, nrow, ncol));
}

template <int RTYPE> Rcpp::Matrix<RTYPE> zero_matrix(int nrow, int ncol) {
  Rcpp::Matrix<RTYPE> m = new_matrix<RTYPE>(nrow, ncol);
  std::fill(m.begin(), m.end(), 0);
  return m;
}

// The R objects of the result.
struct forecast_result {
  // Each member protects its R object for as long as it holds it. The core writes through bare
  // pointers into these objects, so replacing a member after its pointer was taken could leave
  // that pointer dangling.
  Rcpp::NumericMatrix simulations;
  Rcpp::IntegerMatrix selected_anchor;
  Rcpp::NumericMatrix selected_anchor_frequency, class_probabilities,
      raw_class_probabilities;
  Rcpp::NumericVector adaptive_rho_mean;
  Rcpp::List mixture_values, mixture_weights, mixture_cdf;
  Rcpp::NumericMatrix summary_matrix;
  bool components; // returned; else the result holds NULL for them
  Rcpp::List component_samples, component_probabilities, component_locations;
};

// The R objects that the simulation makes as it reaches each step, put in
// the result's lists.
class r_forecast_sink : public forecast_sink {
public:
  // Keeps a reference to the result, which must therefore outlive the sink.
  r_forecast_sink(forecast_result &result, int horizon, int nsim, int n_anchors)
      : r_(result), horizon_(horizon), nsim_(nsim), n_anchors_(n_anchors) {}

  // Storing the matrices in the lists keeps them reachable after the local handles are gone, so
  // the returned pointers stay valid. s is a zero-based step below horizon. The component lists
  // have slots only when allocate_result ran with return_components set, so this must not be
  // called otherwise.
  component_arrays step_components(int s) override {
    Rcpp::NumericMatrix samples = zero_matrix<REALSXP>(nsim_, n_anchors_),
                        probabilities = zero_matrix<REALSXP>(nsim_, n_anchors_),
                        locations = zero_matrix<REALSXP>(nsim_, n_anchors_);
    r_.component_samples[s] = samples;
    r_.component_probabilities[s] = probabilities;
    r_.component_locations[s] = locations;
    return component_arrays{samples.begin(), probabilities.begin(),
                            locations.begin()};
  }

  // The three vectors are not zeroed, unlike the component matrices, so the core has to write all
  // nsim * n_anchors values of each. The lists keep them protected after return.
  mixture_arrays step_mixture(int s) override {
    const R_xlen_t n = static_cast<R_xlen_t>(nsim_) * n_anchors_;
    Rcpp::NumericVector values(unwinding_alloc_vector(REALSXP, n)),
        weights(unwinding_alloc_vector(REALSXP, n)),
        cdf(unwinding_alloc_vector(REALSXP, n));
    r_.mixture_values[s] = values;
    r_.mixture_weights[s] = weights;
    r_.mixture_cdf[s] = cdf;
    return mixture_arrays{values.begin(), weights.begin(), cdf.begin()};
  }

  // Replaces the default empty matrices with nsim x horizon ones. The pointers must belong to the
  // new objects, so they are read after the assignments.
  path_arrays traced_paths() override {
    r_.simulations = zero_matrix<REALSXP>(nsim_, horizon_);
    r_.selected_anchor = zero_matrix<INTSXP>(nsim_, horizon_);
    return path_arrays{r_.simulations.begin(), r_.selected_anchor.begin()};
  }

private:
  forecast_result &r_;
  int horizon_, nsim_, n_anchors_;
};

// The result's objects made before the simulation: the per-step lists,
// empty, and the tables it fills step by step.
void allocate_result(int horizon, int n_anchors, int n_summary,
                     bool return_components, forecast_result &r,
                     forecast_outputs &out) {
  // Each slot of a new R list is NULL until the sink stores that step's object.
  auto step_list = [horizon] {
    return Rcpp::List(unwinding_alloc_vector(VECSXP, horizon));
  };
  r.mixture_values = step_list();
  r.mixture_weights = step_list();
  r.mixture_cdf = step_list();
  r.components = return_components;
  if (return_components) {
    r.component_samples = step_list();
    r.component_probabilities = step_list();
    r.component_locations = step_list();
  }
  r.class_probabilities = zero_matrix<REALSXP>(horizon, n_anchors);
  r.raw_class_probabilities = zero_matrix<REALSXP>(horizon, n_anchors);
  // Unlike the matrices around it, this vector is not zero-filled, so the core must write an entry
  // for each step.
  r.adaptive_rho_mean = unwinding_alloc_vector(REALSXP, horizon);
  r.selected_anchor_frequency = zero_matrix<REALSXP>(horizon, n_anchors);
  // Three columns beyond one per summary probability: 5 probabilities give 8 columns.
  r.summary_matrix = zero_matrix<REALSXP>(horizon, 3 + n_summary);
  // Pointers are taken once the members hold their final objects. out.sink is left for the caller
  // to set.
  out.selected_anchor_frequency = r.selected_anchor_frequency.begin();
  out.class_probabilities = r.class_probabilities.begin();
  out.raw_class_probabilities = r.raw_class_probabilities.begin();
  out.adaptive_rho_mean = r.adaptive_rho_mean.begin();
  out.summary_matrix = r.summary_matrix.begin();
}

// The names pair with the elements in result_list by position. A new result needs a larger count
// and an entry at the same index in both arrays; a short initialiser would compile and leave null
// pointers.
const int N_RESULTS = 13;
const char *const RESULT_NAMES[N_RESULTS] = {"simulations",
                                             "selected_anchor",
                                             "selected_anchor_frequency",
                                             "class_probabilities",
                                             "raw_class_probabilities",
                                             "adaptive_rho_mean",
                                             "mixture_values",
                                             "mixture_weights",
                                             "mixture_cdf",
                                             "summary_matrix",
                                             "component_samples",
                                             "component_probabilities",
                                             "component_locations"};

// The named result list, made with R's own calls only so that a failed
// allocation unwinds like the others.
SEXP result_list(const forecast_result &r) {
  const SEXP none = R_NilValue;
  // These are bare handles without protection of their own; r keeps the objects alive while the
  // list is built. Components not asked for become NULL, so the list has the same 13 names either
  // way.
  const SEXP elements[N_RESULTS] = {
      r.simulations,
      r.selected_anchor,
      r.selected_anchor_frequency,
      r.class_probabilities,
      r.raw_class_probabilities,
      r.adaptive_rho_mean,
      r.mixture_values,
      r.mixture_weights,
      r.mixture_cdf,
      r.summary_matrix,
      r.components ? SEXP(r.component_samples) : none,
      r.components ? SEXP(r.component_probabilities) : none,
      r.components ? SEXP(r.component_locations) : none};
  return Rcpp::unwindProtect([&elements] {
    // Both vectors need PROTECT because the allocations that follow, Rf_mkChar included, can start
    // a garbage collection.
    SEXP list = PROTECT(Rf_allocVector(VECSXP, N_RESULTS));
    SEXP names = PROTECT(Rf_allocVector(STRSXP, N_RESULTS));
    for (int i = 0; i < N_RESULTS; i++) {
      SET_VECTOR_ELT(list, i, elements[i]);
      SET_STRING_ELT(names, i, Rf_mkChar(RESULT_NAMES[i]));
    }
    Rf_setAttrib(list, R_NamesSymbol, names);
    // The list leaves here unprotected, so the caller must hold it in an Rcpp object before
    // allocating again.
    UNPROTECT(2);
    return list;
  });
}

} // namespace

// [[Rcpp::export]]
Rcpp::List quorvane_predict_cpp(
    Rcpp::NumericVector history, int horizon, int nsim,
    Rcpp::NumericVector anchor_probs, Rcpp::NumericMatrix train_states,
    Rcpp::NumericMatrix train_residuals, Rcpp::NumericMatrix train_class_probs,
    Rcpp::NumericMatrix gate_coef, Rcpp::NumericVector state_center,
    Rcpp::NumericVector state_scale, bool relative_state, int k_neighbors,
    double state_bw, double residual_bw, double error_scale,
    double class_smoothing, int resample_mode, double rho_min, double rho_max,
    double rho_decay, bool return_components,
    Rcpp::NumericVector summary_probs) {
  // Loads R's generator state and writes it back on leaving, also by an exception, so the draws
  // made through r_host() follow set.seed().
  Rcpp::RNGScope rng_scope;
  check_forecast_inputs(history, horizon, nsim, anchor_probs, train_states,
                        train_residuals, train_class_probs, gate_coef,
                        state_center, state_scale, error_scale, rho_min,
                        rho_max, rho_decay);
  const neighbour_model model{train_states.begin(),
                              train_residuals.begin(),
                              train_class_probs.begin(),
                              train_states.nrow(),
                              gate_coef.begin(),
                              state_center.begin(),
                              state_scale.begin(),
                              anchor_probs.begin(),
                              static_cast<int>(anchor_probs.size())};
  // Matched by position: neighbouring doubles could be swapped without a compile error, so the
  // order must follow the declaration of forecast_settings.
  const forecast_settings settings{horizon,
                                   nsim,
                                   relative_state,
                                   k_neighbors,
                                   state_bw,
                                   residual_bw,
                                   error_scale,
                                   class_smoothing,
                                   resample_mode,
                                   rho_min,
                                   rho_max,
                                   rho_decay,
                                   return_components,
                                   summary_probs.begin(),
                                   static_cast<int>(summary_probs.size())};

  const int n_anchors = model.n_probs + 5;
  forecast_result r;
  forecast_outputs out;
  allocate_result(horizon, n_anchors, settings.n_summary, return_components, r,
                  out);
  r_forecast_sink sink(r, horizon, nsim, n_anchors);
  out.sink = &sink;
  // Reading the options before the simulation means a bad one stops the call before a random
  // number is drawn.
  const call_settings call = read_call_settings();
  const host_calls host = r_host();
  // The core reports failures as core_error, for instance when stratified resampling does not
  // yield nsim cells; call_core raises them as R errors.
  const search_totals searches = call_core([&] {
    return simulate_forecast(history.begin(), static_cast<int>(history.size()),
                             model, settings, call.run, host, out);
  });
  // Wrapping the list protects it again, which set_search_counts needs because it allocates.
  Rcpp::List result(result_list(r));
  if (call.search_counts)
    set_search_counts(result, searches);
  return result;
}
