#' The quorvane model for the tidy forecasting framework
#'
#' `QUORVANE()` defines the model for `fabletools::model()`, so that it can be
#' fitted to every series of a keyed tsibble beside other models (such as
#' `fable::ETS()`) and used with `forecast()`, `generate()`, `accuracy()`,
#' `report()`, `tidy()`, `glance()`, `fitted()`, `residuals()`, `refit()`,
#' `stream()` and `autoplot()`. Each series is fitted by [quorvane()].
#'
#' The left-hand side of the formula names the response; a transformation
#' such as `log(y)` is fitted on the transformed scale and undone by
#' fabletools in the forecasts, simulations and fitted values; the forecast
#' quantiles and simulated values are kept, on the scale of the
#' untransformed data, within the bounds [predict.quorvane()] keeps a
#' series' forecasts in (without this, the thin upper tail a log leaves would
#' dominate the forecasts' means). The series must
#' be regular, ordered, without implicit gaps and without missing values.
#'
#' `forecast()` returns, per step, a `distributional::dist_sample()` of
#' `times` evenly spaced quantiles (at probabilities `(1:times - 0.5) / times`)
#' of that step's forecast mixture, with any seasonal pattern put back; the
#' mixture comes from a simulation of `times` paths. The quantiles describe the
#' step's distribution better than the paths themselves, which share ancestors
#' after resampling (at the first steps of a long horizon many paths hold the
#' same values). `times` defaults to the number of paths of
#' [predict.quorvane()] rather than fabletools' 5000; the point forecast
#' (`.mean`) is the mean of those quantiles. Forecasts draw from R's random
#' number stream, series by series in the mable's order, so they are
#' reproducible under [set.seed()]. `forecast(..., simulate = TRUE)` builds the
#' distribution from `generate()` paths instead.
#'
#' `generate()` gives one simulated path per replicate (`.rep`), as
#' [simulate.quorvane()] does: under the same seed, replicate `j` is path `j`
#' of `simulate(fit, nsim = times, h = h)`. Bootstrapped innovations
#' (`bootstrap = TRUE`) are refused: the model draws its own residuals from
#' the training cases nearest to each path's state.
#'
#' `stream()` extends each fit with new observations that continue its data:
#' the fitted model (training set, gate and settings) is applied to the
#' longer series, as `refit()` applies it to other data, so that forecasts
#' start after the new observations; the training set is not re-estimated
#' (`refit(reestimate = TRUE)` on the whole data does that).
#'
#' `glance()` gives `sigma2` (variance of the one-step residuals), the mean
#' one-step `log_score` of [score()] (on the scale the model is fitted to:
#' after the transformation and the seasonal adjustment), the `window` and
#' the number of training cases `n_cases`. `tidy()` lists the fit's numeric
#' settings (`term`, `estimate`). `report()` shows the time span of the data,
#' the fit as [print.quorvane()] shows it, and the two measures of `glance()`.
#'
#' @section Specials:
#' \describe{
#'   \item{`season(period = NULL, type = NULL)`}{`period` is the seasonal
#'     period, a number or a text such as `"1 year"` (default: the smallest
#'     natural period of the index, e.g. 12 for monthly data); it becomes the
#'     series' frequency, which sets the default window. `type` is passed to
#'     [quorvane()] as `seasonal` (`"auto"`, `"none"`, `"additive"` or
#'     `"multiplicative"`; default that of [quorvane()]).}
#'   \item{`state(window = NULL, quantiles = NULL, relative = NULL)`}{The
#'     window length, the window quantiles used as extra anchors and whether
#'     the state is relative to the last window value: [quorvane()]'s
#'     `window`, `anchor_probs` and `relative_state` (defaults as there).}
#'   \item{`xreg()`}{Exogenous regressors are not supported: a regressor in
#'     the formula stops the fit with a message.}
#' }
#'
#' @param formula Model formula: the response (optionally transformed) on the
#'   left, specials on the right (`y ~ season(12) + state(window = 24)`); a
#'   response alone uses the defaults.
#' @param ... For `QUORVANE()`, further arguments of [quorvane()]
#'   (`k_neighbors`, `state_bw`, `seasonal`, ...), passed on unchanged; a
#'   setting may be given here or in a special, not both. Ignored by the
#'   methods.
#' @return A model definition for `fabletools::model()`.
#' @seealso [quorvane()], [predict.quorvane()]
#' @name QUORVANE-model
#' @aliases QUORVANE
#' @export
#' @examples
#' if (requireNamespace("fabletools", quietly = TRUE) &&
#'     requireNamespace("tsibble", quietly = TRUE) &&
#'     requireNamespace("distributional", quietly = TRUE)) {
#'   library(fabletools)
#'   deaths <- tsibble::as_tsibble(cbind(mdeaths, fdeaths))
#'   fits <- model(deaths, quorvane = QUORVANE(value))
#'   fits
#'   set.seed(1)
#'   forecast(fits, h = 12)
#' }
QUORVANE <- function(formula, ...) {
  require_tidy_packages()
  model_class <- fabletools::new_model_class(
    "QUORVANE", train = train_quorvane, specials = quorvane_specials(),
    check = check_tidy_series
  )
  fabletools::new_model_definition(model_class, !!rlang::enquo(formula), ...)
}

