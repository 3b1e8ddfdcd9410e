series_label <- function(x) {
  tsp_x <- stats::tsp(x)
  sprintf("%d values, %s to %s, frequency %g", length(x),
          format_time(tsp_x[1L], tsp_x[3L]), format_time(tsp_x[2L], tsp_x[3L]),
          tsp_x[3L])
}

format_time <- function(t, f) {
  if (f <= 1 || f != round(f)) return(format(round(t, 3)))
  cycle <- floor(t + 1e-8)
  pos <- as.integer(round((t - cycle) * f)) + 1L
  if (f == 12) return(sprintf("%s %g", month.abb[pos], cycle))
  if (f == 4) return(sprintf("%g Q%d", cycle, pos))
  sprintf("%g(%d)", cycle, pos)
}

settings_line <- function(settings) {
  factors <- widening(settings$spread, settings$tail_spread)
  sprintf(paste0("k_neighbors = %d, state_bw = %g, residual_bw = %g, ",
                 "error_scale = %g, class_smoothing = %g,\n  resample_mode = %d, ",
                 "rho in [%g, %g], rho_decay = %g, spread = %g, ",
                 "tail_spread = %g"),
          settings$k_neighbors, settings$state_bw, settings$residual_bw,
          settings$error_scale, settings$class_smoothing,
          settings$resample_mode, settings$rho_min, settings$rho_max,
          settings$rho_decay, factors$spread, factors$tail_spread)
}

# How a forecast's calibration treated each step's two sides.
sides_label <- function(limit) {
  if (is.null(limit) || !is.finite(limit)) return(NULL)
  if (limit == 1) "sides balanced," else
    sprintf("sides within a ratio of %g,", limit)
}

# How a model's forecasts mix it with its members' partner models.
partners_line <- function(x) {
  if (isTRUE(x$pooled)) {
    pooled <- vapply(x$members, function(m) {
      if (is.null(m$shares)) 1 else m$shares[1L]
    }, 0)
    return(sprintf(paste0("Forecasts mix the pooled training set with each ",
                          "series' own models; pooled share %s (median over ",
                          "%d series)\n"),
                   format(round(stats::median(pooled), 2)), length(pooled)))
  }
  shares <- x$members[[1L]]$shares
  n_candidates <- if (is.null(x$candidates)) 1L else nrow(x$candidates)
  if (length(shares) < 2L) {
    if (n_candidates < 2L) return("")
    return(sprintf(paste0("Forecasts from this model, the best of %d ",
                          "candidates (see $candidates)\n"), n_candidates))
  }
  sprintf("Forecasts mix %d of %d candidate models in shares %s (see $candidates)\n",
          length(shares), n_candidates,
          paste(format(round(shares, 2)), collapse = ", "))
}

#' Print and summarise a fit or a forecast
#'
#' `print()` shows the series, the window, the number of anchors K and of
#' training cases N, and the simulation settings; for a forecast it adds the
#' first rows of the point forecasts and intervals. `summary()` of a fit adds
#' the anchors, the mean soft class probabilities and the gate's anchor
#' probabilities for the last window; `summary()` of a forecast shows every
#' row.
#'
#' @param x,object A fit from [quorvane()] or a forecast from
#'   [predict.quorvane()].
#' @param n Number of forecast rows to show.
#' @param ... Ignored.
#' @return `print()` returns its argument invisibly; `summary()` returns an
#'   object that prints the summary.
#' @name quorvane-methods
#' @examples
#' fit <- quorvane(Nile)
#' summary(fit)
#' set.seed(1)
#' summary(predict(fit, h = 5, nsim = 200))
NULL

#' @rdname quorvane-methods
#' @export
print.quorvane <- function(x, ...) {
  k <- ncol(x$train_states)
  cat("Neighbour path-simulation model (quorvane)\n")
  if (isTRUE(x$pooled)) {
    cat(sprintf("Pooled over %d series: %s%s\n", length(x$members),
                paste(utils::head(names(x$members), 5L), collapse = ", "),
                if (length(x$members) > 5L) ", ..." else ""))
  } else {
    cat(sprintf("Series: %s (%s)\n", x$series, series_label(x$x)))
    cat(sprintf("Preparation: %s\n", preparation_label(x$members[[1L]]$prep)))
  }
  cat(sprintf("Window: %d, anchors K = %d, training cases N = %d, %s state\n",
              x$window, k, nrow(x$train_states),
              if (x$relative_state) "relative" else "absolute"))
  cat("Settings:", settings_line(x), "\n")
  cat(partners_line(x))
  if (!isTRUE(x$gate_converged)) cat("Note: the gate fit did not converge.\n")
  invisible(x)
}

preparation_label <- function(prep) {
  parts <- c(
    if (!is.null(prep$lambda)) {
      if (prep$lambda == 0) "log" else sprintf("Box-Cox (lambda %.3g)", prep$lambda)
    },
    if (prep$season$type != "none") {
      sprintf("%s seasonal adjustment (period %s)", prep$season$type,
              paste(vapply(prep$season$components, `[[`, 0, "period"),
                    collapse = ", "))
    }
  )
  if (length(parts)) paste(parts, collapse = ", ") else "none"
}

