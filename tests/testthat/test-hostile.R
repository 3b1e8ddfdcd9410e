# Bad values for every argument of both routines: each must end in an R error
# with a clear message, or in a result of the documented shape; an error must
# leave R's random stream where it was.

conversion_error <- function(type, target) {
  sprintf("Not compatible with requested type: [type=%s; target=%s].",
          type, target)
}
single_value_error <- function(extent) {
  sprintf("Expecting a single value: [extent=%d].", extent)
}

# What every argument of a given kind does with values of the wrong type or
# length. The numeric values themselves are left to the per-argument tables.
type_cases <- function(kind) {
  target <- switch(kind, vector = , matrix = , double = "double",
                   int = "integer", bool = "logical")
  cases <- list(
    character = list("1", conversion_error("character", target)),
    list = list(list(1), conversion_error("list", target)),
    data.frame = list(data.frame(x = 1), conversion_error("list", target))
  )
  if (kind %in% c("vector", "matrix")) {
    cases$`NULL` <- list(NULL, conversion_error("NULL", "double"))
  } else {
    cases$`NULL` <- list(NULL, single_value_error(0))
    cases$empty <- list(integer(0), single_value_error(0))
    cases$two <- list(c(1, 2), single_value_error(2))
  }
  cases
}

# Scalar values; `outcome` maps each to an error message or "ok".
scalar_values <- list(
  `NA` = NA, `NaN` = NaN, `Inf` = Inf, `-Inf` = -Inf, negative = -1, zero = 0,
  huge = 1e9, int_max = .Machine$integer.max, past_int = 2^31
)
scalar_cases <- function(outcome) {
  stopifnot(setequal(names(outcome), names(scalar_values)))
  Map(function(v, o) list(v, o), scalar_values, outcome[names(scalar_values)])
}
# The same outcome for every value except those named in `...`.
scalar_outcome <- function(default, ...) {
  out <- stats::setNames(rep(list(default), length(scalar_values)),
                         names(scalar_values))
  utils::modifyList(out, list(...))
}

# Vectors: filled with a bad value at their valid length, or of bad length.
vector_cases <- function(valid, non_finite, empty, longer, negative = "ok") {
  list(
    all_NA = list(rep(NA_real_, length(valid)), non_finite),
    all_NaN = list(rep(NaN, length(valid)), non_finite),
    all_Inf = list(rep(Inf, length(valid)), non_finite),
    all_negative = list(rep(-1, length(valid)), negative),
    empty = list(numeric(0), empty),
    longer = list(c(valid, 0.5), longer)
  )
}

# Matrices: a plain vector, no rows, or the transpose.
matrix_cases <- function(valid, shape_error) {
  list(
    vector = list(as.vector(valid), "Not a matrix."),
    NA_vector = list(NA_real_, "Not a matrix."),
    zero_rows = list(valid[0, , drop = FALSE], shape_error),
    transposed = list(t(valid), shape_error)
  )
}