tidy_packages <- c("fabletools", "tsibble", "distributional", "rlang",
                   "tibble")

require_tidy_packages <- function() {
  missing <- tidy_packages[!vapply(tidy_packages, requireNamespace, TRUE,
                                   quietly = TRUE)]
  if (length(missing)) {
    stop(sprintf(paste0("QUORVANE() needs the package(s) %s; install them ",
                        "with install.packages()."),
                 paste(missing, collapse = ", ")), call. = FALSE)
  }
}

# The specials are built when a model is defined, so that the package loads
# without fabletools; fabletools gives them `self`, the model being fitted.
utils::globalVariables("self")

quorvane_specials <- function() {
  fabletools::new_specials(
    season = function(period = NULL, type = NULL) {
      period <- fabletools::get_frequencies(period, self$data,
                                            .auto = "smallest")
      list(period = unname(period[1L]), type = type)
    },
    state = function(window = NULL, quantiles = NULL, relative = NULL) {
      list(window = window, quantiles = quantiles, relative = relative)
    },
    xreg = function(...) {
      stop(paste0("QUORVANE() does not use exogenous regressors; remove them ",
                  "from the formula (only season() and state() may follow ",
                  "the ~)."), call. = FALSE)
    },
    .required_specials = c("season", "state")
  )
}

check_tidy_series <- function(.data) {
  if (!tsibble::is_regular(.data)) {
    stop(paste0("QUORVANE() needs a regular time index; rebuild the tsibble ",
                "with a regular index (tsibble::as_tsibble(regular = TRUE)) ",
                "or aggregate it to regular intervals."), call. = FALSE)
  }
  if (!tsibble::is_ordered(.data)) {
    stop(paste0("The data are not in time order; sort them by their index ",
                "(dplyr::arrange()) before using QUORVANE()."), call. = FALSE)
  }
  if (any(tsibble::has_gaps(.data)[[".gaps"]])) {
    stop(paste0("The series has gaps in time; make them explicit with ",
                "tsibble::fill_gaps() and fill the missing values (e.g. with ",
                "tidyr::fill() or by interpolation) before using QUORVANE()."),
         call. = FALSE)
  }
}

train_quorvane <- function(.data, specials, ...) {
  response <- tidy_response(.data)
  season <- specials$season[[1L]]
  state <- specials$state[[1L]]
  args <- merge_special_settings(list(...), list(
    seasonal = season$type, window = state$window,
    anchor_probs = state$quantiles, relative_state = state$relative
  ))
  index <- .data[[tsibble::index_var(.data)]]
  x <- index_ts(as.numeric(.data[[response]]), index, season$period)
  # Passed by name so that the fit does not deparse the whole series.
  fit <- do.call(quorvane, c(list(quote(x)), args))
  tidy_fit(fit, response, index, season$period, list(...))
}

