// The package's own entries, called through .Call.  Unlike the raw .C
// entries they check the type and length of every vector they are given
// before anything is computed, and they return their results as R values.
//
// Order inside each entry: plain checks that may raise an R error while no
// C++ object is alive; the result vectors, allocated and protected; the
// work, inside guarded(), which turns any failure into a message; and only
// after every C++ owner is gone, the R error or interrupt.
#include <R.h>
#include <Rinternals.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

#include "base.h"
#include "buffers.h"
#include "corners.h"
#include "curves.h"
#include "errors.h"
#include "heartbeat.h"
#include "inputs.h"
#include "likelihood.h"
#include "model.h"
#include "moves.h"
#include "projection.h"
#include "run.h"
#include "sampler.h"
#include "smooth.h"
#include "storage.h"
#include "threads.h"

extern "C" void Rf_onintr(void);

namespace {

using namespace mirvo_core;

// ---- argument checks (before any C++ owner exists) ------------------------

const double *real_arg(SEXP x, R_xlen_t len, const char *name) {
  if (TYPEOF(x) != REALSXP) Rf_error("'%s' must be a double vector", name);
  if (len >= 0 && XLENGTH(x) != len)
    Rf_error("'%s' must have length %lld, not %lld", name, static_cast<long long>(len),
             static_cast<long long>(XLENGTH(x)));
  return REAL(x);
}

int int_arg(SEXP x, const char *name, int min) {
  if (TYPEOF(x) != INTSXP || XLENGTH(x) != 1 || INTEGER(x)[0] == NA_INTEGER)
    Rf_error("'%s' must be a single integer", name);
  const int v = INTEGER(x)[0];
  if (v < min) Rf_error("'%s' must be >= %d (got %d)", name, min, v);
  return v;
}

bool flag_arg(SEXP x, const char *name) {
  if (TYPEOF(x) != LGLSXP || XLENGTH(x) != 1 || LOGICAL(x)[0] == NA_LOGICAL)
    Rf_error("'%s' must be TRUE or FALSE", name);
  return LOGICAL(x)[0] != 0;
}

// An optional entry of a list (R_NilValue when absent).
SEXP optional_elt(SEXP list, const char *name) {
  if (TYPEOF(list) != VECSXP) return R_NilValue;
  SEXP names = Rf_getAttrib(list, R_NamesSymbol);
  for (R_xlen_t i = 0; i < XLENGTH(list); i++)
    if (names != R_NilValue && std::strcmp(CHAR(STRING_ELT(names, i)), name) == 0)
      return VECTOR_ELT(list, i);
  return R_NilValue;
}

SEXP list_elt(SEXP list, const char *name, const char *list_name) {
  if (TYPEOF(list) != VECSXP) Rf_error("'%s' must be a list", list_name);
  SEXP v = optional_elt(list, name);
  if (v == R_NilValue) Rf_error("'%s' has no entry '%s'", list_name, name);
  return v;
}

// The base distribution: list(kind = code of BaseKind, df = degrees of
// freedom of the Student t, and for the lambda base optionally lam = its
// two tail weights (the start) and lam_sd = their prior scale), and
// optionally smooth = whether the likelihood is the smooth one.
Base base_arg(SEXP base) {
  const int kind = int_arg(list_elt(base, "kind", "base"), "base$kind", 0);
  if (kind >= kBaseCount) Rf_error("'base$kind' is not a known base");
  const double dof = real_arg(list_elt(base, "df", "base"), 1, "base$df")[0];
  if (!(dof > 0) || std::isnan(dof)) Rf_error("'base$df' must be > 0");
  Base b;
  b.kind = static_cast<BaseKind>(kind);
  b.dof = dof;
  SEXP lam = optional_elt(base, "lam");
  if (lam != R_NilValue) {
    const double *l = real_arg(lam, 2, "base$lam");
    for (int j = 0; j < 2; j++) {
      if (!(l[j] > kTailWeightMin && l[j] < kTailWeightMax))
        Rf_error("'base$lam' must lie in (%g, %g)", kTailWeightMin, kTailWeightMax);
      b.lam[j] = l[j];
    }
  }
  SEXP sd = optional_elt(base, "lam_sd");
  if (sd != R_NilValue) {
    b.lam_sd = real_arg(sd, 1, "base$lam_sd")[0];
    if (!(b.lam_sd > 0) || !std::isfinite(b.lam_sd)) Rf_error("'base$lam_sd' must be > 0");
  }
  SEXP smooth = optional_elt(base, "smooth");
  if (smooth != R_NilValue) {
    b.smooth = flag_arg(smooth, "base$smooth");
    if (b.smooth && !scores_tails(b))
      Rf_error("'base$smooth' needs a base whose tails score the outer cells");
  }
  return b;
}

// Rows and columns of a double matrix.
void matrix_dims(SEXP x, const char *name, int *rows, int *cols) {
  real_arg(x, -1, name);
  SEXP dim = Rf_getAttrib(x, R_DimSymbol);
  if (TYPEOF(dim) != INTSXP || XLENGTH(dim) != 2) Rf_error("'%s' must be a matrix", name);
  *rows = INTEGER(dim)[0];
  *cols = INTEGER(dim)[1];
}

void raise(Outcome outcome, const char *msg, int nprotect) {
  UNPROTECT(nprotect);
  if (outcome == Outcome::interrupted) Rf_onintr();
  if (outcome == Outcome::error) Rf_error("%s", msg);
}

SEXP real_matrix(int rows, long long cols) {
  if (cols > std::numeric_limits<int>::max() ||
      static_cast<double>(rows) * static_cast<double>(cols) > 4.5e15)
    Rf_error("too many draws to store (%lld)", cols);
  return Rf_allocMatrix(REALSXP, rows, static_cast<int>(cols));
}

// A named list from parallel arrays of names and values.
SEXP named_list(const char *const *names, const SEXP *values, int n) {
  SEXP out = PROTECT(Rf_allocVector(VECSXP, n));
  SEXP nm = PROTECT(Rf_allocVector(STRSXP, n));
  for (int i = 0; i < n; i++) {
    SET_VECTOR_ELT(out, i, values[i]);
    SET_STRING_ELT(nm, i, Rf_mkChar(names[i]));
  }
  Rf_setAttrib(out, R_NamesSymbol, nm);
  UNPROTECT(2);
  return out;
}

// A table for R, built column by column: a named list of columns of one
// length.  The columns stay protected until list() returns them.
class RTable {
 public:
  explicit RTable(int rows) : rows_(rows) {}
  RTable(const RTable &) = delete;
  RTable &operator=(const RTable &) = delete;

  template <class F>
  void strings(const char *name, F value) {
    SEXP c = column(name, STRSXP);
    for (int k = 0; k < rows_; k++) SET_STRING_ELT(c, k, Rf_mkChar(value(k)));
  }
  template <class F>
  void logicals(const char *name, F value) {
    SEXP c = column(name, LGLSXP);
    for (int k = 0; k < rows_; k++) LOGICAL(c)[k] = value(k);
  }
  template <class F>
  void integers(const char *name, F value) {
    SEXP c = column(name, INTSXP);
    for (int k = 0; k < rows_; k++) INTEGER(c)[k] = value(k);
  }
  template <class F>
  void reals(const char *name, F value) {
    SEXP c = column(name, REALSXP);
    for (int k = 0; k < rows_; k++) REAL(c)[k] = value(k);
  }
  // The named list of the columns, unprotected.
  SEXP list() {
    SEXP out = named_list(names_, columns_, count_);
    UNPROTECT(count_);
    count_ = 0;
    return out;
  }