predict_hostile <- function() {
  a <- predict_args()
  dims <- "Conditional-residual training matrices have incompatible dimensions."
  lengths <- paste0("state_center and state_scale must each hold one value ",
                    "per anchor (length(anchor_probs) + 5).")
  horizon <- scalar_outcome("horizon must be >= 1.",
                            huge = "The forecast is too large",
                            int_max = "The forecast is too large")
  nsim <- scalar_outcome("nsim must be >= 1.", huge = "nsim is too large",
                         int_max = "nsim is too large")
  error_scale <- scalar_outcome("error_scale must lie in [0,1].", zero = "ok")
  rho <- "Require 0 <= rho_min <= rho_max <= 1."
  # NaN bounds pass the three comparisons; the weight then falls back.
  rho_min <- scalar_outcome(rho, `NA` = "ok", `NaN` = "ok", zero = "ok")
  rho_max <- scalar_outcome(rho, `NA` = "ok", `NaN` = "ok")
  rho_decay <- scalar_outcome("ok", `NA` = "rho_decay must be > 0.",
                              `NaN` = "rho_decay must be > 0.",
                              `Inf` = "rho_decay must be > 0.",
                              `-Inf` = "rho_decay must be > 0.",
                              negative = "rho_decay must be > 0.",
                              zero = "rho_decay must be > 0.")
  list(
    history = c(type_cases("vector"),
                vector_cases(a$history, "ok",
                             "history must hold at least one value.", "ok")),
    horizon = c(type_cases("int"), scalar_cases(horizon)),
    nsim = c(type_cases("int"), scalar_cases(nsim)),
    anchor_probs = c(type_cases("vector"),
                     vector_cases(a$anchor_probs, "anchor_probs must be finite.",
                                  dims, dims)),
    train_states = c(type_cases("matrix"), matrix_cases(a$train_states, dims)),
    train_residuals = c(type_cases("matrix"),
                        matrix_cases(a$train_residuals, dims)),
    train_class_probs = c(type_cases("matrix"),
                          matrix_cases(a$train_class_probs, dims)),
    gate_coef = c(type_cases("matrix"),
                  matrix_cases(a$gate_coef,
                               "Classifier dimensions do not match anchors.")),
    state_center = c(type_cases("vector"),
                     vector_cases(a$state_center, "ok", lengths, "ok")),
    state_scale = c(type_cases("vector"),
                    vector_cases(a$state_scale, "ok", lengths, "ok")),
    relative_state = c(type_cases("bool"), scalar_cases(scalar_outcome("ok"))),
    k_neighbors = c(type_cases("int"), scalar_cases(scalar_outcome("ok"))),
    state_bw = c(type_cases("double"), scalar_cases(scalar_outcome("ok"))),
    residual_bw = c(type_cases("double"), scalar_cases(scalar_outcome("ok"))),
    error_scale = c(type_cases("double"), scalar_cases(error_scale)),
    class_smoothing = c(type_cases("double"),
                        scalar_cases(scalar_outcome("ok"))),
    resample_mode = c(type_cases("int"), scalar_cases(scalar_outcome("ok"))),
    rho_min = c(type_cases("double"), scalar_cases(rho_min)),
    rho_max = c(type_cases("double"), scalar_cases(rho_max)),
    rho_decay = c(type_cases("double"), scalar_cases(rho_decay)),
    return_components = c(type_cases("bool"),
                          scalar_cases(scalar_outcome("ok"))),
    summary_probs = c(type_cases("vector"),
                      vector_cases(a$summary_probs, "ok", "ok", "ok"))
  )
}

density_hostile <- function() {
  a <- density_args()
  dims <- "Training matrices have incompatible dimensions."
  positive <- function(name) {
    msg <- paste0(name, " must be > 0.")
    scalar_outcome(msg, huge = "ok", int_max = "ok", past_int = "ok")
  }
  k_neighbors <- scalar_outcome("k_neighbors must be >= 1.", huge = "ok",
                                int_max = "ok")
  first_row <- scalar_outcome("first_row must be >= 0.", zero = "ok",
                              huge = "ok", int_max = "ok")
  list(
    train_states = c(type_cases("matrix"), matrix_cases(a$train_states, dims)),
    train_residuals = c(type_cases("matrix"),
                        matrix_cases(a$train_residuals, dims)),
    train_class_probs = c(type_cases("matrix"),
                          matrix_cases(a$train_class_probs, dims)),
    train_scales = c(type_cases("vector"),
                     vector_cases(a$train_scales, "ok", dims, dims)),
    k_neighbors = c(type_cases("int"), scalar_cases(k_neighbors)),
    state_bw = c(type_cases("double"), scalar_cases(positive("state_bw"))),
    residual_bw = c(type_cases("double"),
                    scalar_cases(positive("residual_bw"))),
    error_scale = c(type_cases("double"),
                    scalar_cases(scalar_outcome("error_scale must lie in [0,1].",
                                                zero = "ok"))),
    score_floor_bw = c(type_cases("double"),
                       scalar_cases(positive("score_floor_bw"))),
    class_smoothing = c(type_cases("double"),
                        scalar_cases(scalar_outcome("ok"))),
    first_row = c(type_cases("int"), scalar_cases(first_row))
  )
}