# The name of the one response column, whose values must all be present.
tidy_response <- function(.data) {
  response <- tsibble::measured_vars(.data)
  if (length(response) != 1L) {
    stop("QUORVANE() models one response variable; give one on the left of ~.",
         call. = FALSE)
  }
  y <- .data[[response]]
  if (anyNA(y)) {
    stop(sprintf(paste0("The series has %d missing value(s); fill them (e.g. ",
                        "with tidyr::fill() or by interpolation) before using ",
                        "QUORVANE()."), sum(is.na(y))), call. = FALSE)
  }
  response
}

# `args` are QUORVANE()'s own arguments, kept for a refit that re-estimates.
tidy_fit <- function(fit, response, index, period, args) {
  fit$series <- response
  structure(list(fit = fit, response = response,
                 span = format(index[c(1L, length(index))]),
                 last = index[length(index)], step = index_step(index),
                 period = period, args = args),
            class = "QUORVANE")
}

# The spacing of a regular index in its own numeric units (months for
# yearmonth, days for Date, seconds for date-times); NA for a single time.
index_step <- function(index) {
  n <- length(index)
  if (n < 2L) return(NA_real_)
  as.numeric(index[n]) - as.numeric(index[n - 1L])
}

# Settings given in specials join the model's other arguments; one given both
# ways is refused rather than silently preferring one.
merge_special_settings <- function(args, from_specials) {
  from_specials <- from_specials[!vapply(from_specials, is.null, TRUE)]
  both <- intersect(names(args), names(from_specials))
  if (length(both)) {
    stop(sprintf(paste0("%s is set both in a special and as an argument of ",
                        "QUORVANE(); give it once."),
                 paste(both, collapse = ", ")), call. = FALSE)
  }
  c(args, from_specials)
}

# A ts with the seasonal period as its frequency. Monthly, quarterly and
# yearly indices keep their calendar position, so that the fit prints real
# dates and the seasonal pattern lines up with the calendar.
index_ts <- function(y, index, period) {
  stats::ts(y, start = ts_start(index, period), frequency = period)
}

ts_start <- function(index, period) {
  first <- index[1L]
  if (inherits(first, "yearmonth") && period == 12 ||
      inherits(first, "yearquarter") && period == 4) {
    return(calendar_start(first, period))
  }
  if (is.numeric(first) && period == 1) return(as.numeric(first))
  1
}

# fabletools passes its own default of `times` (5000) to every model's
# forecast method; whether the caller supplied a value is known only in the
# frame that received it.
caller_gave_times <- function(caller) {
  tryCatch(!eval(quote(missing(times)), caller), error = function(e) TRUE)
}

# Evenly spaced probabilities: the midpoints of `n` equal slices of [0, 1].
quantile_grid <- function(n) (seq_len(n) - 0.5) / n

#' @rdname QUORVANE-model
#' @param object,x A fitted `QUORVANE` model (an element of a mable).
#' @param new_data The future time points (a tsibble); for `generate()` with a
#'   `.rep` key for the replicates.
#' @param specials Specials computed on `new_data` (passed by fabletools).
#' @param times Number of paths simulated and of quantiles per step.
#' @exportS3Method generics::forecast
forecast.QUORVANE <- function(object, new_data, specials = NULL,
                              times = 1000L, ...) {
  if (!caller_gave_times(parent.frame())) {
    times <- eval(formals(forecast.QUORVANE)$times)
  }
  times <- check_count(times, "times", 1L)
  fc <- stats::predict(object$fit, h = NROW(new_data), nsim = times)
  q <- forecast_quantiles(fc, quantile_grid(times))
  q <- within_response_range(q, object$fit,
                             caller_transformation(parent.frame(), "object"))
  distributional::dist_sample(lapply(seq_len(nrow(q)), function(i) q[i, ]))
}

