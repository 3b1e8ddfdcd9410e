# Automatic choice of the kind of state (and of the window among several
# given) by a rolling-origin evaluation on the series itself.

# How far ahead the evaluation scores forecasts: at most a quarter of the
# series.
evaluation_horizon <- function(x) {
  as.integer(max(1L, min(usual_horizon(x), length(x) %/% 4L)))
}

# A candidate whose 95% interval grows wider than this many times the range
# of its training values within the usual horizon is unstable: its
# residuals feed back into its window scales and the paths explode.
max_width_ratio <- 5

# Beyond the usual horizon intervals may keep widening, but a forecast whose
# 95% interval grows wider than this many times the range has exploded.
max_long_width_ratio <- 20

evaluation_probs <- seq(0.025, 0.975, by = 0.05)

max_evaluation_length <- 2000L

# Chooses among the candidate settings for a prepared series (a member);
# those given by the caller are fixed.
choose_settings <- function(member, window, relative_state, fixed) {
  x <- member$x
  n <- length(x)
  windows <- if (is.null(window)) series_window(x, n) else
    check_windows(window)
  states <- if (is.null(relative_state)) c(TRUE, FALSE) else relative_state
  grid <- expand.grid(window = windows, relative_state = states,
                      KEEP.OUT.ATTRS = FALSE)
  grid$score <- NA_real_
  h <- evaluation_horizon(x)
  origins <- unique(n - h - c(0L, max(1L, h %/% 2L)))
  h_run <- max(h, usual_horizon(x))
  if (nrow(grid) > 1L) {
    grid$score <- with_seed(1L, vapply(seq_len(nrow(grid)), function(i) {
      evaluate_candidate(member, grid$window[i], grid$relative_state[i],
                         origins, h, h_run, fixed)
    }, 0))
  }
  choice <- with_seed(1L, stable_choice(grid, member, n, h_run, fixed))
  best <- choice$best
  list(window = grid$window[best], relative_state = grid$relative_state[best],
       lambda = member$prep$lambda, error_scale = choice$error_scale,
       prepared = choice$prepared,
       table = cbind(grid[c("window", "relative_state")],
                     lambda = lambda_label(member$prep$lambda),
                     score = grid$score))
}

lambda_label <- function(lambda) {
  if (is.null(lambda)) "none" else format(lambda)
}

# Mean scaled pinball loss of a candidate's forecasts of the h values after
# each origin (Inf if its forecasts over h_run steps are unstable); NA when
# no origin leaves enough training cases.
evaluate_candidate <- function(member, window, relative_state, origins, h,
                               h_run, fixed) {
  losses <- vapply(origins, function(o) {
    if (o - window < min_cases + 2L) return(NA_real_)
    run <- candidate_quantiles(member, window, relative_state, o, h_run,
                               fixed, fixed$settings$error_scale)
    if (!is_stable(run)) return(Inf)
    actual <- as.numeric(member$x)[o + seq_len(h)]
    step <- mean(abs(diff(run$past)))
    pinball_loss(run$q[seq_len(h), , drop = FALSE], actual,
                 evaluation_probs) / if (step > 0) step else 1
  }, 0)
  if (all(is.na(losses))) NA_real_ else mean(losses, na.rm = TRUE)
}

# Quantiles (evaluation_probs) of a candidate's forecasts of h_run steps
# after origin o, fitted to the values up to o, with the values it saw.
# `prepared` is the candidate's training set at o, when already built.
candidate_quantiles <- function(member, window, relative_state, o, h_run,
                                fixed, error_scale,
                                prepared = candidate_training(
                                  member, window, relative_state, o, fixed)) {
  settings <- fixed$settings
  settings$error_scale <- error_scale
  if (is.null(settings$k_neighbors)) {
    settings$k_neighbors <- default_k_neighbors(length(prepared$cases$scales))
  }
  native <- do.call(forecast_paths, c(
    list(history = utils::tail(prepared$z, window), horizon = h_run,
         nsim = 200L, anchor_probs = fixed$anchor_probs),
    prepared$training[c("train_states", "train_residuals",
                        "train_class_probs", "gate_coef", "state_center",
                        "state_scale")],
    list(relative_state = relative_state, summary_probs = evaluation_probs),
    settings[simulation_setting_names]
  ))
  q <- if (is_differenced(member$prep)) {
    run <- run_values(native, list(x = utils::head(member$x, o),
                                   prep = member$prep))
    t(vapply(run$values, stats::quantile, evaluation_probs,
             probs = evaluation_probs, type = 1, names = FALSE))
  } else {
    undo_preparation(native$summary_matrix[, -(1:3), drop = FALSE],
                     member$prep, o + seq_len(h_run))
  }
  list(q = q, past = as.numeric(member$x)[(prepared$first +
                                             series_lag(member)):o])
}