 private:
  static constexpr int kMaxColumns = 8;
  SEXP column(const char *name, SEXPTYPE type) {
    if (count_ == kMaxColumns) Rf_error("too many columns for a table");
    SEXP c = PROTECT(Rf_allocVector(type, rows_));
    names_[count_] = name;
    columns_[count_++] = c;
    return c;
  }
  int rows_;
  int count_ = 0;
  const char *names_[kMaxColumns] = {};
  SEXP columns_[kMaxColumns] = {};
};

// ---- the data of a chain ---------------------------------------------------

// The checked inputs of the chain and evaluation entries.  x has one row
// per observation (nobs x nvar, column-major), so its columns are the
// covariate rows of the core without a copy.
struct ChainInput {
  int nobs, nvar, nnode, ngrid;
  double *x;
  const double *y;
  const int *nrep;
  const double *pnodes, *anodes, *hpar;
  long long total;
  // censoring and weights of the responses (attributes of y), or null
  const int *cens;
  const double *upper, *weight;
};

// The attribute `name` of y, of type `type` with one value per response, or
// null when y has none.
SEXP response_attr(SEXP y, const char *name, SEXPTYPE type, long long total) {
  SEXP a = Rf_getAttrib(y, Rf_install(name));
  if (a == R_NilValue) return a;
  if (static_cast<SEXPTYPE>(TYPEOF(a)) != type || XLENGTH(a) != total)
    Rf_error("attribute '%s' of 'y' must be a%s vector with one value per response", name,
             type == INTSXP ? "n integer" : " double");
  return a;
}

// Censoring codes in 0 .. 3 with an upper end above y for an interval, and
// weights finite and >= 0.
void response_extras(SEXP y, ChainInput *in) {
  SEXP cens = response_attr(y, "cens", INTSXP, in->total);
  SEXP upper = response_attr(y, "upper", REALSXP, in->total);
  SEXP weight = response_attr(y, "weights", REALSXP, in->total);
  in->cens = cens == R_NilValue ? nullptr : INTEGER(cens);
  in->upper = upper == R_NilValue ? nullptr : REAL(upper);
  in->weight = weight == R_NilValue ? nullptr : REAL(weight);
  for (long long i = 0; in->cens && i < in->total; i++) {
    const int c = in->cens[i];
    if (c < kObserved || c > kInterval) Rf_error("attribute 'cens' of 'y' must lie in 0 .. 3");
    if (c == kInterval && (!in->upper || !(in->upper[i] > in->y[i]) ||
                           !std::isfinite(in->upper[i])))
      Rf_error("an interval-censored response needs a finite upper end above 'y' in "
               "attribute 'upper'");
  }
  for (long long i = 0; in->weight && i < in->total; i++)
    if (!(in->weight[i] >= 0) || !std::isfinite(in->weight[i]))
      Rf_error("attribute 'weights' of 'y' must be finite and >= 0");
}

ChainInput chain_input(SEXP x, SEXP y, SEXP nrep, SEXP pnodes, SEXP anodes, SEXP ngrid,
                       SEXP hpar) {
  ChainInput in{};
  matrix_dims(x, "x", &in.nobs, &in.nvar);
  in.x = REAL(x);
  if (TYPEOF(nrep) != INTSXP || XLENGTH(nrep) != in.nobs)
    Rf_error("'nrep' must be an integer vector with one entry per row of 'x'");
  in.nrep = INTEGER(nrep);
  in.total = 0;
  for (int n = 0; n < in.nobs; n++) in.total += in.nrep[n] > 0 ? in.nrep[n] : 0;
  in.y = real_arg(y, in.total, "y");
  response_extras(y, &in);
  in.pnodes = real_arg(pnodes, -1, "pnodes");
  in.nnode = static_cast<int>(XLENGTH(pnodes));
  in.anodes = real_arg(anodes, in.nnode, "anodes");
  in.ngrid = int_arg(ngrid, "ngrid", 2);
  in.hpar = real_arg(hpar, 8 + static_cast<R_xlen_t>(in.nvar), "hpar");
  return in;
}

// The core's view of the checked inputs.
struct ChainSetup {
  std::vector<int> dims;
  Model model;
  std::vector<double> grid;
  std::vector<int> start;
  std::vector<double *> rows;
  Data data;

