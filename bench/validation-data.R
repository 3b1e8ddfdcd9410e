# Validation collections for bench/competition.R: series the model's defaults
# were not chosen on. Each function returns entries of the benchmark's form
# (dataset, name, group, train, test, h, index); the last h values of every
# series are held out, with h the usual horizon of its period (6 years, 8
# quarters, 18 months; 4 for the 20-year tourism totals).
#
#   retail          tsibbledata::aus_retail, turnover of 152 state/industry
#                   series, monthly, 1982-2018
#   retail_yearly   the same series summed over calendar years (1983-2018)
#   pbs             tsibbledata::PBS, cost per ATC2 group (all concession
#                   types summed), monthly, 1991-2008; groups with zeros
#                   are left out
#   tourism         tsibble::tourism, overnight trips of 304 region/purpose
#                   series, quarterly, 1998-2017
#   tourism_yearly  the same series summed over years
#   hospital        expsmooth::hospital, 767 monthly count series, 2000-2006
#   fpp             the single series of fpp2, fma and expsmooth, by their
#                   frequency (yearly, quarterly, monthly; longer periods
#                   left out)

validation_sources <- c("retail", "retail_yearly", "pbs", "tourism",
                        "tourism_yearly", "hospital", "fpp")

validation_series <- function(source) {
  # The yearmonth and yearquarter columns convert through tsibble's methods.
  suppressPackageStartupMessages(requireNamespace("tsibble"))
  out <- switch(source,
    retail = retail_series(FALSE),
    retail_yearly = retail_series(TRUE),
    pbs = pbs_series(),
    tourism = tourism_series(FALSE),
    tourism_yearly = tourism_series(TRUE),
    hospital = hospital_series(),
    fpp = fpp_series(),
    stop(sprintf("Unknown validation source %s.", source), call. = FALSE))
  # A seed per series that differs from M1's (1..1001) and the datasets'.
  out <- Filter(Negate(is.null), out)
  base <- 10000L * match(source, validation_sources)
  for (i in seq_along(out)) out[[i]]$index <- base + i
  out
}

period_group <- function(f) {
  if (f == 1) "yearly" else if (f == 4) "quarterly" else if (f == 12)
    "monthly" else NA_character_
}

usual_h <- function(f) c(`1` = 6L, `4` = 8L, `12` = 18L)[[as.character(f)]]

# An entry from a whole series: the last h values held out. A series with
# fewer than 2h + 6 values is left out.
held_out_entry <- function(dataset, name, y, h = usual_h(stats::frequency(y))) {
  n <- length(y)
  if (n < 2L * h + 6L) return(NULL)
  f <- stats::frequency(y)
  list(dataset = dataset, name = name, group = period_group(f),
       train = stats::ts(as.numeric(y)[seq_len(n - h)], start = stats::start(y),
                         frequency = f),
       test = as.numeric(y)[n - h + seq_len(h)], h = h)
}

# Series of a long table: one ts per key, ordered by time; `start` is the
# first time's (year, period).
keyed_series <- function(keys, time, value, frequency) {
  split_by <- split(seq_along(value), keys)
  lapply(split_by, function(i) {
    i <- i[order(time[i])]
    t0 <- time[i[1L]]
    stats::ts(value[i], start = t0, frequency = frequency)
  })
}

# Years of a monthly or quarterly ts whose periods are all present.
yearly_totals <- function(y) {
  f <- stats::frequency(y)
  cyc <- stats::cycle(y)
  first <- which(cyc == 1)[1L]
  n_full <- (length(y) - first + 1L) %/% f
  v <- as.numeric(y)[first - 1L + seq_len(n_full * f)]
  stats::ts(colSums(matrix(v, nrow = f)),
            start = floor(stats::time(y)[first] + 1e-9), frequency = 1)
}

month_time <- function(m) {
  d <- as.POSIXlt(as.Date(m))
  1900 + d$year + d$mon / 12
}

quarter_time <- function(q) {
  d <- as.POSIXlt(as.Date(q))
  1900 + d$year + (d$mon %/% 3) / 4
}

retail_series <- function(yearly) {
  d <- tsibbledata::aus_retail
  keys <- paste(d$State, d$Industry, sep = "/")
  ys <- keyed_series(keys, month_time(d$Month), d$Turnover, 12)
  if (yearly) ys <- lapply(ys, yearly_totals)
  Map(function(y, nm) held_out_entry(if (yearly) "retail_yearly" else "retail",
                                     nm, y), ys, names(ys))
}

pbs_series <- function() {
  d <- tsibbledata::PBS
  t <- month_time(d$Month)
  agg <- stats::aggregate(d$Cost, list(atc2 = d$ATC2, t = t), sum)
  ys <- keyed_series(agg$atc2, agg$t, agg$x, 12)
  ys <- Filter(function(y) length(y) >= 100 && all(y > 0), ys)
  Map(function(y, nm) held_out_entry("pbs", nm, y), ys, names(ys))
}

tourism_series <- function(yearly) {
  d <- tsibble::tourism
  keys <- paste(d$Region, d$Purpose, sep = "/")
  ys <- keyed_series(keys, quarter_time(d$Quarter), d$Trips, 4)
  if (yearly) {
    ys <- lapply(ys, yearly_totals)
    return(Map(function(y, nm) held_out_entry("tourism_yearly", nm, y, 4L),
               ys, names(ys)))
  }
  Map(function(y, nm) held_out_entry("tourism", nm, y), ys, names(ys))
}

# The table's column names repeat (35 names for 767 series), so each
# series is named by its column name and number.
hospital_series <- function() {
  h <- expsmooth::hospital
  names <- sprintf("%s-%d", colnames(h), seq_len(ncol(h)))
  out <- lapply(seq_len(ncol(h)), function(j) {
    held_out_entry("hospital", names[j],
                   stats::ts(h[, j], start = stats::start(h), frequency = 12))
  })
  names(out) <- names
  out
}

# fpp2's, fma's and expsmooth's univariate series of 1, 4 or 12 periods a
# year with at least 3h + 8 values; a series that appears in several
# packages (or is one of R's datasets) is kept once.
fpp_series <- function() {
  seen <- c("lynx", "airpass", "huron")
  out <- list()
  for (pk in c("fpp2", "fma", "expsmooth")) {
    e <- new.env()
    items <- utils::data(package = pk)$results[, "Item"]
    utils::data(list = items, package = pk, envir = e)
    for (nm in sort(ls(e))) {
      y <- get(nm, e)
      if (!stats::is.ts(y) || NCOL(y) != 1L || nm %in% seen) next
      f <- stats::frequency(y)
      if (!f %in% c(1, 4, 12) || anyNA(y)) next
      if (length(y) < 3L * usual_h(f) + 8L) next
      seen <- c(seen, nm)
      out[[nm]] <- held_out_entry("fpp", nm, y)
    }
  }
  out
}
