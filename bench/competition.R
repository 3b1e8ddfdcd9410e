# Competition benchmark: hold-out accuracy of quorvane against the forecast
# package's ets(), thetaf(), auto.arima() and snaive() on the 1,001 series of
# the M1 competition (Mcomp::M1, its own training and test parts and
# horizons) and on 15 series of R's datasets package (the last h values held
# out: two seasonal cycles, 8 steps for non-seasonal series).
#
# Run it from the repository root, against
#   a fresh build of this working tree:
#     bash tools/with-package.sh bench/competition.R --subset=120
#   the quorvane installed on R_LIBS, or a given build's library:
#     Rscript bench/competition.R --lib=/path/to/library --subset=120
#   (a build of any worktree: bash tools/install-package.sh /tmp/lib-x)
#
# Options:
#   --subset=N        a stratified sample of N series (fixed seed; the
#                     samples are nested: the first 60 are in the 120)
#   --per-dataset=N   a stratified sample of N series of each data set
#   --methods=LIST    quorvane,pooled,ets,theta,arima,snaive (default all)
#   --data=LIST       m1,datasets (default both), and the validation
#                     collections of bench/validation-data.R by name
#                     (retail, retail_yearly, pbs, tourism, tourism_yearly,
#                     hospital, fpp) or all of them as "validation"
#   --groups=LIST     yearly,quarterly,monthly,other (default all)
#   --cores=N         parallel::mclapply workers (default 1; the timing
#                     columns are only meaningful with 1)
#   --nsim=N          quorvane paths (default 1000)
#   --quorvane-args="window = 4, seasonal = 'none'"   passed to quorvane()
#   --predict-args="k_neighbors = 20"                 passed to predict()
#   --out=FILE        the markdown report (also printed)
#   --rds=FILE        per-series results (default: FILE of --out with .rds,
#                     else CACHE/last-run.rds)
#   --cache=DIR       baseline cache (default bench/cache, or the environment
#                     variable QUORVANE_BENCH_CACHE)
#   --lib=DIR         library searched first for quorvane
#   --reuse=FILES     take quorvane's (and pooled) forecasts from earlier
#                     runs' .rds files (comma-separated) of the same series
#                     instead of running them
#   --refresh=LIST    baselines to recompute although cached, e.g. to time
#                     ets with one core after the cache was built with two
#   --pools=whole|sample  what a pooled fit pools: the whole group of each
#                     collection (default) or only its sampled series
#
# Groups: M1's yearly, quarterly and monthly series, "M1 all", "other" (the
# 15 datasets series, whatever their frequency) and "all". The pooled method
# fits one model to the training parts of each M1 period group (the datasets
# series pooled by frequency) and forecasts each series from it; its pools
# always hold the whole group, also under --subset.
#
# The baselines' forecasts do not depend on quorvane: they are computed once
# per series and kept in the cache (one RDS per data set, method and series,
# under a folder named after the forecast package's version), so a rerun only
# fits quorvane; another worktree can share the cache through
# QUORVANE_BENCH_CACHE. Progress goes to stderr. Mcomp comes from the project's
# private library (QUORVANE_CRAN_LIB, default ~/.cache/quorvane/r-lib); only
# its M1 collection is read.
#
# Metrics, one definition for every method, per series then averaged (each
# series counting once) per group:
#   MASE    mean |y - f| of the point forecast (each method's mean) over the
#           in-sample mean absolute seasonal-naive error (lag = frequency,
#           lag 1 for yearly or non-seasonal series and when the seasonal
#           scale is zero or undefined)
#   sMAPE   mean of 200 |y - f| / (|y| + |f|), in percent (0 when both are 0)
#   sCRPS   2 x the mean pinball loss over the quantile levels 0.005, 0.015,
#           ..., 0.995 and all steps, over the in-sample mean absolute
#           one-step change
#   cover   share of held-out values inside the 80% and 95% intervals
#   seconds median elapsed time of fit plus forecast per series
#   width   largest ratio over steps of the 95% interval's width to the
#           range of the training series
# A training series without change (or without range) has no scale: its mean
# absolute level is used instead, or 1 when that is 0; the report counts them.
# A method that fails on a series (an error, or a non-finite forecast) is
# counted and that series is scored with seasonal naive for the method, so
# that all methods are averaged over the same series.

