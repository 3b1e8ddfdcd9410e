// R bindings of the evidence arithmetic: check shapes, copy each row's
// points without missing pairs, call the core.
#include "r_support.h"

#include <R_ext/Applic.h>

#include "evidence.h"

// [[Rcpp::export]]
double quorvane_grid_distance_cpp(Rcpp::NumericMatrix q1,
                                  Rcpp::NumericMatrix q2) {
  if (q1.nrow() != q2.nrow())
    Rcpp::stop("The quantile grids must have the same number of rows.");
  return grid_distance_total(q1.begin(), q2.begin(), q1.nrow(), q1.ncol(),
                             q2.ncol());
}

// Row r of the result holds the interpolation through the points
// (x[r, ], y[r, ]) at xout[r, ]; a y or xout given as a vector serves every
// row.
// [[Rcpp::export]]
Rcpp::NumericMatrix quorvane_interpolate_rows_cpp(Rcpp::NumericMatrix x,
                                                  Rcpp::NumericVector y,
                                                  Rcpp::NumericVector xout) {
  const int n_rows = x.nrow(), n = x.ncol();
  const bool y_rows = Rf_isMatrix(y), out_rows = Rf_isMatrix(xout);
  if (y_rows ? (Rf_nrows(y) != n_rows || Rf_ncols(y) != n) : y.size() != n)
    Rcpp::stop("y must match the rows and columns of x.");
  if (out_rows && Rf_nrows(xout) != n_rows)
    Rcpp::stop("xout must have a row for each row of x.");
  const int n_out = out_rows ? Rf_ncols(xout) : xout.size();
  Rcpp::NumericMatrix result(unwinding_alloc_matrix(REALSXP, n_rows, n_out));
  std::vector<double> px(n), py(n);
  const std::size_t rows = static_cast<std::size_t>(n_rows);
  for (int r = 0; r < n_rows; r++) {
    int kept = 0;
    for (int j = 0; j < n; j++) {
      const double xj = x[r + rows * j];
      const double yj = y_rows ? y[r + rows * j] : y[j];
      if (std::isnan(xj) || std::isnan(yj))
        continue;
      px[kept] = xj;
      py[kept] = yj;
      kept++;
    }
    if (kept < 2)
      Rcpp::stop("need at least two non-NA values to interpolate");
    const interpolation_row row{px.data(), py.data(), kept};
    for (int k = 0; k < n_out; k++) {
      const double v = out_rows ? xout[r + rows * k] : xout[k];
      result[r + rows * k] = interpolate_at(row, v);
    }
  }
  return result;
}

namespace {

SEXP element(const Rcpp::List &errors, const char *name) {
  if (!errors.containsElementNamed(name))
    Rcpp::stop("calibration errors: '%s' is missing.", name);
  return errors[name];
}

// A numeric element of `errors` with `size` values, or an error naming it.
const double *real_element(const Rcpp::List &errors, const char *name,
                           R_xlen_t size) {
  SEXP v = element(errors, name);
  if (TYPEOF(v) != REALSXP || XLENGTH(v) != size)
    Rcpp::stop("calibration errors: '%s' must be %d doubles.", name,
               static_cast<int>(size));
  return REAL(v);
}

struct calibration_objective {
  calibration_errors errors;
  const double *identity;
  calibration_scratch scratch;
};

// The loss as optim() sees it from R; a parameter that is not finite
// (which only an overflowing simplex could give) scores as infinite.
double calibration_objective_at(int n, double *params, void *ex) {
  for (int i = 0; i < n; i++)
    if (!std::isfinite(params[i]))
      return R_PosInf;
  calibration_objective *o = static_cast<calibration_objective *>(ex);
  return calibration_loss(o->errors, params, o->identity, o->scratch);
}

} // namespace