# Calls the routine with one argument replaced; coercion warnings (Inf to
# integer and the like) are expected and muffled.
call_with <- function(call, args, name, value) {
  args[name] <- list(value)
  tryCatch(
    withCallingHandlers(call(args),
                        warning = function(w) invokeRestart("muffleWarning")),
    error = function(e) e
  )
}

check_hostile_table <- function(table, call, valid_args, result_ok) {
  set.seed(11)
  reference <- call(valid_args)
  for (name in names(table)) {
    for (case in names(table[[name]])) {
      value <- table[[name]][[case]][[1]]
      expected <- table[[name]][[case]][[2]]
      label <- paste0(name, " = ", case)
      set.seed(5)
      before <- .Random.seed
      out <- call_with(call, valid_args, name, value)
      if (identical(expected, "ok")) {
        expect_false(inherits(out, "error"),
                     label = paste(label, "gives a result"))
        if (!inherits(out, "error"))
          expect_true(result_ok(out, valid_args), label = label)
      } else {
        expect_true(inherits(out, "error"), label = paste(label, "fails"))
        if (inherits(out, "error")) {
          expect_true(startsWith(conditionMessage(out), expected),
                      label = paste0(label, ": '", conditionMessage(out), "'"))
        }
        expect_identical(.Random.seed, before, label = paste(label, "seed"))
        set.seed(11)
        expect_identical(call(valid_args), reference,
                         label = paste(label, "then a valid call"))
      }
    }
  }
}

predict_result_ok <- function(out, args) {
  is.list(out) && length(out) == 13 &&
    identical(dim(out$simulations), c(args$nsim, args$horizon)) &&
    nrow(out$summary_matrix) == args$horizon
}

density_result_ok <- function(out, args) {
  is.matrix(out) && identical(dim(out), dim(args$train_states))
}

test_that("every forecast argument meets bad values with a clear error or a result", {
  check_hostile_table(predict_hostile(), predict_native, predict_args(),
                      predict_result_ok)
})

test_that("every density argument meets bad values with a clear error or a result", {
  check_hostile_table(density_hostile(), density_native, density_args(),
                      density_result_ok)
})

test_that("empty and non-finite training sets end in an error or a result", {
  k <- 6
  none <- matrix(numeric(0), 0, k)
  no_cases <- predict_args(train_states = none, train_residuals = none,
                           train_class_probs = none)
  set.seed(2)
  before <- .Random.seed
  expect_error(predict_native(no_cases),
               "No neighbors available for conditional residual draw.",
               fixed = TRUE)
  expect_identical(.Random.seed, before)
  expect_true(predict_result_ok(
    predict_native(modifyList(no_cases, list(error_scale = 0))), no_cases))

  nothing <- matrix(numeric(0), 0, 2)
  expect_identical(
    dim(density_native(density_args(train_states = nothing,
                                    train_residuals = nothing,
                                    train_class_probs = nothing,
                                    train_scales = numeric(0)))),
    c(0L, 2L))

  # Every training value unusable: the fallbacks keep the result's shape.
  n <- 40
  bad <- matrix(c(NA, NaN, Inf, -Inf), n, k)
  odd <- predict_args(n_cases = n, train_states = bad, train_residuals = bad,
                      train_class_probs = bad, gate_coef = matrix(NaN, k + 1, k),
                      history = c(1, NA, Inf, -Inf, NaN, 2))
  for (mode in 0:2) {
    expect_true(predict_result_ok(
      predict_native(modifyList(odd, list(resample_mode = mode))), odd))
  }
  bad2 <- matrix(c(NA, NaN, Inf, -Inf), n, 2)
  expect_true(density_result_ok(
    density_native(density_args(train_states = bad2, train_residuals = bad2,
                                train_class_probs = bad2,
                                train_scales = rep(NaN, n))),
    list(train_states = bad2)))
})

