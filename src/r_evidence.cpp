// R bindings of the evidence arithmetic: check shapes, copy each row's
// points without missing pairs, call the core.
#include "r_support.h"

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
  Rcpp::NumericMatrix result(
      unwinding_alloc_matrix(REALSXP, n_rows, n_out));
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