main <- function(argv) {
  opt <- parse_options(argv)
  # The private library comes before the system's: its CRAN packages may
  # need newer versions of packages Debian ships too (tsibble, of Rcpp).
  .libPaths(c(if (nzchar(opt$lib)) opt$lib, private_library(), .libPaths()))
  suppressPackageStartupMessages(requireNamespace("forecast"))
  uses_quorvane <- any(c("quorvane", "pooled") %in% opt$methods)
  if (uses_quorvane) suppressPackageStartupMessages(requireNamespace("quorvane"))

  collection <- benchmark_series(opt$data)
  collection <- collection[group_of(collection) %in% opt$groups]
  if (!length(collection)) stop("No series in the chosen data and groups.", call. = FALSE)
  chosen <- if (opt$per_dataset > 0) per_dataset_sample(collection, opt$per_dataset) else
    if (opt$subset > 0) stratified_sample(collection, opt$subset) else
    seq_along(collection)
  progress("%d series (%s), methods %s, %d core(s)", length(chosen),
           paste(names(table(group_of(collection[chosen]))), collapse = ", "),
           paste(opt$methods, collapse = ","), opt$cores)

  started <- Sys.time()
  baselines <- union(setdiff(opt$methods, quorvane_methods), "snaive")
  cache_dir <- file.path(opt$cache, paste0("forecast-", utils::packageVersion("forecast")))
  raw <- fill_baseline_cache(collection[chosen], baselines, cache_dir, opt$cores,
                             opt$refresh)
  notes <- character(0)
  reused <- reused_forecasts(opt$reuse, names(collection)[chosen])
  reused <- reused[intersect(names(reused), opt$methods)]
  raw[names(reused)] <- reused
  if ("quorvane" %in% opt$methods && is.null(reused$quorvane)) {
    raw$quorvane <- run_quorvane(collection[chosen], opt)
  }
  if ("pooled" %in% opt$methods && is.null(reused$pooled)) {
    pooled <- run_pooled(collection, chosen, opt)
    if (is.null(pooled$forecasts)) notes <- c(notes, pooled$note) else
      raw$pooled <- pooled$forecasts
  }
  progress("forecasts done in %.0f s; scoring", as.numeric(Sys.time() - started, units = "secs"))

  scores <- score_all(collection[chosen], raw, baselines)
  methods <- intersect(method_order, c(opt$methods[opt$methods %in% names(raw)]))
  report <- c(report_header(opt, length(chosen), started),
              notes_section(notes, scores, methods),
              summary_table(scores, methods),
              target_checks(summarise_groups(scores, methods), methods),
              worst_series(scores, methods),
              series_table(scores, methods, "datasets"),
              failure_list(scores, methods))
  cat(report, sep = "\n")
  if (nzchar(opt$out)) writeLines(report, opt$out)
  rds <- if (nzchar(opt$rds)) opt$rds else if (nzchar(opt$out))
    sub("(\\.md)?$", ".rds", opt$out) else file.path(opt$cache, "last-run.rds")
  dir.create(dirname(rds), recursive = TRUE, showWarnings = FALSE)
  saveRDS(list(options = opt, scores = scores,
               quorvane = raw[intersect(names(raw), quorvane_methods)],
               report = report), rds)
  progress("per-series results in %s", rds)
}

quorvane_methods <- c("quorvane", "pooled")
method_order <- c("quorvane", "pooled", "ets", "theta", "arima", "snaive")
method_aliases <- c(thetaf = "theta", auto.arima = "arima",
                    quorvane_pooled = "pooled", naive = "snaive")
probs <- seq(0.005, 0.995, by = 0.01)
# Odd levels 1..99 give the 100 quantiles above as lower/upper pairs.
forecast_levels <- sort(c(seq(1, 99, by = 2), 80))

# ---- options and environment -------------------------------------------

parse_options <- function(argv) {
  opt <- list(subset = 0L, per_dataset = 0L, methods = method_order, data = c("m1", "datasets"),
              cores = 1L, nsim = 1000L, quorvane_args = list(),
              predict_args = list(), out = "", rds = "",
              cache = Sys.getenv("QUORVANE_BENCH_CACHE",
                                 file.path(script_dir(), "cache")),
              lib = "", reuse = "", refresh = character(0), pools = "whole",
              groups = c("yearly", "quarterly", "monthly", "other"))
  for (a in argv) {
    m <- regmatches(a, regexec("^--([a-z-]+)=(.*)$", a))[[1]]
    if (!length(m)) stop(sprintf("Unknown argument %s; options look like --name=value.", a),
                         call. = FALSE)
    key <- m[2]
    value <- m[3]
    switch(key,
      subset = , cores = , nsim = opt[[key]] <- as.integer(value),
      `per-dataset` = opt$per_dataset <- as.integer(value),
      methods = {
        v <- tolower(strsplit(value, ",")[[1]])
        v <- ifelse(v %in% names(method_aliases), method_aliases[v], v)
        bad <- setdiff(v, method_order)
        if (length(bad)) stop(sprintf("Unknown method(s) %s; choose from %s.",
                                      paste(bad, collapse = ", "),
                                      paste(method_order, collapse = ", ")), call. = FALSE)
        opt$methods <- unname(v)
      },
      refresh = opt$refresh <- tolower(strsplit(value, ",")[[1]]),
      data = opt$data <- tolower(strsplit(value, ",")[[1]]),
      groups = opt$groups <- tolower(strsplit(value, ",")[[1]]),
      `quorvane-args` = opt$quorvane_args <- parse_arguments(value),
      `predict-args` = opt$predict_args <- parse_arguments(value),
      out = , rds = , cache = , lib = , reuse = opt[[key]] <- value,
      pools = {
        if (!value %in% c("whole", "sample")) {
          stop("--pools takes whole or sample.", call. = FALSE)
        }
        opt$pools <- value
      },
      stop(sprintf("Unknown option --%s.", key), call. = FALSE))
  }
  if (is.na(opt$cores) || opt$cores < 1L) stop("--cores must be 1 or more.", call. = FALSE)
  known <- c("m1", "datasets", "validation", validation_sources)
  if (!all(opt$data %in% known)) {
    stop(sprintf("--data takes %s.", paste(known, collapse = ", ")), call. = FALSE)
  }
  if ("validation" %in% opt$data) {
    opt$data <- union(setdiff(opt$data, "validation"), validation_sources)
  }
  opt
}