#' @rdname quorvane-methods
#' @export
summary.quorvane <- function(object, ...) {
  anchors <- anchor_names(object$anchor_probs)
  member <- object$members[[1L]]
  last <- window_states(utils::tail(member$z, object$window),
                        object$anchor_probs, object$relative_state)
  z <- (last$features - object$state_center) / object$state_scale
  gate <- softmax_rows(cbind(1, z) %*% object$gate_coef)
  table <- data.frame(
    anchor = anchors,
    last_value = without_unit(as.vector(last$anchors), member$prep),
    mean_class_prob = colMeans(object$train_class_probs),
    gate_prob_last = as.vector(gate),
    mean_abs_residual = colMeans(abs(object$train_residuals))
  )
  structure(list(model = object, anchors = table, last_scale = last$scale),
            class = "summary.quorvane")
}

#' @export
print.summary.quorvane <- function(x, ...) {
  print(x$model)
  cat(sprintf("Last window: scale %g\n", x$last_scale))
  print(x$anchors, row.names = FALSE, digits = 4)
  invisible(x)
}

forecast_table <- function(x) {
  out <- data.frame(time = format_times(x$mean), mean = as.numeric(x$mean),
                    median = as.numeric(x$median), check.names = FALSE)
  for (i in seq_along(x$level)) {
    out[[sprintf("lo %g", x$level[i])]] <- as.numeric(x$lower[, i])
    out[[sprintf("hi %g", x$level[i])]] <- as.numeric(x$upper[, i])
  }
  out
}

format_times <- function(v) {
  f <- stats::frequency(v)
  vapply(as.numeric(stats::time(v)), format_time, "", f = f)
}

#' @rdname quorvane-methods
#' @export
print.quorvane_forecast <- function(x, n = 6L, ...) {
  cat(sprintf("Forecast of %s, %d steps, %d paths (quorvane, window %d)\n",
              x$series, length(x$mean), nrow(x$paths), x$model$window))
  table <- forecast_table(x)
  print(utils::head(table, n), row.names = FALSE, digits = 5)
  if (nrow(table) > n) cat(sprintf("... %d more rows\n", nrow(table) - n))
  invisible(x)
}

#' @rdname quorvane-methods
#' @export
summary.quorvane_forecast <- function(object, ...) {
  structure(list(forecast = object, table = forecast_table(object)),
            class = "summary.quorvane_forecast")
}

#' @export
print.summary.quorvane_forecast <- function(x, ...) {
  fc <- x$forecast
  cat(sprintf("Forecast of %s (%s)\n", fc$series, series_label(fc$x)))
  cat(sprintf("Model: window %d, K = %d, N = %d; %d paths\n", fc$model$window,
              ncol(fc$model$train_states), nrow(fc$model$train_states),
              nrow(fc$paths)))
  cat("Settings:", settings_line(fc$settings), "\n")
  calibration <- fc$settings$calibration
  if (!is.null(calibration)) {
    cat("Calibration:", sides_label(fc$settings$balance),
        paste(sprintf("%s = %.3g", names(calibration), calibration),
              collapse = ", "), "\n")
  }
  if (!is.null(fc$runs)) {
    cat("Runs (model, share, error_scale):",
        paste(sprintf("%s %.2f %g", fc$runs$model, fc$runs$share,
                      fc$runs$error_scale), collapse = "; "), "\n")
  }
  print(x$table, row.names = FALSE, digits = 5)
  invisible(x)
}

#' Fitted values and residuals of a fit
#'
#' One-step fitted values (the anchors weighted by the gate's
#' probabilities, on the series' scale) and the residuals `x - fitted`, as
#' `ts` objects aligned with the series; the first `window` values are `NA`.
#'
#' `forecast::checkresiduals()` tests the residuals with a Ljung-Box test
#' whose model degrees of freedom are the window: each fitted value is a
#' function of the last `window` values, as an autoregression's is of its
#' order. The gate's coefficients are not counted, as they are penalised
#' and shared by all windows.
#'
#' @param object A fit from [quorvane()].
#' @param series For a model pooled over several series, the name of the
#'   series; may be left out for a model of one series.
#' @param ... Ignored.
#' @return A `ts` of the series' length.
#' @name quorvane-fitted
NULL

#' @rdname quorvane-fitted
#' @export
fitted.quorvane <- function(object, series = NULL, ...) {
  named_member(object, series)$fitted
}

#' @rdname quorvane-fitted
#' @export
residuals.quorvane <- function(object, series = NULL, ...) {
  named_member(object, series)$residuals
}

# The degrees of freedom forecast::checkresiduals() takes from a model
# for its Ljung-Box test (see quorvane-fitted).
#' @exportS3Method forecast::modeldf
#' @noRd
modeldf.quorvane <- function(object, ...) {
  object$window
}

#' Training-set accuracy of a fit
#'
#' The forecast package's training-set measures (ME, RMSE, MAE, MPE, MAPE,
#' MASE, ACF1) of the fit's one-step fitted values. Registered as a method
#' of `forecast::accuracy()` when that package is installed.
#'
#' @param object A fit from [quorvane()].
#' @param series For a model pooled over several series, the name of the
#'   series to measure.
#' @param ... Passed to `forecast::accuracy()`.
#' @return The forecast package's accuracy matrix, one row "Training set".
#' @exportS3Method forecast::accuracy
accuracy.quorvane <- function(object, series = NULL, ...) {
  member <- named_member(object, series)
  training <- structure(list(x = member$x, fitted = member$fitted,
                             residuals = member$residuals,
                             method = "quorvane"), class = "forecast")
  forecast::accuracy(training, ...)
}
