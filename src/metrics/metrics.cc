/*
 * Keeps named counters, gauges and histograms and writes them out in the Prometheus text format.
 * Registration checks the name and creates the entry under mutex_; where the registry makes the
 * metric itself, the caller gets a pointer and updates it without that lock. Exposition walks the
 * entries under the same lock and reads the current values, so updates may go on meanwhile. Bad
 * names are refused at registration, whereas help texts and label values may hold any text and are
 * escaped on output.
 */
#include "metrics/metrics.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace validator::metrics {
namespace {

// Digits count from the second character on: "http_2" passes, "2xx" does not. Plain character
// ranges keep the result independent of the locale.
bool ValidName(std::string_view name) {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':';
    if (!letter && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

// Stricter than a metric name: no colon, no leading "__", and not "le", which the histogram bucket
// lines use for their bound.
bool ValidLabelName(std::string_view name) {
  return ValidName(name) && name.find(':') == std::string_view::npos && name != "le" && !name.starts_with("__");
}

// name{a="x",b="y"} for the label names and values of one series.
std::string SeriesName(std::string_view name, const std::vector<std::string>& labelNames,
                       const std::vector<std::string>& values) {
  std::string out(name);
  // Without labels the bare name is the series name, with no empty braces.
  if (labelNames.empty()) return out;
  out += '{';
  // Names and values are paired by position, so values needs at least as many elements as
  // labelNames. For hits with labels code and path, the values 200 and /a give
  // hits{code="200",path="/a"}.
  for (std::size_t i = 0; i < labelNames.size(); ++i) {
    if (i > 0) out += ',';
    out += labelNames[i];
    out += "=\"";
    out += EscapeLabelValue(values[i]);
    out += '"';
  }
  out += '}';
  return out;
}

// A raw newline would end the HELP line and turn the rest into a line of its own. Quotes stay as
// they are, because help text is not quoted.
std::string EscapeHelp(std::string_view help) {
  std::string out;
  for (char c : help) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

// One atomic step, so concurrent calls lose no change; a negative delta lowers the gauge. Relaxed
// order suffices for the number itself but publishes no other data.
void Gauge::Add(double delta) { value_.fetch_add(delta, std::memory_order_relaxed); }

// The extra bucket counts values above the last bound, and make_unique starts every count at zero.
// The size is read from the member, not the moved-from parameter, so the class must declare
// upperBounds_ before buckets_.
Histogram::Histogram(std::vector<double> upperBounds)
    : upperBounds_(std::move(upperBounds)),
      buckets_(std::make_unique<std::atomic<std::uint64_t>[]>(upperBounds_.size() + 1)) {}

void Histogram::Observe(double value) {
  // The first bound not below the value; past the last one is +Inf (also NaN's bucket).
  const auto bound = std::lower_bound(upperBounds_.begin(), upperBounds_.end(), value);
  // Each observation goes into one bucket only, and Read does the adding up. With bounds 1 and 5,
  // the value 1 falls in the first bucket, 3 in the second and 9 in the last.
  buckets_[static_cast<std::size_t>(bound - upperBounds_.begin())].fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(value, std::memory_order_relaxed);
}

// Turns the separate bucket counts into running totals: 2, 1, 1 become 2, 3, 4. The loads are
// separate, so an Observe running at the same time may show in the bucket counts but not yet in
// the sum, or the reverse.
Histogram::Snapshot Histogram::Read() const {
  Snapshot snapshot;
  std::uint64_t running = 0;
  // Runs one past the bounds to take in the +Inf bucket, so cumulative is never empty and its last
  // element is the total.
  for (std::size_t i = 0; i <= upperBounds_.size(); ++i) {
    running += buckets_[i].load(std::memory_order_relaxed);
    snapshot.cumulative.push_back(running);
  }
  snapshot.sum = sum_.load(std::memory_order_relaxed);
  return snapshot;
}

std::string FormatValue(double value) {
  // These spellings belong to the text format; fmt would write nan and inf.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  return fmt::format("{}", value);
}

std::string EscapeLabelValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    // The value stands between double quotes, so a bare quote would end it early and a bare
    // backslash would start an escape.
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// Only checks that the name is valid and unused; the entry is made by the caller. Both steps must
// happen under one hold of mutex_, or two threads could register the same name.
Error Registry::reserve(std::string_view name) {
  if (!ValidName(name)) return Error(fmt::format("metric name {:?} is not [a-zA-Z_:][a-zA-Z0-9_:]*", name));
  if (entries_.find(name) != entries_.end()) return Error(fmt::format("metric {} is registered twice", name));
  return {};
}

Result<Counter*> Registry::AddCounter(std::string_view name, std::string_view help) {
  std::lock_guard lock(mutex_);
  if (Error err = reserve(name)) return err;
  Entry& entry = entries_[std::string(name)];
  entry.help = help;
  entry.counter = std::make_unique<Counter>();
  // The entry owns the metric through a unique_ptr, so this address stays the same when other
  // entries are added.
  return entry.counter.get();
}

// Exports a counter that lives elsewhere. Only its address is kept, so it must outlive every later
// call of Exposition.
Error Registry::AddCounterAlias(std::string_view name, std::string_view help, const Counter& counter) {
  std::lock_guard lock(mutex_);
  if (Error err = reserve(name)) return err;
  Entry& entry = entries_[std::string(name)];
  entry.help = help;
  entry.counterAlias = &counter;
  return {};
}

Result<Gauge*> Registry::AddGauge(std::string_view name, std::string_view help) {
  std::lock_guard lock(mutex_);
  if (Error err = reserve(name)) return err;
  Entry& entry = entries_[std::string(name)];
  entry.help = help;
  entry.gauge = std::make_unique<Gauge>();
  return entry.gauge.get();
}

Result<Histogram*> Registry::AddHistogram(std::string_view name, std::string_view help,
                                          std::vector<double> upperBounds) {
  for (std::size_t i = 0; i < upperBounds.size(); ++i) {
    // The negated comparison refuses equal bounds as well as falling ones. An empty list passes
    // and leaves just the +Inf bucket, which is added by itself and so is not accepted as a bound.
    if (!std::isfinite(upperBounds[i]) || (i > 0 && !(upperBounds[i - 1] < upperBounds[i]))) {
      return Error(fmt::format("histogram {}: bucket bounds must be finite and strictly increasing", name));
    }
  }
  std::lock_guard lock(mutex_);
  if (Error err = reserve(name)) return err;
  Entry& entry = entries_[std::string(name)];
  entry.help = help;
  entry.histogram = std::make_unique<Histogram>(std::move(upperBounds));
  return entry.histogram.get();
}

// Shared first half of the two family methods, which call it with mutex_ held and then fill in the
// family. Labels are checked before the entry is made, so a refused family leaves nothing behind.
Result<Registry::Entry*> Registry::addFamily(std::string_view name, std::string_view help,
                                              const std::vector<std::string>& labelNames) {
  for (std::size_t i = 0; i < labelNames.size(); ++i) {
    if (!ValidLabelName(labelNames[i])) {
      return Error(fmt::format("metric {}: label name {:?} is not [a-zA-Z_][a-zA-Z0-9_]*, \"le\" or \"__...\"", name,
                               labelNames[i]));
    }
    // Compares with the earlier names only, which finds each duplicate pair once.
    for (std::size_t j = 0; j < i; ++j) {
      if (labelNames[j] == labelNames[i]) return Error(fmt::format("metric {}: label {} twice", name, labelNames[i]));
    }
  }
  if (Error err = reserve(name)) return err;
  Entry& entry = entries_[std::string(name)];
  entry.help = help;
  return &entry;
}

Result<CounterFamily*> Registry::AddCounterFamily(std::string_view name, std::string_view help,
                                                  std::vector<std::string> labelNames) {
  std::lock_guard lock(mutex_);
  Result<Entry*> entry = addFamily(name, help, labelNames);
  if (!entry.ok()) return entry.error();
  (*entry)->counterFamily = std::make_unique<CounterFamily>(std::move(labelNames));
  return (*entry)->counterFamily.get();
}

Result<GaugeFamily*> Registry::AddGaugeFamily(std::string_view name, std::string_view help,
                                              std::vector<std::string> labelNames) {
  std::lock_guard lock(mutex_);
  Result<Entry*> entry = addFamily(name, help, labelNames);
  if (!entry.ok()) return entry.error();
  (*entry)->gaugeFamily = std::make_unique<GaugeFamily>(std::move(labelNames));
  return (*entry)->gaugeFamily.get();
}

// Stores the function rather than a value: it is called afresh for each Exposition, on the thread
// that asks for it.
Error Registry::AddGaugeFunction(std::string_view name, std::string_view help, std::function<double()> read) {
  std::lock_guard lock(mutex_);
  if (Error err = reserve(name)) return err;
  Entry& entry = entries_[std::string(name)];
  entry.help = help;
  entry.gaugeFunction = std::move(read);
  return {};
}

std::string Registry::Exposition() const {
  std::lock_guard lock(mutex_);
  std::string out;
  for (const auto& item : entries_) {
    // Plain references: the lambdas below capture `name`, which clang before
    // 16 refuses for a structured binding.
    const std::string& name = item.first;
    const Entry& entry = item.second;
    // An owned counter and an alias are written alike from here on.
    const Counter* counter = entry.counter ? entry.counter.get() : entry.counterAlias;
    // The condition groups as (counter || counterFamily). Plain gauges, gauge functions and gauge
    // families all fall through to "gauge".
    const char* type = counter || entry.counterFamily ? "counter" : entry.histogram ? "histogram" : "gauge";
    out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, EscapeHelp(entry.help), name, type);
    if (counter) {
      out += fmt::format("{} {}\n", name, counter->Value());
    } else if (entry.gauge) {
      out += fmt::format("{} {}\n", name, FormatValue(entry.gauge->Value()));
    } else if (entry.gaugeFunction) {
      // The function runs while mutex_ is held, so a slow one holds up registrations too.
      out += fmt::format("{} {}\n", name, FormatValue(entry.gaugeFunction()));
    } else if (entry.counterFamily) {
      const auto& labels = entry.counterFamily->LabelNames();
      // The family supplies the label values of each series; the names are the same for all of
      // them.
      entry.counterFamily->ForEach([&](const std::vector<std::string>& values, const Counter& c) {
        out += fmt::format("{} {}\n", SeriesName(name, labels, values), c.Value());
      });
    } else if (entry.gaugeFamily) {
      const auto& labels = entry.gaugeFamily->LabelNames();
      entry.gaugeFamily->ForEach([&](const std::vector<std::string>& values, const Gauge& g) {
        out += fmt::format("{} {}\n", SeriesName(name, labels, values), FormatValue(g.Value()));
      });
    } else {
      // One snapshot for every line, so that the +Inf bucket and the count agree.
      const Histogram::Snapshot s = entry.histogram->Read();
      const auto& bounds = entry.histogram->UpperBounds();
      for (std::size_t i = 0; i < bounds.size(); ++i) {
        // Doubled braces are fmt's escape for literal ones. A bound of 0.5 on a histogram named
        // lat gives lat_bucket{le="0.5"} and the running total.
        out += fmt::format("{}_bucket{{le=\"{}\"}} {}\n", name, FormatValue(bounds[i]), s.cumulative[i]);
      }
      out += fmt::format("{}_bucket{{le=\"+Inf\"}} {}\n", name, s.cumulative.back());
      out += fmt::format("{}_sum {}\n{}_count {}\n", name, FormatValue(s.sum), name, s.cumulative.back());
    }
  }
  return out;
}

}  // namespace validator::metrics