# "window = 4, seasonal = 'none'" -> list(window = 4, seasonal = "none")
parse_arguments <- function(text) {
  if (!nzchar(text)) return(list())
  eval(parse(text = sprintf("list(%s)", text)), envir = baseenv())
}

script_dir <- function() {
  file <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(file)) dirname(normalizePath(file[1])) else "bench"
}

private_library <- function() {
  path <- Sys.getenv("QUORVANE_CRAN_LIB", path.expand("~/.cache/quorvane/r-lib"))
  if (dir.exists(path)) path else character(0)
}

progress <- function(fmt, ...) {
  cat(format(Sys.time(), "%H:%M:%S "), sprintf(fmt, ...), "\n", sep = "",
      file = stderr())
}

# ---- data ---------------------------------------------------------------

datasets_series <- c("AirPassengers", "co2", "nottem", "UKDriverDeaths",
                     "USAccDeaths", "ldeaths", "UKgas", "JohnsonJohnson",
                     "Nile", "lynx", "LakeHuron", "sunspot.year", "WWWusage",
                     "austres", "uspop")

# One entry per series: data set, name, group, the training and test parts,
# and a number used to seed its forecasts.
benchmark_series <- function(data) {
  out <- list()
  if ("m1" %in% data) {
    m1 <- Mcomp::M1
    out <- c(out, lapply(seq_along(m1), function(i) {
      s <- m1[[i]]
      list(dataset = "M1", name = names(m1)[i], group = tolower(s$period),
           train = s$x, test = as.numeric(s$xx), h = length(s$xx), index = i)
    }))
  }
  if ("datasets" %in% data) {
    out <- c(out, lapply(seq_along(datasets_series), function(i) {
      y <- get(datasets_series[i], envir = asNamespace("datasets"))
      f <- stats::frequency(y)
      h <- if (f > 1) 2L * round(f) else 8L
      n <- length(y)
      list(dataset = "datasets", name = datasets_series[i], group = "other",
           train = stats::window(y, end = stats::time(y)[n - h]),
           test = as.numeric(y)[(n - h + 1):n], h = h, index = 1001L + i)
    }))
  }
  for (source in intersect(data, validation_sources)) {
    out <- c(out, unname(validation_series(source)))
  }
  names(out) <- vapply(out, function(s) paste0(s$dataset, "/", s$name), "")
  out
}

group_of <- function(collection) vapply(collection, `[[`, "", "group")

# n series drawn in proportion to the groups' sizes (at least one each),
# from a fixed permutation within each group.
stratified_sample <- function(collection, n) {
  groups <- group_of(collection)
  sizes <- table(groups)
  n <- min(n, length(collection))
  share <- n * sizes / sum(sizes)
  take <- pmax(1, floor(share))
  while (sum(take) < n) {
    i <- which.max(share - take)
    take[i] <- take[i] + 1
  }
  while (sum(take) > n) {
    i <- which.max(take)
    take[i] <- take[i] - 1
  }
  old <- if (exists(".Random.seed", globalenv())) get(".Random.seed", globalenv())
  set.seed(20240611)
  perm <- lapply(names(sizes), function(g) sample(which(groups == g)))
  if (!is.null(old)) assign(".Random.seed", old, envir = globalenv())
  sort(unlist(Map(function(p, k) p[seq_len(k)], perm, take)))
}

# At most n series of each data set, each drawn as stratified_sample()
# draws them within the data set (so the first n of a data set are in a
# larger sample of it).
per_dataset_sample <- function(collection, n) {
  sets <- vapply(collection, `[[`, "", "dataset")
  sort(unlist(lapply(unique(sets), function(d) {
    members <- which(sets == d)
    members[stratified_sample(collection[members], n)]
  })))
}

# ---- forecasts ------------------------------------------------------------

parallel_map <- function(x, f, cores, preschedule = TRUE) {
  if (cores == 1L) return(lapply(x, f))
  out <- parallel::mclapply(x, f, mc.cores = cores, mc.preschedule = preschedule)
  broken <- vapply(out, inherits, TRUE, "try-error")
  if (any(broken)) stop("A worker died: ", out[[which(broken)[1]]], call. = FALSE)
  out
}

# A forecast as the scoring needs it; `error` is set when the method failed.
forecast_record <- function(mean, quantiles, lower80, upper80, lower95, upper95,
                            median = NULL, mixture_mean = NULL) {
  list(mean = as.numeric(mean), median = if (!is.null(median)) as.numeric(median),
       mixture_mean = if (!is.null(mixture_mean)) as.numeric(mixture_mean),
       quantiles = matrix(as.numeric(quantiles), nrow(quantiles)), lower80 = as.numeric(lower80),
       upper80 = as.numeric(upper80), lower95 = as.numeric(lower95),
       upper95 = as.numeric(upper95), error = NULL)
}