  ChainSetup(const ChainInput &in, int nsweep, const Base &base, bool extended)
      : dims{in.nobs, in.nnode, in.ngrid, nsweep, in.nvar} {
    dims.insert(dims.end(), in.nrep, in.nrep + in.nobs);
    model = model_from_vectors(dims.data(), in.hpar);
    model.base = base;
    model.normal_projection_prior = extended;
    grid = probability_grid(model.ngrid, model.incr);
    model.pgrid = grid.data();
    const bool one_each = in.total == in.nobs;
    if (!one_each) start = response_starts(in.nrep, in.nobs);
    for (int k = 0; k < in.nvar; k++) rows.push_back(in.x + static_cast<long long>(k) * in.nobs);
    data = Data{rows.data(), in.y, one_each ? nullptr : start.data(),
                static_cast<int>(in.total), in.cens, in.upper, in.weight};
  }
};

void check_chain_input(const ChainSetup &s, const double *y, const double *b2,
                       const double *theta, const double *x) {
  char msg[512];
  if (!sampler_inputs_ok(s.dims.data(), x, y, b2, theta, true, msg, sizeof msg)) throw Failure(msg);
}

// ---- progress --------------------------------------------------------------

struct ProgressCall {
  SEXP fn;
  double done;
  bool stop;
};

void call_progress(void *data) {
  ProgressCall *p = static_cast<ProgressCall *>(data);
  SEXP arg = PROTECT(Rf_ScalarReal(p->done));
  SEXP call = PROTECT(Rf_lang2(p->fn, arg));
  SEXP res = Rf_eval(call, R_GlobalEnv);
  p->stop = TYPEOF(res) == LGLSXP && XLENGTH(res) == 1 && LOGICAL(res)[0] == FALSE;
  UNPROTECT(2);
}

// The R function `fn` called with the number of sweeps done, on this thread,
// where an error or an interrupt inside it cannot jump over C++ frames.  An
// error or interrupt inside it stops the chain as an interrupt; a return
// value of FALSE asks the chain to stop (its caller has gone away).
Heartbeat::Report progress_report(SEXP fn) {
  if (!Rf_isFunction(fn)) return nullptr;
  return [fn](long long done) {
    ProgressCall call{fn, static_cast<double>(done), false};
    if (R_ToplevelExec(call_progress, &call) != TRUE) throw Interrupted();
    return !call.stop;
  };
}

// The index of a name in a table of rows with a `name`, or -1.
template <class Row, int N>
int table_index(const Row (&table)[N], const char *name) {
  for (int k = 0; k < N; k++)
    if (std::strcmp(table[k].name, name) == 0) return k;
  return -1;
}

// The row of the table that names entry i of a list or vector (an R error
// when it names none; no C++ owner may be alive).
template <class Row, int N>
int entry_row(SEXP x, R_xlen_t i, const Row (&table)[N], const char *what) {
  SEXP names = Rf_getAttrib(x, R_NamesSymbol);
  if (names == R_NilValue) Rf_error("'%s' must be named", what);
  const char *nm = CHAR(STRING_ELT(names, i));
  const int k = table_index(table, nm);
  if (k < 0) Rf_error("'%s' has an entry '%s' that is not a known move", what, nm);
  return k;
}

// The moves of a sweep: a list of counts named by the steps of the step
// table; steps not named are not made.
SweepPlan plan_arg(SEXP plan) {
  if (TYPEOF(plan) != VECSXP) Rf_error("'plan' must be a list");
  SweepPlan p;
  for (int &c : p.count) c = 0;
  for (R_xlen_t i = 0; i < XLENGTH(plan); i++) {
    SEXP names = Rf_getAttrib(plan, R_NamesSymbol);
    const int sw = names == R_NilValue ? -1 : table_index(kSwitches, CHAR(STRING_ELT(names, i)));
    char name[64];
    if (sw >= 0) {
      std::snprintf(name, sizeof name, "plan$%s", kSwitches[sw].name);
      p.option[sw] = int_arg(VECTOR_ELT(plan, i), name, 0);
      if (p.option[sw] > kSwitches[sw].max)
        Rf_error("'%s' must be at most %d (got %d)", name, kSwitches[sw].max, p.option[sw]);
      continue;
    }
    const int k = entry_row(plan, i, kSteps, "plan");
    std::snprintf(name, sizeof name, "plan$%s", kSteps[k].name);
    p.count[k] = int_arg(VECTOR_ELT(plan, i), name, 0);
  }
  return p;
}

// The starting scales: a double vector named by tuned moves; moves not
// named start from the table's default.
Tuning tune_arg(SEXP tune) {
  const double *v = real_arg(tune, -1, "tune");
  Tuning t;
  for (int k = 0; k < kMoveCount; k++) t.scale[k] = kMoves[k].scale;
  for (R_xlen_t i = 0; i < XLENGTH(tune); i++) {
    const int k = entry_row(tune, i, kMoves, "tune");
    if (!kMoves[k].tuned) Rf_error("'tune' has an entry '%s', which is not tuned", kMoves[k].name);
    if (!(v[i] >= 0) || !std::isfinite(v[i])) Rf_error("'tune' must be finite and >= 0");
    t.scale[k] = v[i];
  }
  return t;
}

int tuned_moves() {
  int n = 0;
  for (const MoveInfo &m : kMoves) n += m.tuned;
  return n;
}

// The labels of a row of the parameter layout, space separated; "*" stands
// for the names of the nvar covariates.
template <class Put>
void each_label(const char *labels, int nvar, Put put) {
  for (const char *p = labels; *p;) {
    if (*p == ' ') {
      p++;
      continue;
    }
    int len = 0;
    while (p[len] && p[len] != ' ') len++;
    if (len == 1 && *p == '*')
      for (int k = 0; k < nvar; k++) put(nullptr, 0);
    else
      put(p, len);
    p += len;
  }
}

int label_count(const char *labels, int nvar) {
  int n = 0;
  each_label(labels, nvar, [&n](const char *, int) { n++; });
  return n;
}

// Writes the names in labels into v from *i on, NA for a covariate's name.
void put_labels(SEXP v, R_xlen_t *i, const char *labels, int nvar) {
  each_label(labels, nvar, [&](const char *p, int len) {
    SET_STRING_ELT(v, (*i)++, p ? Rf_mkCharLen(p, len) : NA_STRING);
  });
}

// The inputs of the corner model: those of a chain and the corner weights
// w (one row per observation, a column per corner).
struct CornerInput {
  ChainInput in;
  int ncorner;
};

// The offsets of each observation's responses (made once every argument is
// checked: an R error must not jump over an owner of memory).
std::vector<int> corner_starts(const ChainInput &in) {
  std::vector<int> starts(in.nobs + 1, 0);
  for (int n = 0; n < in.nobs; n++) starts[n + 1] = starts[n] + in.nrep[n];
  return starts;
}

CornerInput corner_input(SEXP x, SEXP y, SEXP nrep, SEXP pnodes, SEXP anodes, SEXP ngrid,
                         SEXP hpar, SEXP w) {
  CornerInput c{chain_input(x, y, nrep, pnodes, anodes, ngrid, hpar), 0};
  int wrows = 0;
  matrix_dims(w, "w", &wrows, &c.ncorner);
  if (wrows != c.in.nobs || c.ncorner < 2)
    Rf_error("'w' must have one row per row of 'x' and >= 2 columns");
  return c;
}

}  // namespace