# A candidate's training cases and fitted training set from the values up
# to origin o. A long series is judged on its recent past, which keeps the
# choice fast.
candidate_training <- function(member, window, relative_state, o, fixed) {
  last <- o - series_lag(member)
  first <- max(1L, last - max_evaluation_length + 1L)
  z <- member$z[first:last]
  cases <- training_cases(z, window, fixed$anchor_probs, relative_state,
                          fixed$class_bw)
  list(first = first, z = z, cases = cases,
       training = fit_training_set(cases, fixed$gate_penalty))
}

# Stable forecasts: finite intervals no wider than `ratio` times the range
# of the values the candidate saw.
is_stable <- function(run, ratio = max_width_ratio) {
  width <- run$q[, ncol(run$q)] - run$q[, 1L]
  all(is.finite(width)) && max(width) <= ratio * diff(range(run$past))
}

# Residual factors tried, in order, when no candidate forecasts stably from
# the end of the series: smaller residuals damp the feedback of a path's
# spread into its window scale.
damped_error_scales <- c(0.7, 0.5, 0.35, 0.25)

# The first of damped_error_scales below error_scale at which stable(e)
# holds, tried in turn (the last one tried when none does); error_scale
# itself when none is below it.
damped_error_scale <- function(error_scale, stable) {
  for (e in damped_error_scales[damped_error_scales < error_scale]) {
    error_scale <- e
    if (stable(e)) break
  }
  error_scale
}

# The first candidate, in order of score, whose forecasts from the end of
# the series are stable. If none is, the best one with the largest residual
# factor (of damped_error_scales) that is, unless the caller fixed the
# factor.
stable_choice <- function(grid, member, n, h_run, fixed) {
  ranked <- order(grid$score, na.last = TRUE)
  # The training sets from the end of the series, built once per candidate:
  # damping reruns the best one, and the fit reuses the chosen one's.
  prepared <- list()
  stable_at <- function(i, error_scale) {
    key <- as.character(i)
    if (is.null(prepared[[key]])) {
      prepared[[key]] <<- candidate_training(member, grid$window[i],
                                             grid$relative_state[i], n, fixed)
    }
    run <- candidate_quantiles(member, grid$window[i],
                               grid$relative_state[i], n, h_run, fixed,
                               error_scale, prepared[[key]])
    is_stable(run)
  }
  # The fit can take over a training set only if it covers the whole
  # series.
  chosen <- function(best, error_scale) {
    whole <- prepared[[as.character(best)]]
    if (!is.null(whole) && whole$first != 1L) whole <- NULL
    list(best = best, error_scale = error_scale, prepared = whole)
  }
  error_scale <- fixed$settings$error_scale
  for (i in ranked) {
    if (n - grid$window[i] < min_cases) next
    if (stable_at(i, error_scale)) return(chosen(i, error_scale))
  }
  best <- ranked[1L]
  if (!isTRUE(fixed$damp) || n - grid$window[best] < min_cases) {
    return(chosen(best, error_scale))
  }
  chosen(best, damped_error_scale(error_scale, function(e) stable_at(best, e)))
}

# Mean pinball loss of quantiles q (one row per step, one column per
# probability) for the actual values.
pinball_loss <- function(q, actual, probs) {
  d <- actual - q
  p <- matrix(probs, nrow(q), ncol(q), byrow = TRUE)
  loss <- mean(ifelse(d >= 0, p * d, (p - 1) * d))
  if (is.finite(loss)) loss else Inf
}