timed <- function(expr_fun) {
  t0 <- proc.time()[["elapsed"]]
  rec <- tryCatch(suppressWarnings(expr_fun()),
                  error = function(e) list(error = conditionMessage(e)))
  rec$seconds <- proc.time()[["elapsed"]] - t0
  rec
}

# Columns are matched by level, not by name: thetaf() leaves them unnamed.
from_forecast_object <- function(fc) {
  col <- function(m, l) as.numeric(m[, match(l, fc$level)])
  odd <- seq(1, 99, by = 2)
  h <- length(fc$mean)
  q <- matrix(c(vapply(rev(odd), function(l) col(fc$lower, l), numeric(h)),
                vapply(odd, function(l) col(fc$upper, l), numeric(h))), h)
  forecast_record(fc$mean, q, col(fc$lower, 80), col(fc$upper, 80),
                  col(fc$lower, 95), col(fc$upper, 95))
}

baseline_forecast <- function(method, train, h) {
  lv <- forecast_levels
  fc <- switch(method,
    ets = forecast::forecast(forecast::ets(train), h = h, level = lv),
    theta = forecast::thetaf(train, h = h, level = lv),
    arima = forecast::forecast(forecast::auto.arima(train), h = h, level = lv),
    snaive = if (round(stats::frequency(train)) > 1)
      forecast::snaive(train, h = h, level = lv) else
      forecast::naive(train, h = h, level = lv))
  from_forecast_object(fc)
}

cache_file <- function(dir, s, method) {
  file.path(dir, s$dataset, method, paste0(gsub("[^A-Za-z0-9._-]", "_", s$name), ".rds"))
}

# The cached forecast if it was made from the same training data.
read_cached <- function(file, s) {
  if (!file.exists(file)) return(NULL)
  rec <- readRDS(file)
  same <- identical(rec$key, series_key(s))
  if (same) rec else NULL
}

# Bump `format` when the cached record changes shape.
series_key <- function(s) list(format = 1L, n = length(s$train), h = s$h, sum = sum(s$train),
                               frequency = stats::frequency(s$train))

# Computes the missing baseline forecasts (in parallel over series), writes
# each to its own cache file, and returns them by method and series.
fill_baseline_cache <- function(collection, methods, dir, cores, refresh = character(0)) {
  read_all <- function() sapply(methods, function(m) lapply(collection, function(s)
    read_cached(cache_file(dir, s, m), s)), simplify = FALSE)
  cached <- read_all()
  for (m in intersect(refresh, methods)) cached[[m]] <- vector("list", length(collection))
  missing <- Reduce(`|`, lapply(cached, function(l) vapply(l, is.null, TRUE)))
  todo <- which(missing)
  if (!length(todo)) return(cached)
  progress("baseline cache %s: computing %d of %d series", dir, length(todo),
           length(collection))
  # A random order, and a second look at the cache before each forecast, let
  # several runs fill one cache side by side without repeating each other.
  todo <- todo[order(stats::runif(length(todo)))]
  parallel_map(todo, function(i) {
    s <- collection[[i]]
    for (m in methods) {
      if (!is.null(cached[[m]][[i]])) next
      if (!m %in% refresh && !is.null(read_cached(cache_file(dir, s, m), s))) next
      set.seed(s$index)
      rec <- timed(function() baseline_forecast(m, s$train, s$h))
      rec$key <- series_key(s)
      rec$cores <- cores
      file <- cache_file(dir, s, m)
      dir.create(dirname(file), recursive = TRUE, showWarnings = FALSE)
      tmp <- paste0(file, ".tmp", Sys.getpid())
      saveRDS(rec, tmp)
      file.rename(tmp, file)
      progress("baseline %d/%d %s %s %.2f s%s", i, length(collection),
               names(collection)[i], m, rec$seconds,
               if (!is.null(rec$error)) paste(" FAILED:", rec$error) else "")
    }
    NULL
  }, cores, preschedule = FALSE)
  read_all()
}

quorvane_record <- function(fc) {
  q <- if (exists("forecast_quantiles", asNamespace("quorvane"))) {
    quorvane:::forecast_quantiles(fc, probs)
  } else {
    t(apply(fc$paths, 2L, stats::quantile, probs = probs, type = 1))
  }
  forecast_record(fc$mean, q, fc$lower[, 1], fc$upper[, 1], fc$lower[, 2],
                  fc$upper[, 2], median = fc$median, mixture_mean = fc$mixture_mean)
}

# Seeds, times the forecast made by make_forecast(s) and reads it out; the
# read-out of the quantiles is not part of the timed fit plus forecast.
quorvane_task <- function(s, make_forecast) {
  set.seed(s$index)
  rec <- timed(function() list(fc = make_forecast(s)))
  if (is.null(rec$error)) {
    rec <- tryCatch(c(quorvane_record(rec$fc), seconds = rec$seconds),
                    error = function(e) list(error = conditionMessage(e),
                                             seconds = rec$seconds))
  }
  rec
}

