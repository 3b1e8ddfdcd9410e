// The R binding of the component densities: converts and checks the
// arguments, allocates the matrix of densities and has the core fill it.
#include "r_support.h"

#include "density.h"

namespace {

// The core receives bare pointers with a single pair of dimensions, so the shapes must agree
// before density_inputs is built. train_states sets the shape: if it is 200 x 7, the other two
// matrices must be 200 x 7 and train_scales must hold 200 values.
void check_density_inputs(const Rcpp::NumericMatrix &train_states,
                          const Rcpp::NumericMatrix &train_residuals,
                          const Rcpp::NumericMatrix &train_class_probs,
                          const Rcpp::NumericVector &train_scales,
                          int k_neighbors, double state_bw, double residual_bw,
                          double error_scale, double score_floor_bw,
                          int first_row) {
  const int n_cases = train_states.nrow();
  const int n_anchors = train_states.ncol();
  if (train_residuals.nrow() != n_cases ||
      train_residuals.ncol() != n_anchors ||
      train_class_probs.nrow() != n_cases ||
      train_class_probs.ncol() != n_anchors || train_scales.size() != n_cases)
    Rcpp::stop("Training matrices have incompatible dimensions.");
  if (k_neighbors < 1)
    Rcpp::stop("k_neighbors must be >= 1.");
  // R_finite turns away NA, NaN and the infinities; NaN <= 0.0 is false, so the sign test alone
  // would let NaN through.
  if (!R_finite(state_bw) || state_bw <= 0.0)
    Rcpp::stop("state_bw must be > 0.");
  if (!R_finite(residual_bw) || residual_bw <= 0.0)
    Rcpp::stop("residual_bw must be > 0.");
  if (!R_finite(error_scale) || error_scale < 0.0 || error_scale > 1.0)
    Rcpp::stop("error_scale must lie in [0,1].");
  if (!R_finite(score_floor_bw) || score_floor_bw <= 0.0)
    Rcpp::stop("score_floor_bw must be > 0.");
  if (first_row < 0)
    Rcpp::stop("first_row must be >= 0.");
}

} // namespace

// [[Rcpp::export]]
Rcpp::NumericMatrix quorvane_component_density_cpp(
    Rcpp::NumericMatrix train_states, Rcpp::NumericMatrix train_residuals,
    Rcpp::NumericMatrix train_class_probs, Rcpp::NumericVector train_scales,
    int k_neighbors, double state_bw, double residual_bw, double error_scale,
    double score_floor_bw, double class_smoothing, int first_row) {
  check_density_inputs(train_states, train_residuals, train_class_probs,
                       train_scales, k_neighbors, state_bw, residual_bw,
                       error_scale, score_floor_bw, first_row);
  // The struct borrows the arguments' storage, which the Rcpp parameters keep protected until
  // return. The values are matched by position, and several neighbours are doubles, so a swapped
  // pair would still compile.
  const density_inputs in{train_states.begin(),
                          train_residuals.begin(),
                          train_class_probs.begin(),
                          train_scales.begin(),
                          train_states.nrow(),
                          train_states.ncol(),
                          k_neighbors,
                          state_bw,
                          residual_bw,
                          error_scale,
                          score_floor_bw,
                          class_smoothing,
                          first_row};
  // Rows before first_row stay NA.
  Rcpp::NumericMatrix densities(
      unwinding_alloc_matrix(REALSXP, in.n_cases, in.n_anchors));
  // A fresh R matrix has undefined contents, so the fill must come before either density routine
  // writes.
  std::fill(densities.begin(), densities.end(), R_NaReal);
  // The check above confines error_scale to [0,1], so this branch means exactly 0. It returns
  // before the options are read, so the result carries no search counts and a bad option raises no
  // error.
  if (error_scale <= 0.0) {
    plain_normal_densities(in, densities.begin());
    return densities;
  }
  const call_settings call = read_call_settings();
  const search_totals searches =
      neighbour_mixture_densities(in, call.run, r_host(), densities.begin());
  if (call.search_counts)
    set_search_counts(densities, searches);
  return densities;
}