// The calibration map's parameters that minimise the loss on `errors`
// (calibration_problem() in R/calibrate.R), by stats::optim()'s Nelder-Mead
// with its default settings from `start`, which is also the identity the
// parameters are pulled toward.
// [[Rcpp::export]]
Rcpp::List quorvane_fit_calibration_cpp(Rcpp::List errors,
                                        Rcpp::NumericVector start, int maxit) {
  if (start.size() != n_calibration_parameters)
    Rcpp::stop("start must hold %d parameters.",
               static_cast<int>(n_calibration_parameters));
  const R_xlen_t n_rows = Rf_xlength(element(errors, "actual"));
  const R_xlen_t n_probs = Rf_xlength(element(errors, "probs"));
  const R_xlen_t n = n_rows * n_probs;
  if (n_rows < 1 || n_probs < 1 || n_rows > INT_MAX / n_probs)
    Rcpp::stop("calibration errors: no errors or too many.");
  SEXP zero = element(errors, "zero");
  if (TYPEOF(zero) != LGLSXP || XLENGTH(zero) != n)
    Rcpp::stop("calibration errors: 'zero' must be %d logicals.",
               static_cast<int>(n));
  calibration_objective o;
  calibration_errors &e = o.errors;
  e.n_rows = static_cast<int>(n_rows);
  e.n_probs = static_cast<int>(n_probs);
  e.actual = real_element(errors, "actual", n_rows);
  e.median = real_element(errors, "median", n_rows);
  e.log_step = real_element(errors, "log_step", n_rows);
  e.log_ref1 = real_element(errors, "log_ref1", n);
  e.log_follow = real_element(errors, "log_follow", n);
  e.side = real_element(errors, "side", n);
  e.sign = real_element(errors, "sign", n);
  e.ratio = real_element(errors, "ratio", n);
  e.zero = LOGICAL(zero);
  e.probs = real_element(errors, "probs", n_probs);
  e.scale = *real_element(errors, "scale", 1);
  e.pull = *real_element(errors, "pull", 1);
  e.power = R_pow;
  std::vector<double> identity(start.begin(), start.end());
  o.identity = identity.data();
  std::vector<double> from(identity), par(identity.size());
  // optim() stops the same way when the start cannot be scored.
  if (!std::isfinite(
          calibration_objective_at(n_calibration_parameters, from.data(), &o)))
    Rcpp::stop("function cannot be evaluated at initial parameters");
  double value = 0.0;
  int fail = 0, count = 0;
  nmmin(n_calibration_parameters, from.data(), par.data(), &value,
        calibration_objective_at, &fail, R_NegInf,
        std::sqrt(std::numeric_limits<double>::epsilon()), &o, 1.0, 0.5, 2.0, 0,
        &count, maxit);
  return Rcpp::List::create(
      Rcpp::Named("par") = Rcpp::NumericVector(par.begin(), par.end()),
      Rcpp::Named("value") = value, Rcpp::Named("counts") = count,
      Rcpp::Named("convergence") = fail);
}

// Row s of the result: the quantiles at probs of step s, whose sorted
// values and running weight sums are values[[s]] and cdf[[s]].
// [[Rcpp::export]]
Rcpp::NumericMatrix quorvane_step_quantiles_cpp(Rcpp::List values,
                                                Rcpp::List cdf,
                                                Rcpp::NumericVector probs) {
  const int h = values.size(), n_probs = probs.size();
  if (cdf.size() != h)
    Rcpp::stop("values and cdf must have a vector for each step.");
  for (int s = 0; s < h; s++) {
    SEXP v = values[s], c = cdf[s];
    if (TYPEOF(v) != REALSXP || TYPEOF(c) != REALSXP || XLENGTH(v) < 1 ||
        XLENGTH(c) != XLENGTH(v) || XLENGTH(v) > INT_MAX)
      Rcpp::stop("Step %d needs as many running sums as values, at least "
                 "one, all doubles.",
                 s + 1);
  }
  Rcpp::NumericMatrix result(unwinding_alloc_matrix(REALSXP, h, n_probs));
  std::vector<double> row(n_probs), repaired;
  for (int s = 0; s < h; s++) {
    SEXP v = values[s], c = cdf[s];
    step_quantiles(REAL(v), REAL(c), static_cast<int>(XLENGTH(v)),
                   probs.begin(), n_probs, row.data(), repaired);
    for (int j = 0; j < n_probs; j++)
      result[s + static_cast<std::size_t>(h) * j] = row[j];
  }
  return result;
}