run_quorvane <- function(collection, opt) {
  progress("quorvane per series: %d series", length(collection))
  parallel_map(collection, function(s) quorvane_task(s, function(s) {
    fit <- do.call(fit_quorvane, c(list(s$train), opt$quorvane_args))
    do.call(stats::predict, c(list(fit, h = s$h, nsim = opt$nsim, level = c(80, 95)),
                              opt$predict_args))
  }), opt$cores)
}

fit_quorvane <- function(...) quorvane::quorvane(...)

# quorvane's per-series forecasts from an earlier run's .rds (--reuse), so a
# baseline completed later joins the same quorvane forecasts; the earlier run
# must cover the same series.
reused_forecasts <- function(files, series) {
  if (!nzchar(files)) return(list())
  out <- list()
  for (file in strsplit(files, ",")[[1]]) {
    runs <- readRDS(file)$quorvane
    out[names(runs)] <- runs
  }
  for (m in names(out)) {
    if (!setequal(names(out[[m]]), series)) {
      stop(sprintf("%s do not hold %s forecasts of the same series.", files, m),
           call. = FALSE)
    }
    out[[m]] <- out[[m]][series]
    progress("%s: %d forecasts reused from %s", m, length(series), files)
  }
  out
}

# Pooled fit: the training parts of all series of one pool (M1's period
# groups; the datasets series by frequency) in one named list, then one
# forecast per chosen series. The pool holds the whole group, so a
# subset's pooled forecasts equal those of the full run, or with
# --pools=sample only the group's sampled series.
run_pooled <- function(collection, chosen, opt) {
  pool_of <- vapply(collection, function(s) {
    if (s$dataset == "datasets") {
      sprintf("datasets frequency %g", round(stats::frequency(s$train)))
    } else paste(s$dataset, s$group)
  }, "")
  forecasts <- vector("list", length(chosen))
  names(forecasts) <- names(collection)[chosen]
  for (p in unique(pool_of[chosen])) {
    members <- which(pool_of == p)
    if (opt$pools == "sample") members <- intersect(members, chosen)
    train <- lapply(collection[members], `[[`, "train")
    names(train) <- vapply(collection[members], `[[`, "", "name")
    progress("pooled fit %s: %d series", p, length(members))
    t0 <- proc.time()[["elapsed"]]
    fit <- tryCatch(suppressWarnings(do.call(fit_quorvane,
                                             c(list(train), opt$quorvane_args))),
                    error = function(e) e)
    if (inherits(fit, "error")) {
      note <- sprintf(paste0("Pooled rows skipped: quorvane() refused a list ",
                             "of series (%s): %s"), p, conditionMessage(fit))
      progress("%s", note)
      return(list(note = note))
    }
    fit_share <- (proc.time()[["elapsed"]] - t0) / length(members)
    targets <- intersect(chosen, members)
    recs <- parallel_map(collection[targets], function(s) quorvane_task(s, function(s) {
      do.call(stats::predict, c(list(fit, h = s$h, nsim = opt$nsim, level = c(80, 95),
                                     series = s$name), opt$predict_args))
    }), opt$cores)
    recs <- lapply(recs, function(r) {
      r$seconds <- r$seconds + fit_share
      r
    })
    forecasts[names(collection)[targets]] <- recs
  }
  list(forecasts = forecasts)
}

# ---- scoring ------------------------------------------------------------

# Scale of a training series without change or range: its mean absolute
# level, or 1.
flat_scale <- function(x) {
  s <- mean(abs(x))
  if (is.finite(s) && s > 0) s else 1
}

mase_scale <- function(train) {
  x <- as.numeric(train)
  f <- stats::frequency(train)
  lag <- if (f > 1) round(f) else 1
  s <- if (length(x) > lag) mean(abs(diff(x, lag = lag))) else NA
  if (!is.finite(s) || s == 0) s <- mean(abs(diff(x)))
  if (is.finite(s) && s > 0) c(scale = s, flat = 0) else c(scale = flat_scale(x), flat = 1)
}

change_scale <- function(train) {
  s <- mean(abs(diff(as.numeric(train))))
  if (is.finite(s) && s > 0) c(scale = s, flat = 0) else
    c(scale = flat_scale(as.numeric(train)), flat = 1)
}

smape <- function(y, f) {
  d <- abs(y) + abs(f)
  mean(ifelse(d == 0, 0, 200 * abs(y - f) / d))
}

# Mean pinball loss over the quantile levels and steps; quantiles is h x 100.
mean_pinball <- function(y, quantiles) {
  err <- y - quantiles  # recycled down the columns: one row per step
  p <- matrix(probs, nrow(quantiles), length(probs), byrow = TRUE)
  mean(pmax(p * err, (p - 1) * err))
}

usable <- function(rec) {
  !is.null(rec) && is.null(rec$error) &&
    all(is.finite(c(rec$mean, rec$quantiles, rec$lower80, rec$upper80,
                    rec$lower95, rec$upper95)))
}