# Runs `call(make_args())` with R's vector heap capped `headroom` Mb above what
# is in use. Returns the error message (NA if the call went through) and how
# many Mb of the heap are still held once the arguments are dropped.
under_heap_limit <- function(make_args, call, headroom) {
  heap_mb <- function() gc()["Vcells", 2]
  base <- heap_mb()
  on.exit(mem.maxVSize(Inf))
  mem.maxVSize(max(gc()["Vcells", 4], base + headroom))
  held <- new.env()
  held$args <- make_args()
  message <- tryCatch({
    call(held$args)
    NA_character_
  }, error = conditionMessage)
  mem.maxVSize(Inf)
  rm("args", envir = held)
  list(message = message, held = heap_mb() - base)
}

test_that("an allocation that R refuses ends in an R error and holds nothing", {
  skip_if_not(exists("mem.maxVSize", baseenv()))
  # 48 Mb of training data, shared by the three matrices; the forecast's step
  # mixtures then need more than the 40 Mb left.
  big_training <- function() {
    m <- matrix(0.5, 1e6, 6)
    predict_args(train_states = m, train_residuals = m,
                 train_class_probs = m, error_scale = 0, nsim = 1e5L,
                 horizon = 20L)
  }
  failed <- under_heap_limit(big_training, predict_native, headroom = 90)
  expect_match(failed$message, "vector memory|cannot allocate")
  expect_lt(failed$held, 5)

  big_density <- function() {
    m <- matrix(0.5, 1e6, 8)
    density_args(train_states = m, train_residuals = m, train_class_probs = m,
                 train_scales = rep(1, 1e6), error_scale = 0)
  }
  failed <- under_heap_limit(big_density, density_native, headroom = 100)
  expect_match(failed$message, "vector memory|cannot allocate")
  expect_lt(failed$held, 5)

  # The random stream and the next call are untouched.
  set.seed(3)
  reference <- predict_native(predict_args(nsim = 20L))
  set.seed(3)
  under_heap_limit(big_training, predict_native, headroom = 90)
  set.seed(3)
  expect_identical(predict_native(predict_args(nsim = 20L)), reference)
})

test_that("a coercion warning that a handler turns into an exit holds nothing", {
  # tryCatch(warning = ) leaves at the warning; if that happens inside the
  # native argument conversion, arguments converted before it stay protected.
  heap_mb <- function() gc()["Vcells", 2]
  leaves_at_warning <- function(make_args, call, bad) {
    base <- heap_mb()
    held <- new.env()
    held$args <- make_args()
    outcome <- tryCatch(do.call(call, utils::modifyList(held$args, bad)),
                        warning = function(w) "left at the warning")
    rm("args", envir = held)
    list(outcome = outcome, held = heap_mb() - base)
  }
  big_forecast <- function() {
    m <- matrix(0.5, 1e6, 6)
    utils::modifyList(predict_args(), list(train_states = m,
                                           train_residuals = m,
                                           train_class_probs = m))
  }
  big_density <- function() {
    m <- matrix(0.5, 1e6, 2)
    utils::modifyList(density_args(), list(train_states = m,
                                           train_residuals = m,
                                           train_class_probs = m,
                                           train_scales = rep(1, 1e6)))
  }
  # Early arguments: in whatever order the compiler converts them, some of
  # the big ones come first.
  cases <- list(
    list(big_forecast, forecast_paths, list(horizon = Inf)),
    list(big_forecast, forecast_paths, list(history = c(10, 12, 11) + 1i)),
    list(big_density, component_densities,
         list(train_states = matrix(1i, 1e6, 2))),
    list(big_density, component_densities, list(k_neighbors = -Inf))
  )
  for (case in cases) {
    r <- leaves_at_warning(case[[1]], case[[2]], case[[3]])
    expect_identical(r$outcome, "left at the warning")
    expect_lt(r$held, 5, label = paste(names(case[[3]]), "held Mb"))
  }
})