extern "C" {

// One whole chain: burn-in with adaptation, then the kept sweeps, thinned.
// start = list(theta, b2, omega, proj); control = list(nsweep, burn, thin,
// adapt, do_rho, do_base, verbose, tune (scales named by move), report_seconds,
// base, and optionally plan (counts named by step, and the switches), block_cov,
// block_log_scale, nuts_step and nuts_metric, direction_fit (proposals
// learnt in a run before) and reference (the direction whose half-space the
// chain keeps with plan$flip; by default the starting one).
SEXP mirvo_chain(SEXP x, SEXP y, SEXP nrep, SEXP pnodes, SEXP anodes, SEXP ngrid, SEXP hpar,
                 SEXP start, SEXP control, SEXP progress) {
  const ChainInput in = chain_input(x, y, nrep, pnodes, anodes, ngrid, hpar);
  RunSettings rs;
  rs.nsweep = int_arg(list_elt(control, "nsweep", "control"), "nsweep", 0);
  rs.burn = int_arg(list_elt(control, "burn", "control"), "burn", 0);
  rs.thin = int_arg(list_elt(control, "thin", "control"), "thin", 1);
  rs.adapt = flag_arg(list_elt(control, "adapt", "control"), "adapt");
  rs.verbose = flag_arg(list_elt(control, "verbose", "control"), "verbose");
  const bool do_rho = flag_arg(list_elt(control, "do_rho", "control"), "do_rho");
  const bool do_base = flag_arg(list_elt(control, "do_base", "control"), "do_base");
  SEXP plan = optional_elt(control, "plan");
  if (plan != R_NilValue) rs.plan = plan_arg(plan);
  if (plan == R_NilValue && !do_base) rs.plan.count[kBaseStep] = 0;
  if (do_rho && rs.plan.count[kRhoStep] == 0) rs.plan.count[kRhoStep] = 1;
  SEXP block_cov = optional_elt(control, "block_cov");
  if (block_cov != R_NilValue) {
    const double *bc = real_arg(block_cov, -1, "block_cov");
    rs.block_cov.assign(bc, bc + XLENGTH(block_cov));
    rs.block_log_scale =
        real_arg(list_elt(control, "block_log_scale", "control"), 1, "block_log_scale")[0];
  }
  SEXP nuts_step = optional_elt(control, "nuts_step");
  if (nuts_step != R_NilValue) {
    rs.nuts_step = real_arg(nuts_step, 1, "nuts_step")[0];
    SEXP metric = list_elt(control, "nuts_metric", "control");
    const double *nm = real_arg(metric, -1, "nuts_metric");
    rs.nuts_metric.assign(nm, nm + XLENGTH(metric));
  }
  SEXP direction_fit = optional_elt(control, "direction_fit");
  if (direction_fit != R_NilValue) {
    const double *df = real_arg(direction_fit, -1, "direction_fit");
    rs.direction_fit.assign(df, df + XLENGTH(direction_fit));
  }
  Tuning t = tune_arg(list_elt(control, "tune", "control"));
  const double report_seconds =
      real_arg(list_elt(control, "report_seconds", "control"), 1, "report_seconds")[0];
  if (rs.burn > rs.nsweep) Rf_error("'burn' must not exceed 'nsweep'");
  const Base base = base_arg(list_elt(control, "base", "control"));
  SEXP ext = optional_elt(control, "extended");
  const bool extended = ext != R_NilValue && flag_arg(ext, "extended");
  const int nvar = in.nvar, nnode = in.nnode;
  const double *theta0 = real_arg(list_elt(start, "theta", "start"), nvar + 3, "theta");
  const double *b20 = real_arg(list_elt(start, "b2", "start"), 2, "b2");
  const double *omega0 = real_arg(list_elt(start, "omega", "start"), nnode, "omega");
  const double *proj0 = real_arg(list_elt(start, "proj", "start"), nvar, "proj");
  SEXP ref_arg = optional_elt(control, "reference");
  const double *reference = ref_arg == R_NilValue ? nullptr : real_arg(ref_arg, nvar, "reference");
  const long long K = kept_draws(rs);

  int np = 0;
  // the stored draws of the parameter layout, and where they go
  const Sizes sizes = sizes_of(nnode, nvar, base);
  SEXP draws[kOutputCount];
  Storage st;
  for (int o = 0; o < kOutputCount; o++) {
    draws[o] = PROTECT(kOutputs[o].derived == Dim::one
                           ? Rf_allocVector(REALSXP, K)
                           : real_matrix(output_rows(static_cast<Output>(o), sizes), K));
    np++;
    st.out[o] = REAL(draws[o]);
  }
  SEXP rates = PROTECT(Rf_allocVector(REALSXP, kMoveCount)); np++;
  SEXP tune_out = PROTECT(Rf_allocVector(REALSXP, tuned_moves())); np++;
  SEXP b2 = PROTECT(Rf_allocVector(REALSXP, 2)); np++;
  SEXP omega = PROTECT(Rf_allocVector(REALSXP, nnode)); np++;
  SEXP proj = PROTECT(Rf_allocVector(REALSXP, nvar)); np++;
  SEXP theta = PROTECT(Rf_allocVector(REALSXP, nvar + 3)); np++;
  SEXP lam_out = PROTECT(Rf_allocVector(REALSXP, 2)); np++;
  std::memcpy(REAL(b2), b20, 2 * sizeof(double));
  std::memcpy(REAL(omega), omega0, nnode * sizeof(double));
  std::memcpy(REAL(proj), proj0, nvar * sizeof(double));
  std::memcpy(REAL(theta), theta0, (nvar + 3) * sizeof(double));

  char msg[640];
  BlockState block_state;
  GetRNGstate();
  const Outcome outcome = guarded(
      [&] {
        const ThreadCountScope held_threads;  // the cores, asked for once for the run
        const ChainSetup setup(in, rs.nsweep, base, extended);
        check_chain_input(setup, in.y, REAL(b2), REAL(theta), in.x);
        const Model &m = setup.model;
        if (rs.verbose)
          Rprintf("Parameters: nuL = %g, muL = %g, nuBp = %g, muBp = %g, nuBa = %g, muBa = %g\n",
                  m.nuL, m.muL, m.nuBp, m.muBp, m.nuBa, m.muBa);
        const Mat3 grid_pair(2, nnode, 2 * m.ngrid, "the grid basis pair");
        const Mat3 node_pair(2, nnode, nnode, "the node correlation pair");
        double *th = REAL(theta);
        const ChainParams params{REAL(b2), REAL(omega), REAL(proj), th + 1,
                                 th[0],    th[nvar + 1], th[nvar + 2]};
        Chain chain(m, setup.data, in.pnodes, in.anodes, node_pair.get(), grid_pair.get(),
                    params);
        chain.start(true);
        // the half-space of the reference direction, or of the starting one
        if (rs.plan.option[kFlipSwitch] && nvar > 1)
          chain.set_half_space(reference ? reference : proj0);
        if (rs.verbose)
          Rprintf("Initialized at: loglik = %g\tlogpost = %g\n", chain.loglik(), chain.logpost());
        Heartbeat heartbeat(progress_report(progress), report_seconds);
        run_chain(chain, m, rs, t, st, REAL(rates), heartbeat, &block_state);
        const SweepState last = chain.state();
        REAL(lam_out)[0] = last.param[kTailParam][0];
        REAL(lam_out)[1] = last.param[kTailParam][1];
        // The last state, in the layout of theta (as given when no sweep ran).
        if (rs.nsweep == 0) return;
        th[0] = chain.mu0();
        common_scale(chain.sigma0(), chain.sigma1(), &th[nvar + 1], &th[nvar + 2]);
      },
      msg, sizeof msg);
  PutRNGstate();
  if (outcome != Outcome::done) raise(outcome, msg, np);

  SEXP move_names = PROTECT(Rf_allocVector(STRSXP, kMoveCount)); np++;
  SEXP tune_names = PROTECT(Rf_allocVector(STRSXP, XLENGTH(tune_out))); np++;
  for (int k = 0, j = 0; k < kMoveCount; k++) {
    SET_STRING_ELT(move_names, k, Rf_mkChar(kMoves[k].name));
    if (!kMoves[k].tuned) continue;
    SET_STRING_ELT(tune_names, j, Rf_mkChar(kMoves[k].name));
    REAL(tune_out)[j++] = t.scale[k];
  }
  Rf_setAttrib(rates, R_NamesSymbol, move_names);
  Rf_setAttrib(tune_out, R_NamesSymbol, tune_names);
  const char *state_names[] = {"b2", "omega", "proj", "theta", "lam"};
  const SEXP state_values[] = {b2, omega, proj, theta, lam_out};
  SEXP state = PROTECT(named_list(state_names, state_values, 5)); np++;
  const int bd = static_cast<int>(std::sqrt(static_cast<double>(block_state.cov.size())));
  SEXP bcov = PROTECT(Rf_allocMatrix(REALSXP, bd, bd)); np++;
  if (bd > 0) std::memcpy(REAL(bcov), block_state.cov.data(), sizeof(double) * bd * bd);
  SEXP bscale = PROTECT(Rf_ScalarReal(block_state.log_scale)); np++;
  SEXP bpivot = PROTECT(Rf_ScalarInteger(block_state.pivot)); np++;
  SEXP nstep = PROTECT(Rf_ScalarReal(block_state.nuts_step)); np++;
  const int nd = static_cast<int>(std::sqrt(static_cast<double>(block_state.nuts_metric.size())));
  SEXP nmetric = PROTECT(Rf_allocMatrix(REALSXP, nd, nd)); np++;
  if (nd > 0) std::memcpy(REAL(nmetric), block_state.nuts_metric.data(), sizeof(double) * nd * nd);
  SEXP ncounts = PROTECT(Rf_allocVector(REALSXP, 4)); np++;
  std::memcpy(REAL(ncounts), block_state.nuts_counts, sizeof block_state.nuts_counts);
  SEXP ncount_names = PROTECT(Rf_allocVector(STRSXP, 4)); np++;
  const char *count_names[] = {"transitions", "leapfrogs", "divergences", "max_depth"};
  for (int k = 0; k < 4; k++) SET_STRING_ELT(ncount_names, k, Rf_mkChar(count_names[k]));
  Rf_setAttrib(ncounts, R_NamesSymbol, ncount_names);
  SEXP nburn = PROTECT(Rf_allocVector(REALSXP, 4)); np++;
  std::memcpy(REAL(nburn), block_state.nuts_burn_counts, sizeof block_state.nuts_burn_counts);
  Rf_setAttrib(nburn, R_NamesSymbol, ncount_names);
  SEXP dfit = PROTECT(Rf_allocVector(REALSXP, static_cast<R_xlen_t>(block_state.direction_fit.size()))); np++;
  if (!block_state.direction_fit.empty())
    std::memcpy(REAL(dfit), block_state.direction_fit.data(),
                sizeof(double) * block_state.direction_fit.size());
  const char *block_names[] = {"cov", "log_scale", "pivot", "nuts_step", "nuts_metric",
                               "nuts_counts", "nuts_burn_counts", "direction_fit"};
  const SEXP block_values[] = {bcov, bscale, bpivot, nstep, nmetric, ncounts, nburn, dfit};
  SEXP block = PROTECT(named_list(block_names, block_values, 8)); np++;
  const char *names[kOutputCount + 4];
  SEXP values[kOutputCount + 4];
  for (int o = 0; o < kOutputCount; o++) {
    names[o] = kOutputs[o].name;
    values[o] = draws[o];
  }
  const char *more_names[] = {"acpt", "tune", "state", "block"};
  const SEXP more[] = {rates, tune_out, state, block};
  for (int k = 0; k < 4; k++) {
    names[kOutputCount + k] = more_names[k];
    values[kOutputCount + k] = more[k];
  }
  SEXP out = named_list(names, values, kOutputCount + 4);
  UNPROTECT(np);
  return out;
}

// One chain of the model of several corner curves (corners.h): x the
// covariates (nobs x nvar), w their corner weights (nobs x ncorner); start =
// list(b2, omega, mu0, beta, logsig, lam); control = list(nsweep, burn,
// thin, nblock, adapt, base, acorner, report_seconds, and optionally zlow
// and zrange (the median plane in the block, corners.h) with proj (the
// directions of the weights' coordinates, nvar x (ncorner - 1)), block_cov,
// block_log_scale and b2_scale (proposals learnt elsewhere)).  Returns the
// kept draws (b2, omega, theta = (mu0, beta, sigma_k), lam, loglik,
// logpost, q: ncorner ngrid x ndraw), the acceptance rates of the block and
// bandwidth moves, the scores of the starting state, the learnt proposals
// and the state the chain ends in.
SEXP mirvo_corner_chain(SEXP x, SEXP y, SEXP nrep, SEXP pnodes, SEXP anodes, SEXP ngrid,
                        SEXP hpar, SEXP w, SEXP start, SEXP control, SEXP progress) {
  const CornerInput ci = corner_input(x, y, nrep, pnodes, anodes, ngrid, hpar, w);
  const ChainInput &in = ci.in;
  const int ncorner = ci.ncorner;
  CornerRun rs;
  rs.nsweep = int_arg(list_elt(control, "nsweep", "control"), "nsweep", 0);
  rs.burn = int_arg(list_elt(control, "burn", "control"), "burn", 0);
  rs.thin = int_arg(list_elt(control, "thin", "control"), "thin", 1);
  rs.nblock = int_arg(list_elt(control, "nblock", "control"), "nblock", 1);
  rs.adapt = flag_arg(list_elt(control, "adapt", "control"), "adapt");
  if (rs.burn > rs.nsweep) Rf_error("'burn' must not exceed 'nsweep'");
  const Base base = base_arg(list_elt(control, "base", "control"));
  const double *acorner = real_arg(list_elt(control, "acorner", "control"), ncorner, "acorner");
  const double report_seconds =
      real_arg(list_elt(control, "report_seconds", "control"), 1, "report_seconds")[0];
  // a block proposal and bandwidth scales learnt elsewhere, or the defaults
  const double *block_cov = nullptr;
  R_xlen_t block_cov_len = 0;
  double block_log_scale = 0;
  SEXP bc = optional_elt(control, "block_cov");
  if (bc != R_NilValue) {
    block_cov = real_arg(bc, -1, "block_cov");
    block_cov_len = XLENGTH(bc);
    block_log_scale =
        real_arg(list_elt(control, "block_log_scale", "control"), 1, "block_log_scale")[0];
  }
  // the median plane in the block: the ranges of the weights' coordinates,
  // and the directions that give those coordinates (or the covariates)
  SEXP zl = optional_elt(control, "zlow");
  SEXP pj = optional_elt(control, "proj");
  if (pj == R_NilValue && zl != R_NilValue && ncorner - 1 != in.nvar)
    Rf_error("'proj' is needed with %d corners and %d covariates", ncorner, in.nvar);
  const double *proj =
      pj == R_NilValue ? nullptr
                       : real_arg(pj, static_cast<R_xlen_t>(in.nvar) * (ncorner - 1), "proj");
  const double *zlow = zl == R_NilValue ? nullptr : real_arg(zl, ncorner - 1, "zlow");
  const double *zrange =
      zl == R_NilValue ? nullptr : real_arg(list_elt(control, "zrange", "control"), ncorner - 1, "zrange");
  SEXP b2s = optional_elt(control, "b2_scale");
  const double *b2_scale = b2s == R_NilValue ? nullptr : real_arg(b2s, 2, "b2_scale");
  const int nvar = in.nvar, nnode = in.nnode, ng = in.ngrid;
  const double *b20 = real_arg(list_elt(start, "b2", "start"), 2, "b2");
  for (int j = 0; j < 2; j++)
    if (!(b20[j] > 0) || !std::isfinite(b20[j])) Rf_error("both 'b2' must be finite and > 0");
  const double *om = real_arg(list_elt(start, "omega", "start"), nnode, "omega");
  const double mu0 = real_arg(list_elt(start, "mu0", "start"), 1, "mu0")[0];
  const double *be = real_arg(list_elt(start, "beta", "start"), nvar, "beta");
  const double *ls = real_arg(list_elt(start, "logsig", "start"), ncorner, "logsig");
  const double *la = real_arg(list_elt(start, "lam", "start"), 2, "lam");
  const long long K = (rs.nsweep - rs.burn) / rs.thin;
  if (K > std::numeric_limits<int>::max() ||
      static_cast<double>(ncorner) * ng * static_cast<double>(K) > 4.5e15)
    Rf_error("too many draws to store (%lld)", K);
  int np = 0;
  SEXP st_b2 = PROTECT(real_matrix(2, K)); np++;
  SEXP st_omega = PROTECT(real_matrix(nnode, K)); np++;
  SEXP st_theta = PROTECT(real_matrix(1 + nvar + ncorner, K)); np++;
  SEXP st_lam = PROTECT(real_matrix(2, K)); np++;
  SEXP st_loglik = PROTECT(Rf_allocVector(REALSXP, K)); np++;
  SEXP st_logpost = PROTECT(Rf_allocVector(REALSXP, K)); np++;
  SEXP st_q = PROTECT(real_matrix(ncorner * ng, K)); np++;
  SEXP rates = PROTECT(Rf_allocVector(REALSXP, 3)); np++;
  SEXP score = PROTECT(Rf_allocVector(REALSXP, 2)); np++;
  SEXP scales = PROTECT(Rf_allocVector(REALSXP, 2)); np++;
  SEXP bscale = PROTECT(Rf_allocVector(REALSXP, 1)); np++;
  // the state the chain ends in, which an extension continues from
  SEXP end_b2 = PROTECT(Rf_allocVector(REALSXP, 2)); np++;
  SEXP end_omega = PROTECT(Rf_allocVector(REALSXP, nnode)); np++;
  SEXP end_mu0 = PROTECT(Rf_allocVector(REALSXP, 1)); np++;
  SEXP end_beta = PROTECT(Rf_allocVector(REALSXP, nvar)); np++;
  SEXP end_logsig = PROTECT(Rf_allocVector(REALSXP, ncorner)); np++;
  SEXP end_lam = PROTECT(Rf_allocVector(REALSXP, 2)); np++;
  // no R error from here on until every owner below is gone
  std::vector<double> cov_out;
  int bdim = 0;
  char msg[640];
  GetRNGstate();
  const Outcome outcome = guarded(
      [&] {
        const std::vector<int> starts = corner_starts(in);
        const CornerData data{in.nobs, nvar,          ncorner, REAL(x),   REAL(w),  in.y,
                              starts.data(), acorner, in.cens, in.upper, in.weight,
                              zlow,    zrange,  proj};
        CornerState st0;
        st0.b2[0] = b20[0];
        st0.b2[1] = b20[1];
        st0.omega.assign(om, om + nnode);
        st0.mu0 = mu0;
        st0.slope.assign(be, be + nvar);
        st0.logsig.assign(ls, ls + ncorner);
        st0.lam[0] = la[0];
        st0.lam[1] = la[1];
        const ChainSetup setup(in, rs.nsweep, base, true);
        CornerChain chain(setup.model, data, in.pnodes, in.anodes, st0);
        chain.start();
        if (block_cov &&
            !chain.block().set(std::vector<double>(block_cov, block_cov + block_cov_len),
                               block_log_scale))
          fail("the block proposal's covariance is not positive definite (or not %d x %d)",
               chain.block_dim(), chain.block_dim());
        if (b2_scale) chain.set_b2_scales(b2_scale);
        REAL(score)[0] = chain.fit().loglik;
        REAL(score)[1] = chain.fit().logpost;
        const CornerStorage stor{REAL(st_b2),     REAL(st_omega),   REAL(st_theta), REAL(st_lam),
                                 REAL(st_loglik), REAL(st_logpost), REAL(st_q)};
        Heartbeat heartbeat(progress_report(progress), report_seconds);
        run_corner_chain(chain, setup.model, rs, stor, REAL(rates), heartbeat);
        REAL(scales)[0] = chain.b2_scale(0);
        REAL(scales)[1] = chain.b2_scale(1);
        cov_out = chain.block().covariance();
        bdim = chain.block_dim();
        REAL(bscale)[0] = chain.block().log_scale();
        const CornerState &e = chain.state();
        std::copy(e.b2, e.b2 + 2, REAL(end_b2));
        std::copy(e.omega.begin(), e.omega.end(), REAL(end_omega));
        REAL(end_mu0)[0] = e.mu0;
        std::copy(e.slope.begin(), e.slope.end(), REAL(end_beta));
        std::copy(e.logsig.begin(), e.logsig.end(), REAL(end_logsig));
        std::copy(e.lam, e.lam + 2, REAL(end_lam));
      },
      msg, sizeof msg);
  PutRNGstate();
  if (outcome != Outcome::done) raise(outcome, msg, np);
  SEXP bcov_out = PROTECT(Rf_allocMatrix(REALSXP, bdim, bdim)); np++;
  if (bdim > 0) std::memcpy(REAL(bcov_out), cov_out.data(), sizeof(double) * bdim * bdim);
  const char *state_names[] = {"b2", "omega", "mu0", "beta", "logsig", "lam"};
  const SEXP state_values[] = {end_b2, end_omega, end_mu0, end_beta, end_logsig, end_lam};
  SEXP state = PROTECT(named_list(state_names, state_values, 6)); np++;
  const char *names[] = {"b2",       "omega",     "theta",           "lam",  "loglik",
                         "logpost",  "q",         "acpt",            "start_score",
                         "b2_scale", "block_cov", "block_log_scale", "state"};
  const SEXP values[] = {st_b2,  st_omega, st_theta, st_lam,   st_loglik, st_logpost, st_q,
                         rates,  score,    scales,   bcov_out, bscale,    state};
  SEXP out = named_list(names, values, 13);
  UNPROTECT(np);
  return out;
}

// The log-likelihood term of every response (rows, in response order) in
// every draw (columns) of the corner model: draws = list(b2, omega, theta,
// lam) as mirvo_corner_chain stores them.
SEXP mirvo_corner_pointwise(SEXP x, SEXP y, SEXP nrep, SEXP pnodes, SEXP anodes, SEXP ngrid,
                            SEXP hpar, SEXP w, SEXP acorner_arg, SEXP base_list, SEXP draws) {
  const CornerInput ci = corner_input(x, y, nrep, pnodes, anodes, ngrid, hpar, w);
  const ChainInput &in = ci.in;
  const int ncorner = ci.ncorner;
  const double *acorner = real_arg(acorner_arg, ncorner, "acorner");
  const Base base = base_arg(base_list);
  const int nvar = in.nvar, nnode = in.nnode;
  int r = 0, nd = 0;
  matrix_dims(list_elt(draws, "theta", "draws"), "draws$theta", &r, &nd);
  if (r != 1 + nvar + ncorner) Rf_error("'draws$theta' must have %d rows", 1 + nvar + ncorner);
  const double *th = REAL(list_elt(draws, "theta", "draws"));
  const double *b2 = real_arg(list_elt(draws, "b2", "draws"), 2 * static_cast<R_xlen_t>(nd), "draws$b2");
  const double *om = real_arg(list_elt(draws, "omega", "draws"),
                              static_cast<R_xlen_t>(nnode) * nd, "draws$omega");
  SEXP lam_arg = optional_elt(draws, "lam");
  const double *lam = lam_arg == R_NilValue ? nullptr
                      : real_arg(lam_arg, 2 * static_cast<R_xlen_t>(nd), "draws$lam");
  SEXP out = PROTECT(real_matrix(static_cast<int>(in.total), nd));
  char msg[640];
  const Outcome outcome = guarded(
      [&] {
        const std::vector<int> starts = corner_starts(in);
        const CornerData data{in.nobs, nvar,          ncorner, REAL(x),   REAL(w),  in.y,
                              starts.data(), acorner, in.cens, in.upper, in.weight};
        const ChainSetup setup(in, 0, base, true);
        CornerState s;
        s.omega.resize(nnode);
        s.slope.resize(nvar);
        s.logsig.resize(ncorner);
        s.b2[0] = s.b2[1] = 1;
        CornerChain chain(setup.model, data, in.pnodes, in.anodes, s);
        for (int k = 0; k < nd; k++) {
          const double *t = th + static_cast<long long>(k) * r;
          s.b2[0] = b2[2 * k];
          s.b2[1] = b2[2 * k + 1];
          for (int j = 0; j < nnode; j++) s.omega[j] = om[static_cast<long long>(k) * nnode + j];
          s.mu0 = t[0];
          for (int j = 0; j < nvar; j++) s.slope[j] = t[1 + j];
          for (int j = 0; j < ncorner; j++) s.logsig[j] = std::log(t[1 + nvar + j]);
          s.lam[0] = lam ? lam[2 * k] : 0;
          s.lam[1] = lam ? lam[2 * k + 1] : 0;
          chain.score(s, REAL(out) + static_cast<long long>(k) * in.total);
        }
      },
      msg, sizeof msg);
  if (outcome != Outcome::done) raise(outcome, msg, 1);
  UNPROTECT(1);
  return out;
}

// The scores of one state with every derived quantity computed afresh:
// c(loglik, logpost, logdetR, centre, width, xi[nnode]).
SEXP mirvo_evaluate(SEXP x, SEXP y, SEXP nrep, SEXP pnodes, SEXP anodes, SEXP ngrid,
                    SEXP hpar, SEXP theta, SEXP b2, SEXP omega, SEXP proj, SEXP base_list) {
  const ChainInput in = chain_input(x, y, nrep, pnodes, anodes, ngrid, hpar);
  const Base base = base_arg(base_list);
  const int nvar = in.nvar, nnode = in.nnode;
  const double *th = real_arg(theta, nvar + 3, "theta");
  real_arg(b2, 2, "b2");
  real_arg(omega, nnode, "omega");
  real_arg(proj, nvar, "proj");
  SEXP out = PROTECT(Rf_allocVector(REALSXP, 5 + static_cast<R_xlen_t>(nnode)));
  // Working copies: scoring never changes the caller's vectors.
  SEXP work = PROTECT(Rf_allocVector(REALSXP, 2 + nnode + 2 * static_cast<R_xlen_t>(nvar)));
  double *w = REAL(work);
  std::memcpy(w, REAL(b2), 2 * sizeof(double));
  std::memcpy(w + 2, REAL(omega), nnode * sizeof(double));
  std::memcpy(w + 2 + nnode, REAL(proj), nvar * sizeof(double));
  std::memcpy(w + 2 + nnode + nvar, th + 1, nvar * sizeof(double));
  char msg[640];
  const Outcome outcome = guarded(
      [&] {
        const ChainSetup setup(in, 0, base, false);
        check_chain_input(setup, in.y, w, th, in.x);
        const Model &m = setup.model;
        const Mat3 grid_pair(2, nnode, 2 * m.ngrid, "the grid basis pair");
        const Mat3 node_pair(2, nnode, nnode, "the node correlation pair");
        const ChainParams params{w, w + 2, w + 2 + nnode, w + 2 + nnode + nvar,
                                 th[0], th[nvar + 1], th[nvar + 2]};
        Chain chain(m, setup.data, in.pnodes, in.anodes, node_pair.get(), grid_pair.get(),
                    params);
        const int status = chain.score_start();
        const SweepState s = chain.state();
        double *o = REAL(out);
        o[0] = s.loglik;
        o[1] = s.logpost;
        o[2] = status == 0 ? s.logdetR : std::numeric_limits<double>::quiet_NaN();
        o[3] = s.centre;
        o[4] = s.width;
        for (int k = 0; k < nnode; k++) o[5 + k] = status == 0 ? s.xi[k] : NA_REAL;
      },
      msg, sizeof msg);
  if (outcome != Outcome::done) raise(outcome, msg, 2);
  UNPROTECT(2);
  return out;
}

// The log density of every response under every stored draw (the terms of
// the log-likelihood, on the scale of y): an N x ndraw matrix.  draws =
// list(b2 (2 x K), xi (nnode x K), proj (nvar x K), theta ((nvar + 3) x K)).
SEXP mirvo_pointwise(SEXP x, SEXP y, SEXP nrep, SEXP pnodes, SEXP anodes, SEXP ngrid,
                     SEXP hpar, SEXP base_list, SEXP draws) {
  const ChainInput in = chain_input(x, y, nrep, pnodes, anodes, ngrid, hpar);
  const Base base = base_arg(base_list);
  const int nvar = in.nvar, nnode = in.nnode;
  const double *b2 = real_arg(list_elt(draws, "b2", "draws"), -1, "draws$b2");
  const long long K = XLENGTH(list_elt(draws, "b2", "draws")) / 2;
  const double *xi = real_arg(list_elt(draws, "xi", "draws"), K * nnode, "draws$xi");
  const double *proj = real_arg(list_elt(draws, "proj", "draws"), K * nvar, "draws$proj");
  const double *theta =
      real_arg(list_elt(draws, "theta", "draws"), K * (nvar + 3), "draws$theta");
  SEXP lam_draws = optional_elt(draws, "lam");
  const double *lam = lam_draws == R_NilValue ? nullptr : real_arg(lam_draws, 2 * K, "draws$lam");
  SEXP out = PROTECT(real_matrix(static_cast<int>(in.total), K));
  // the chain's working copies of the parameters it reads from each draw
  SEXP work = PROTECT(Rf_allocVector(REALSXP, 2 + nnode + 2 * static_cast<R_xlen_t>(nvar)));
  double *w = REAL(work);
  std::fill(w, w + XLENGTH(work), 0.0);
  double *terms = REAL(out);
  char msg[640];
  const Outcome outcome = guarded(
      [&] {
        const ChainSetup setup(in, 0, base, false);
        const Model &m = setup.model;
        const Sizes sizes = model_sizes(m);
        const Mat3 grid_pair(2, nnode, 2 * m.ngrid, "the grid basis pair");
        const Mat3 node_pair(2, nnode, nnode, "the node correlation pair");
        const ChainParams params{w, w + 2, w + 2 + nnode, w + 2 + nnode + nvar, 0, 1, 0.5};
        Chain chain(m, setup.data, in.pnodes, in.anodes, node_pair.get(), grid_pair.get(),
                    params);
        Heartbeat heartbeat;
        for (long long d = 0; d < K; d++) {
          const double *cols[kOutputCount] = {};
          cols[kB2Out] = b2 + 2 * d;
          cols[kProjOut] = proj + d * nvar;
          cols[kThetaOut] = theta + d * output_rows(kThetaOut, sizes);
          if (lam && has_tail_weights(base)) cols[kLamOut] = lam + d * output_rows(kLamOut, sizes);
          chain.set_stored(cols);
          chain.stored_terms(xi + d * nnode, terms + d * in.total);
          heartbeat.beat(d + 1);
        }
      },
      msg, sizeof msg);
  if (outcome != Outcome::done) raise(outcome, msg, 2);
  UNPROTECT(2);
  return out;
}

// The curves q0 and q1 of every stored draw: 2 ngrid values per draw, q0
// then q1, exactly as the curve entry writes them.
SEXP mirvo_curves(SEXP pnodes, SEXP anodes, SEXP ngrid, SEXP b2, SEXP xi) {
  const double *pn = real_arg(pnodes, -1, "pnodes");
  const int nnode = static_cast<int>(XLENGTH(pnodes));
  const double *an = real_arg(anodes, nnode, "anodes");
  const int G = int_arg(ngrid, "ngrid", 2);
  if (G > (std::numeric_limits<int>::max() - 1) / 2) Rf_error("'ngrid' is too large (got %d)", G);
  const double *bw = real_arg(b2, -1, "b2");
  if (XLENGTH(b2) % 2 != 0) Rf_error("'b2' must hold two values per draw");
  const long long ndraw = XLENGTH(b2) / 2;
  const double *x = real_arg(xi, ndraw * nnode, "xi");
  const double total = 2.0 * G * static_cast<double>(ndraw);
  if (total > 4.5e15) Rf_error("too many curve values (%g)", total);
  SEXP out = PROTECT(Rf_allocVector(REALSXP, static_cast<R_xlen_t>(total)));
  double *st_q = REAL(out);
  char msg[640];
  const Outcome outcome = guarded(
      [&] {
        Model m;
        m.nnode = nnode;
        m.ngrid = G;
        m.incr = 1.0 / (G - 1.0);
        const std::vector<double> grid = probability_grid(G, m.incr);
        m.pgrid = grid.data();
        const CurveScratch scratch(G);
        const Mat basis(nnode, 2 * G, "the grid basis");
        const Mat c(2, G, "the curves");
        for (long long d = 0; d < ndraw; d++) {
          fill_grid_basis(m, basis.get(), pn, an, bw + 2 * d);
          build_curves(m, scratch.work(), basis.get(), x + d * nnode, c.get());
          double *q0 = st_q + 2 * d * G;
          copy_normalised(m, c.get(), q0, q0 + G);
        }
      },
      msg, sizeof msg);
  if (outcome != Outcome::done) raise(outcome, msg, 1);
  UNPROTECT(1);
  return out;
}

// The base table: list(name, about, offered, needs_df, tail_weights,
// scores_tails), one entry
// per base in the order of its codes.
SEXP mirvo_base_table() {
  RTable t(kBaseCount);
  auto row = [](int k) -> const BaseInfo & { return base_info(static_cast<BaseKind>(k)); };
  t.strings("name", [&](int k) { return row(k).name; });
  t.strings("about", [&](int k) { return row(k).about; });
  t.logicals("offered", [&](int k) { return row(k).offered; });
  t.logicals("needs_df", [&](int k) { return row(k).needs_df; });
  t.integers("tail_weights", [&](int k) { return row(k).tail_weights; });
  t.logicals("scores_tails", [&](int k) { return row(k).scores_tails; });
  return t.list();
}

// A function of a base at every element of x: what is "quantile" (B(u)),
// "lower_tail" (B(v) from log v), "log_elasticity", "log_cdf" or
// "log_density".  lam (NULL, or 2 values per group of consecutive elements
// of x, all groups of one size) holds the tail weights of the lambda base.
SEXP mirvo_base_eval(SEXP base_list, SEXP what, SEXP x, SEXP lam) {
  Base b = base_arg(base_list);
  if (TYPEOF(what) != STRSXP || XLENGTH(what) != 1) Rf_error("'what' must be a single string");
  const char *w = CHAR(STRING_ELT(what, 0));
  using Fn = double (*)(const Base &, double);
  Fn f = std::strcmp(w, "quantile") == 0         ? base_quantile
         : std::strcmp(w, "lower_tail") == 0     ? lower_quantile
         : std::strcmp(w, "log_elasticity") == 0 ? log_elasticity
         : std::strcmp(w, "log_cdf") == 0        ? log_cdf
         : std::strcmp(w, "log_density") == 0    ? log_density
                                                 : nullptr;
  if (!f) Rf_error("'what' is not a function of a base: %s", w);
  const double *v = real_arg(x, -1, "x");
  const R_xlen_t n = XLENGTH(x);
  const double *l = nullptr;
  R_xlen_t per = n;
  if (lam != R_NilValue) {
    l = real_arg(lam, -1, "lam");
    const R_xlen_t groups = XLENGTH(lam) / 2;
    if (XLENGTH(lam) % 2 != 0 || groups == 0 || n % groups != 0)
      Rf_error("'lam' must hold two values for each of groups of 'x' of one size");
    per = n / groups;
  }
  SEXP out = PROTECT(Rf_allocVector(REALSXP, n));
  double *o = REAL(out);
  for (R_xlen_t i = 0; i < n; i++) {
    if (l && i % per == 0) {
      b.lam[0] = l[2 * (i / per)];
      b.lam[1] = l[2 * (i / per) + 1];
    }
    o[i] = f(b, v[i]);
  }
  UNPROTECT(1);
  return out;
}

// The residual quantile Q(u | x) - mu0 - x'beta of the smooth likelihood:
// curves q0, q1 (ngrid x K), curve weights w0, w1 and levels u (n x K), and
// the tail weights lam (2 x K, or NULL) of a lambda base; an n x K matrix.
SEXP mirvo_smooth_quantile(SEXP base_list, SEXP q0, SEXP q1, SEXP w0, SEXP w1, SEXP u,
                           SEXP lam) {
  Base b = base_arg(base_list);
  if (!scores_tails(b)) Rf_error("'base' must score its tails");
  int G, K, n, K1;
  matrix_dims(q0, "q0", &G, &K);
  if (G < 2) Rf_error("'q0' must have at least 2 rows");
  real_arg(q1, static_cast<long long>(G) * K, "q1");
  matrix_dims(u, "u", &n, &K1);
  if (K1 != K) Rf_error("'u' must have one column per column of 'q0'");
  const long long nK = static_cast<long long>(n) * K;
  const double *a0 = real_arg(w0, nK, "w0"), *a1 = real_arg(w1, nK, "w1");
  const double *uv = REAL(u);
  const double *l = lam == R_NilValue ? nullptr : real_arg(lam, 2LL * K, "lam");
  SEXP out = PROTECT(real_matrix(n, K));
  double *o = REAL(out);
  char msg[640];
  const Outcome outcome = guarded(
      [&] {
        Model m;
        m.ngrid = G;
        m.incr = 1.0 / (G - 1.0);
        m.lincr = std::log(m.incr);
        std::vector<double> bq(quantile_cache_size(G));
        for (int d = 0; d < K; d++) {
          double *rows[2] = {REAL(q0) + static_cast<long long>(d) * G,
                             REAL(q1) + static_cast<long long>(d) * G};
          if (l && has_tail_weights(b)) {
            b.lam[0] = l[2 * d];
            b.lam[1] = l[2 * d + 1];
          }
          cache_quantiles(m, b, rows, bq.data());
          const long long at = static_cast<long long>(d) * n;
          for (int i = 0; i < n; i++) {
            const SmoothObs obs{m, b, bq.data(), rows, a0[at + i], a1[at + i]};
            o[at + i] = smooth_quantile(obs, uv[at + i]);
          }
        }
      },
      msg, sizeof msg);
  if (outcome != Outcome::done) raise(outcome, msg, 1);
  UNPROTECT(1);
  return out;
}

// The step and move tables of the sampler: list(steps = list(name, count,
// min_nvar), moves = list(name, step, tuned, scale, lower, upper)).
SEXP mirvo_move_table() {
  RTable steps(kStepCount);
  steps.strings("name", [](int k) { return kSteps[k].name; });
  steps.integers("count", [](int k) { return kSteps[k].count; });
  steps.integers("min_nvar", [](int k) { return kSteps[k].min_nvar; });
  SEXP step_list = PROTECT(steps.list());
  RTable moves(kMoveCount);
  auto bound = [](double v, int k) { return kMoves[k].tuned ? v : NA_REAL; };
  moves.strings("name", [](int k) { return kMoves[k].name; });
  moves.strings("step", [](int k) { return kSteps[kMoves[k].step].name; });
  moves.logicals("tuned", [](int k) { return kMoves[k].tuned; });
  moves.reals("scale", [&](int k) { return bound(kMoves[k].scale, k); });
  moves.reals("lower", [&](int k) { return bound(kMoves[k].lower, k); });
  moves.reals("upper", [&](int k) { return bound(kMoves[k].upper, k); });
  SEXP move_list = PROTECT(moves.list());
  RTable switches(kSwitchCount);
  switches.strings("name", [](int k) { return kSwitches[k].name; });
  switches.integers("value", [](int k) { return kSwitches[k].value; });
  switches.integers("max", [](int k) { return kSwitches[k].max; });
  SEXP switch_list = PROTECT(switches.list());
  const char *names[] = {"steps", "moves", "switches"};
  const SEXP values[] = {step_list, move_list, switch_list};
  SEXP out = named_list(names, values, 3);
  UNPROTECT(3);
  return out;
}

// R's names of the rows of the stored draws, from the parameter layout,
// for nvar covariates: a list named by the draws, each a character vector
// (NA where a covariate's name goes) or NULL for unnamed rows.
SEXP mirvo_draw_names(SEXP nvar_arg) {
  const int nvar = int_arg(nvar_arg, "nvar", 1);
  SEXP out = PROTECT(Rf_allocVector(VECSXP, kOutputCount));
  SEXP names = PROTECT(Rf_allocVector(STRSXP, kOutputCount));
  for (int o = 0; o < kOutputCount; o++) {
    SET_STRING_ELT(names, o, Rf_mkChar(kOutputs[o].name));
    const char *label_lists[kParamCount + 1];
    int n = 0;
    if (kOutputs[o].derived != Dim::none) label_lists[n++] = kOutputs[o].labels;
    for (const ParamInfo &p : kParams)
      if (p.output == o) label_lists[n++] = p.labels;
    // rows are named when every parameter's are
    int count = 0;
    bool named = n > 0;
    for (int k = 0; k < n; k++) {
      named = named && *label_lists[k];
      count += label_count(label_lists[k], nvar);
    }
    if (!named) continue;
    SEXP v = PROTECT(Rf_allocVector(STRSXP, count));
    R_xlen_t i = 0;
    for (int k = 0; k < n; k++) put_labels(v, &i, label_lists[k], nvar);
    SET_VECTOR_ELT(out, o, v);
    UNPROTECT(1);
  }
  Rf_setAttrib(out, R_NamesSymbol, names);
  UNPROTECT(2);
  return out;
}

// Sets (n >= 1) or queries (n = 0) the likelihood's thread count; returns
// c(threads in force, cores available).
SEXP mirvo_set_threads(SEXP n) {
  const int v = int_arg(n, "n", 0);
  const int cores = available_cores();
  if (v > cores)
    Rf_error("'n' must be at most %d, the number of cores available (got %d)", cores, v);
  if (v > 1 && in_forked_child())
    Rf_error("threads are not available in a forked process: the likelihood runs on one "
             "thread here");
  if (v > 0) edit_options([v](Options &o) { o.threads = v; });
  SEXP out = PROTECT(Rf_allocVector(INTSXP, 2));
  INTEGER(out)[0] = thread_count();
  INTEGER(out)[1] = cores;
  UNPROTECT(1);
  return out;
}

}  // extern "C"