score_record <- function(rec, s, ms, cs, rng) {
  y <- s$test
  h <- length(y)
  last <- seq_len(h) > floor(2 * h / 3)
  inside80 <- y >= rec$lower80 & y <= rec$upper80
  inside95 <- y >= rec$lower95 & y <= rec$upper95
  mean_fc <- if (!is.null(rec$mixture_mean)) rec$mixture_mean else rec$mean
  c(mase = mean(abs(y - rec$mean)) / ms,
    smape = smape(y, rec$mean),
    mase_median = if (!is.null(rec$median)) mean(abs(y - rec$median)) / ms else NA,
    smape_median = if (!is.null(rec$median)) smape(y, rec$median) else NA,
    mase_mean = mean(abs(y - mean_fc)) / ms,
    scrps = 2 * mean_pinball(y, rec$quantiles) / cs,
    winkler95 = winkler(y, rec$lower95, rec$upper95, 0.05) / cs,
    cover80 = mean(inside80), cover95 = mean(inside95),
    cover80_last = mean(inside80[last]), cover95_last = mean(inside95[last]),
    last_width95 = rec$upper95[h] - rec$lower95[h],
    width_ratio = max((rec$upper95 - rec$lower95) / rng))
}

# Mean interval score of central (1 - alpha) intervals.
winkler <- function(y, lower, upper, alpha) {
  mean((upper - lower) + 2 / alpha * (pmax(lower - y, 0) + pmax(y - upper, 0)))
}

# Fallback when even seasonal naive failed: the last value, no spread.
last_value_record <- function(s) {
  v <- rep(utils::tail(as.numeric(s$train), 1), s$h)
  forecast_record(v, matrix(v, s$h, length(probs)), v, v, v, v)
}

score_all <- function(collection, raw, baselines) {
  rows <- lapply(seq_along(collection), function(i) {
    s <- collection[[i]]
    ms <- mase_scale(s$train)
    cs <- change_scale(s$train)
    r <- diff(range(s$train))
    rng <- if (r > 0) r else flat_scale(as.numeric(s$train))
    fallback <- raw$snaive[[i]]
    if (!usable(fallback)) fallback <- last_value_record(s)
    do.call(rbind, lapply(names(raw), function(m) {
      rec <- raw[[m]][[i]]
      ok <- usable(rec)
      sc <- score_record(if (ok) rec else fallback, s, ms[["scale"]], cs[["scale"]], rng)
      if (!ok) sc[c("mase_median", "smape_median", "width_ratio")] <- NA
      err <- if (ok) "" else if (is.null(rec)) "no forecast" else if (!is.null(rec$error))
        rec$error else "non-finite forecast"
      data.frame(series = names(collection)[i], dataset = s$dataset, group = s$group,
                 h = s$h, method = m, t(sc), seconds = if (is.null(rec)) NA else rec$seconds,
                 failed = !ok, error = err, flat_mase_scale = ms[["flat"]] == 1,
                 flat_change_scale = cs[["flat"]] == 1, flat_range = r == 0,
                 cores = if (!is.null(rec$cores)) rec$cores else NA,
                 stringsAsFactors = FALSE)
    }))
  })
  do.call(rbind, rows)
}

# ---- report -------------------------------------------------------------

# Rows of each group; the totals are named after the groups they hold when
# --groups left some out, and dropped when they would repeat one group.
group_sets <- function(scores) {
  m1 <- scores$dataset == "M1"
  g <- list(yearly = m1 & scores$group == "yearly",
            quarterly = m1 & scores$group == "quarterly",
            monthly = m1 & scores$group == "monthly")
  present <- names(g)[vapply(g, any, TRUE)]
  if (length(present) > 1L) {
    g[[if (length(present) == 3L) "M1 all" else
      sprintf("M1 (%s)", paste(present, collapse = ", "))]] <- m1
  }
  g[["other (datasets)"]] <- scores$dataset == "datasets"
  val <- scores$dataset %in% validation_sources
  periods <- c("yearly", "quarterly", "monthly")
  for (d in intersect(validation_sources, scores$dataset)) {
    for (p in periods) g[[paste(d, p)]] <- scores$dataset == d & scores$group == p
  }
  if (length(unique(scores$dataset[val])) > 1L) {
    for (p in periods) g[[paste("validation", p)]] <- val & scores$group == p
    g[["validation all"]] <- val
  }
  if (sum(c(any(m1), any(scores$dataset == "datasets"), any(val))) > 1L) {
    g[[if (length(present) == 3L) "all" else "all chosen"]] <- rep(TRUE, nrow(scores))
  }
  Filter(any, g)
}

