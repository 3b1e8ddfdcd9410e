// The R binding of the forecast: converts and checks the arguments,
// allocates the result's R objects, runs the simulation into them and
// returns them as the named result list.
#include "r_support.h"

#include "forecast.h"

namespace {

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
  const double table_limit = static_cast<double>(INT_MAX);
  if (static_cast<double>(nsim) * static_cast<double>(history.size()) >
          table_limit ||
      static_cast<double>(nsim) * static_cast<double>(n_anchors) > table_limit)
    Rcpp::stop("nsim is too large: nsim * length(history) and nsim * "
               "(length(anchor_probs) + 5) must not exceed 2^31 - 1.");
  if (static_cast<double>(horizon) * static_cast<double>(nsim) *
          static_cast<double>(n_anchors) >
      table_limit)
    Rcpp::stop("The forecast is too large: horizon * nsim * "
               "(length(anchor_probs) + 5) must not exceed 2^31 - 1.");
}

template <int RTYPE> Rcpp::Matrix<RTYPE> new_matrix(int nrow, int ncol) {
  return Rcpp::Matrix<RTYPE>(unwinding_alloc_matrix(RTYPE, nrow, ncol));
}

// A list of `horizon` new objects, made by `make`, with a raw view of each.
template <class Make, class T>
Rcpp::List list_of_steps(int horizon, Make make, std::vector<T *> &views) {
  Rcpp::List list(unwinding_alloc_vector(VECSXP, horizon));
  views.resize(horizon);
  for (int s = 0; s < horizon; s++) {
    auto object = make();
    views[s] = object.begin();
    list[s] = object;
  }
  return list;
}

// The R objects of the result, which the simulation fills.
struct forecast_result {
  Rcpp::NumericMatrix simulations;
  Rcpp::IntegerMatrix selected_anchor;
  Rcpp::NumericMatrix selected_anchor_frequency, class_probabilities,
      raw_class_probabilities;
  Rcpp::NumericVector adaptive_rho_mean;
  Rcpp::List mixture_values, mixture_weights, mixture_cdf;
  Rcpp::NumericMatrix summary_matrix;
  // NULL unless the components are returned.
  Rcpp::RObject component_samples, component_probabilities, component_locations;
};

forecast_result allocate_result(int horizon, int nsim, int n_anchors,
                                int n_summary, bool return_components,
                                forecast_outputs &out) {
  forecast_result r;
  r.simulations = new_matrix<REALSXP>(nsim, horizon);
  r.selected_anchor = new_matrix<INTSXP>(nsim, horizon);
  r.selected_anchor_frequency = new_matrix<REALSXP>(horizon, n_anchors);
  r.class_probabilities = new_matrix<REALSXP>(horizon, n_anchors);
  r.raw_class_probabilities = new_matrix<REALSXP>(horizon, n_anchors);
  r.adaptive_rho_mean = unwinding_alloc_vector(REALSXP, horizon);
  r.summary_matrix = new_matrix<REALSXP>(horizon, 3 + n_summary);
  const R_xlen_t n_cells = static_cast<R_xlen_t>(nsim) * n_anchors;
  auto step_vector = [n_cells] {
    return Rcpp::NumericVector(unwinding_alloc_vector(REALSXP, n_cells));
  };
  r.mixture_values = list_of_steps(horizon, step_vector, out.mixture_values);
  r.mixture_weights = list_of_steps(horizon, step_vector, out.mixture_weights);
  r.mixture_cdf = list_of_steps(horizon, step_vector, out.mixture_cdf);
  if (return_components) {
    auto step_matrix = [nsim, n_anchors] {
      return new_matrix<REALSXP>(nsim, n_anchors);
    };
    r.component_samples =
        list_of_steps(horizon, step_matrix, out.component_samples);
    r.component_probabilities =
        list_of_steps(horizon, step_matrix, out.component_probabilities);
    r.component_locations =
        list_of_steps(horizon, step_matrix, out.component_locations);
  }
  out.simulations = r.simulations.begin();
  out.selected_anchor = r.selected_anchor.begin();
  out.selected_anchor_frequency = r.selected_anchor_frequency.begin();
  out.class_probabilities = r.class_probabilities.begin();
  out.raw_class_probabilities = r.raw_class_probabilities.begin();
  out.adaptive_rho_mean = r.adaptive_rho_mean.begin();
  out.summary_matrix = r.summary_matrix.begin();
  return r;
}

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
  const SEXP elements[N_RESULTS] = {r.simulations,
                                    r.selected_anchor,
                                    r.selected_anchor_frequency,
                                    r.class_probabilities,
                                    r.raw_class_probabilities,
                                    r.adaptive_rho_mean,
                                    r.mixture_values,
                                    r.mixture_weights,
                                    r.mixture_cdf,
                                    r.summary_matrix,
                                    r.component_samples,
                                    r.component_probabilities,
                                    r.component_locations};
  return Rcpp::unwindProtect([&elements] {
    SEXP list = PROTECT(Rf_allocVector(VECSXP, N_RESULTS));
    SEXP names = PROTECT(Rf_allocVector(STRSXP, N_RESULTS));
    for (int i = 0; i < N_RESULTS; i++) {
      SET_VECTOR_ELT(list, i, elements[i]);
      SET_STRING_ELT(names, i, Rf_mkChar(RESULT_NAMES[i]));
    }
    Rf_setAttrib(list, R_NamesSymbol, names);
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
                                   summary_probs.begin(),
                                   static_cast<int>(summary_probs.size())};

  forecast_outputs out;
  const forecast_result r =
      allocate_result(horizon, nsim, model.n_probs + 5, settings.n_summary,
                      return_components, out);
  const call_settings call = read_call_settings();
  const host_calls host = r_host();
  const search_totals searches = call_core([&] {
    return simulate_forecast(history.begin(), static_cast<int>(history.size()),
                             model, settings, call.run, host, out);
  });
  Rcpp::List result(result_list(r));
  if (call.search_counts)
    set_search_counts(result, searches);
  return result;
}