# The response's transformation (fabletools' function of the response with
# its inverse as attribute "inverse") from the mdl_ts that fabletools'
# forecast or generate method holds in `name`; NULL if there is none.
caller_transformation <- function(caller, name) {
  model <- tryCatch(get(name, envir = caller, inherits = FALSE),
                    error = function(e) NULL)
  found <- tryCatch(model$transformation, error = function(e) NULL)
  if (!is.list(found) || length(found) != 1L) return(NULL)
  forward <- found[[1L]]
  back <- attr(forward, "inverse")
  if (!is.function(forward) || !is.function(back) ||
      is.symbol(body(forward))) return(NULL)
  list(forward = forward, back = back)
}

# Forecasts on a transformed response are bounded on the series' scale, as
# the model bounds them: a thin tail ten ranges out on the log scale would be
# millions of times the data once fabletools undoes the log, and the mean
# would be lost. Values beyond the bounds of the back-transformed training
# data are set to the bound's transformed value, where it has one.
within_response_range <- function(values, fit, transformation) {
  if (is.null(transformation)) return(values)
  undo <- function(v) tryCatch(suppressWarnings(transformation$back(v)),
                               error = function(e) NULL)
  data <- undo(as.numeric(fit$x))
  shown <- undo(as.numeric(values))
  if (length(data) != length(fit$x) || length(shown) != length(values) ||
      !any(is.finite(data))) return(values)
  bounds <- plausible_bounds(data[is.finite(data)])
  edges <- tryCatch(suppressWarnings(transformation$forward(bounds)),
                    error = function(e) NULL)
  if (length(edges) != 2L) return(values)
  if (is.finite(edges[1L])) values[which(shown < bounds[1L])] <- edges[1L]
  if (is.finite(edges[2L])) values[which(shown > bounds[2L])] <- edges[2L]
  values
}

#' @rdname QUORVANE-model
#' @exportS3Method generics::generate
generate.QUORVANE <- function(x, new_data, specials = NULL, ...) {
  if (!is.null(new_data[[".innov"]])) {
    stop(paste0("QUORVANE() draws its residuals from the nearest training ",
                "states and takes no innovations; call forecast() or ",
                "generate() without bootstrap = TRUE (and new_data without ",
                ".innov)."), call. = FALSE)
  }
  index <- new_data[[tsibble::index_var(new_data)]]
  steps <- sort(unique(index))
  reps <- replicate_ids(new_data[[".rep"]], NROW(new_data))
  paths <- stats::simulate(x$fit, nsim = max(reps), h = length(steps))
  paths <- matrix(as.numeric(paths), nrow = length(steps))
  paths <- within_response_range(paths, x$fit,
                                 caller_transformation(parent.frame(), "x"))
  new_data[[".sim"]] <- paths[cbind(match(index, steps), reps)]
  new_data
}

# Path number of every row: replicate labels in numeric order where they are
# numbers (fabletools labels them "1", "2", ...), else in order of appearance.
replicate_ids <- function(rep, n) {
  if (is.null(rep)) return(rep.int(1L, n))
  labels <- unique(rep)
  number <- suppressWarnings(as.numeric(as.character(labels)))
  if (!anyNA(number)) labels <- labels[order(number)]
  match(rep, labels)
}

#' @rdname QUORVANE-model
#' @param reestimate For `refit()`: `FALSE` applies the fitted model (its
#'   training set, gate and settings) to the series of `new_data`, as
#'   `quorvane(y, model = fit)` does; `TRUE` fits the model anew to them
#'   with the same specials and arguments.
#' @exportS3Method generics::refit
refit.QUORVANE <- function(object, new_data, specials = NULL,
                           reestimate = FALSE, ...) {
  check_flag(reestimate, "reestimate")
  check_tidy_series(new_data)
  if (reestimate) {
    return(do.call(train_quorvane, c(list(new_data, specials), object$args)))
  }
  response <- tidy_response(new_data)
  index <- new_data[[tsibble::index_var(new_data)]]
  x <- index_ts(as.numeric(new_data[[response]]), index, object$period)
  fit <- quorvane(x, model = object$fit)
  tidy_fit(fit, response, index, object$period, object$args)
}