summarise_groups <- function(scores, methods) {
  sets <- group_sets(scores)
  do.call(rbind, lapply(names(sets), function(g) {
    do.call(rbind, lapply(methods, function(m) {
      d <- scores[sets[[g]] & scores$method == m, ]
      ets <- scores[sets[[g]] & scores$method == "ets", ]
      ets_width <- ets$last_width95[match(d$series, ets$series)]
      data.frame(group = g, method = m, n = nrow(d),
                 mase = mean(d$mase), mase_median = mean(d$mase_median),
                 mase_mean = mean(d$mase_mean),
                 smape = mean(d$smape), scrps = mean(d$scrps),
                 winkler95 = mean(d$winkler95),
                 cover80 = 100 * mean(d$cover80), cover95 = 100 * mean(d$cover95),
                 cover80_last = 100 * mean(d$cover80_last),
                 cover95_last = 100 * mean(d$cover95_last),
                 width_vs_ets = if (length(ets_width))
                   stats::median(d$last_width95 / ets_width, na.rm = TRUE) else NA,
                 seconds = stats::median(d$seconds, na.rm = TRUE),
                 failures = sum(d$failed),
                 width_ratio = suppressWarnings(max(d$width_ratio, na.rm = TRUE)),
                 over20 = sum(d$width_ratio >= 20, na.rm = TRUE),
                 stringsAsFactors = FALSE)
    }))
  }))
}

num <- function(x, digits = 3) {
  out <- sub("\\.$", "", formatC(x, digits = digits, format = "fg", flag = "#"))
  out[is.finite(x) & abs(x) >= 1e5] <- sprintf("%.*g", digits, x[is.finite(x) & abs(x) >= 1e5])
  out[is.infinite(x)] <- "Inf"
  out[is.na(x)] <- "-"
  out
}

summary_table <- function(scores, methods) {
  s <- summarise_groups(scores, methods)
  q <- s$method %in% quorvane_methods
  c("| group | n | method | MASE | MASE of median | MASE of mean | sMAPE | scaled CRPS | Winkler 95 | cover80 | cover95 | last third 80 / 95 | last 95% width / ets | median s | failures |",
    "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|",
    sprintf("| %s | %d | %s | %s | %s | %s | %s | %s | %s | %.1f | %.1f | %.1f / %.1f | %s | %s | %d |",
            s$group, s$n, s$method, num(s$mase), ifelse(q, num(s$mase_median), ""),
            ifelse(q, num(s$mase_mean), ""),
            num(s$smape), num(s$scrps), num(s$winkler95), s$cover80, s$cover95,
            s$cover80_last, s$cover95_last, num(s$width_vs_ets, 2),
            num(s$seconds, 2), s$failures),
    "")
}

# The forecast-quality targets, per group, for the quorvane rows.
target_checks <- function(s, methods) {
  if (!all(c("ets", "theta") %in% methods) || !any(quorvane_methods %in% methods))
    return(character(0))
  val <- function(g, m, col) s[s$group == g & s$method == m, col]
  yes <- function(x) ifelse(x, "yes", "**no**")
  out <- c("Targets (quorvane rows; MASE of the median and CRPS against the better of ets and theta; Winkler and timing against ets):", "",
           "| group | method | MASE <= best | CRPS <= 0.97 best | cover 80/95 within 3 | last third within 3 | Winkler <= ets | mean MASE within 3% | no failure | time <= ets |",
           "|---|---|---|---|---|---|---|---|---|---|")
  for (g in unique(s$group)) for (m in intersect(quorvane_methods, methods)) {
    best <- function(col) min(val(g, "ets", col), val(g, "theta", col))
    within <- function(a, b) abs(a - 80) <= 3 & abs(b - 95) <= 3
    out <- c(out, sprintf("| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |", g, m,
      yes(val(g, m, "mase_median") <= best("mase")),
      yes(val(g, m, "scrps") <= 0.97 * best("scrps")),
      yes(within(val(g, m, "cover80"), val(g, m, "cover95"))),
      yes(within(val(g, m, "cover80_last"), val(g, m, "cover95_last"))),
      yes(val(g, m, "winkler95") <= val(g, "ets", "winkler95")),
      yes(val(g, m, "mase_mean") <= 1.03 * val(g, m, "mase_median")),
      yes(val(g, m, "failures") == 0),
      yes(val(g, m, "seconds") <= val(g, "ets", "seconds"))))
  }
  c(out, "")
}

# Per-series MASE and scaled CRPS of one data set's series.
series_table <- function(scores, methods, dataset) {
  d <- scores[scores$dataset == dataset & scores$method %in% methods, ]
  if (!nrow(d)) return(character(0))
  cell <- function(nm, m, col) num(d[d$series == nm & d$method == m, col])
  out <- c(sprintf("Per series (%s): MASE / scaled CRPS", dataset), "",
           paste0("| series | h | ", paste(methods, collapse = " | "), " |"),
           paste0("|---|---|", strrep("---|", length(methods))))
  for (nm in unique(d$series)) {
    out <- c(out, sprintf("| %s | %d | %s |", sub(".*/", "", nm), d$h[d$series == nm][1],
                          paste(vapply(methods, function(m) paste(cell(nm, m, "mase"), "/",
                                                                  cell(nm, m, "scrps")), ""),
                                collapse = " | ")))
  }
  c(out, "")
}

# The series that drive the quorvane rows' means: the largest MASE and the
# largest width ratios.
worst_series <- function(scores, methods, n = 5) {
  out <- character(0)
  for (m in intersect(quorvane_methods, methods)) {
    d <- scores[scores$method == m, ]
    for (col in c("mase", "width_ratio")) {
      top <- utils::head(d[order(-d[[col]]), ], n)
      out <- c(out, sprintf("%s, largest %s: %s", m, col, paste(sprintf(
        "%s (MASE %s, of median %s, CRPS %s, width %s)", top$series, num(top$mase),
        num(top$mase_median), num(top$scrps), num(top$width_ratio)), collapse = "; ")), "")
    }
  }
  out
}

failure_list <- function(scores, methods) {
  f <- scores[scores$failed & scores$method %in% methods, ]
  if (!nrow(f)) return(c("No method failed on any series.", ""))
  msg <- substr(gsub("[\r\n|]+", " ", f$error), 1, 120)
  c("Failures (scored with seasonal naive):", "", "| series | method | error |", "|---|---|---|",
    sprintf("| %s | %s | %s |", f$series, f$method, msg), "")
}

notes_section <- function(notes, scores, methods) {
  one <- scores[scores$method == methods[1], ]
  base <- setdiff(methods, quorvane_methods)
  base_cores <- vapply(base, function(m) paste(sort(unique(stats::na.omit(
    scores$cores[scores$method == m]))), collapse = "/"), "")
  c(if (length(notes)) c(paste("-", notes), ""),
    sprintf(paste0("- Scale fallbacks (training series without change or range; ",
                   "their mean absolute level, or 1, is the scale): MASE %d, ",
                   "CRPS %d, width %d series."),
            sum(one$flat_mase_scale), sum(one$flat_change_scale), sum(one$flat_range)),
    if (length(base_cores)) paste0(
      "- Baseline seconds were measured when the cache was filled, with this many cores in use: ",
      paste(sprintf("%s %s", base, base_cores), collapse = ", "), "."),
    "- Point forecast: each method's mean; 'MASE of median' uses quorvane's median.",
    "- Group means count every series once; 'max width ratio' is the largest over the group's series (count of series at 20 or more).",
    "")
}

report_header <- function(opt, n, started) {
  cpu <- grep("^model name", readLines("/proc/cpuinfo"), value = TRUE)
  cpu <- if (length(cpu)) trimws(sub("^[^:]*:", "", cpu[1])) else "unknown"
  version <- function(p) tryCatch(as.character(utils::packageVersion(p)),
                                  error = function(e) "not installed")
  q <- if (any(quorvane_methods %in% opt$methods)) {
    sprintf("quorvane %s from %s (%s)", version("quorvane"),
            dirname(find.package("quorvane")),
            utils::packageDescription("quorvane")$Built)
  } else "quorvane not run"
  root <- dirname(script_dir())
  commit <- suppressWarnings(tryCatch(system2("git", c("-C", root, "rev-parse", "--short", "HEAD"),
                                              stdout = TRUE, stderr = FALSE), error = function(e) ""))
  dirty <- suppressWarnings(tryCatch(length(system2("git", c("-C", root, "status", "--porcelain", "--", "R", "src"),
                                                    stdout = TRUE, stderr = FALSE)) > 0, error = function(e) NA))
  title <- if (all(opt$data %in% validation_sources)) {
    "# Validation collections benchmark"
  } else "# Competition benchmark"
  c(title, "",
    sprintf("- Date: %s; %d series%s; %.1f min in all.", format(started, "%Y-%m-%d %H:%M"), n,
            if (opt$subset > 0) sprintf(" (stratified subset of %d)", opt$subset) else "",
            as.numeric(Sys.time() - started, units = "mins")),
    sprintf("- Machine: %d cores (nproc), %s, load average at the end %s; %d core(s) used by this run%s.",
            parallel::detectCores(), cpu, paste(strsplit(readLines("/proc/loadavg"), " ")[[1]][1:3], collapse = " "),
            opt$cores, if (opt$cores > 1) " (the timing columns are only meaningful with 1 core)" else ""),
    sprintf("- %s, %s; forecast %s, Mcomp %s; working tree %s%s.", R.version.string, q,
            version("forecast"), version("Mcomp"), if (length(commit)) commit[1] else "?",
            if (isTRUE(dirty)) " with uncommitted changes in R/ or src/" else ""),
    if (any(quorvane_methods %in% opt$methods))
      sprintf("- quorvane(%s); predict(nsim = %d%s).", deparse_args(opt$quorvane_args), opt$nsim,
              if (length(opt$predict_args)) paste0(", ", deparse_args(opt$predict_args)) else ""),
    if (nzchar(opt$reuse))
      sprintf("- quorvane's forecasts reused from %s (an earlier run of the same series).", opt$reuse),
    "")
}

deparse_args <- function(a) {
  if (!length(a)) return("defaults")
  paste(sprintf("%s = %s", names(a), vapply(a, deparse1, "")), collapse = ", ")
}

source(file.path(script_dir(), "validation-data.R"))

# Run as a script; source() only defines the functions.
if (sys.nframe() == 0L) main(commandArgs(trailingOnly = TRUE))