#' @rdname QUORVANE-model
#' @exportS3Method fabletools::stream
stream.QUORVANE <- function(object, new_data, specials = NULL, ...) {
  if (!NROW(new_data)) return(object)
  check_tidy_series(new_data)
  response <- tidy_response(new_data)
  index <- new_data[[tsibble::index_var(new_data)]]
  step <- if (is.na(object$step)) index_step(index) else object$step
  gaps <- diff(as.numeric(c(object$last, index)))
  if (!is.na(step) && !isTRUE(all.equal(gaps, rep(step, length(index))))) {
    stop(sprintf(paste0("new_data must continue the series from the time ",
                        "after %s without gaps; to apply the model to other ",
                        "data use refit()."), format(object$last)),
         call. = FALSE)
  }
  old <- object$fit$x
  x <- stats::ts(c(as.numeric(old), as.numeric(new_data[[response]])),
                 start = stats::start(old), frequency = stats::frequency(old))
  fit <- quorvane(x, model = object$fit)
  out <- tidy_fit(fit, response, index, object$period, object$args)
  out$span[1L] <- object$span[1L]
  out$step <- step
  out
}

#' @rdname QUORVANE-model
#' @export
fitted.QUORVANE <- function(object, ...) {
  as.numeric(object$fit$fitted)
}

#' @rdname QUORVANE-model
#' @export
residuals.QUORVANE <- function(object, ...) {
  as.numeric(object$fit$residuals)
}

#' @rdname QUORVANE-model
#' @exportS3Method fabletools::model_sum
model_sum.QUORVANE <- function(x) {
  fit <- x$fit
  seasonal <- !is.null(fit$season$type) && fit$season$type != "none"
  sprintf("QUORVANE(%s)%s", fit$window,
          if (seasonal) sprintf("[%s]", format(x$period)) else "")
}

#' @rdname QUORVANE-model
#' @exportS3Method generics::glance
glance.QUORVANE <- function(x, ...) {
  fit <- x$fit
  tibble::tibble(
    sigma2 = stats::var(as.numeric(fit$residuals), na.rm = TRUE),
    log_score = tidy_log_score(fit),
    window = as.integer(fit$window),
    n_cases = NROW(fit$train_states)
  )
}

tidy_log_score <- function(fit) {
  tryCatch(as.numeric(score(fit)), error = function(e) NA_real_)
}

#' @rdname QUORVANE-model
#' @exportS3Method generics::tidy
tidy.QUORVANE <- function(x, ...) {
  settings <- Filter(function(v) {
    (is.numeric(v) || is.logical(v)) && length(v) == 1L
  }, x$fit[setdiff(names(x$fit), "gate_converged")])
  tibble::tibble(term = names(settings),
                 estimate = vapply(settings, as.numeric, 0, USE.NAMES = FALSE))
}

#' @rdname QUORVANE-model
#' @exportS3Method fabletools::report
report.QUORVANE <- function(object, ...) {
  fit <- object$fit
  cat(sprintf("Data: %d values, %s to %s, period %s\n", length(fit$x),
              object$span[1L], object$span[2L], format(object$period)))
  # The fit's own print, without its title and its ts-based date line (the
  # index's dates are shown above).
  lines <- utils::capture.output(print(fit))
  cat(lines[!grepl("^(Series:|Neighbour path-simulation model)", lines)],
      sep = "\n")
  g <- glance.QUORVANE(object)
  cat(sprintf("Log score %.4g; sigma^2 of one-step residuals %.4g\n",
              g$log_score, g$sigma2))
  invisible(object)
}
