/*
 * Estimates a remote server's time by adding a stored offset to the local clock. A sync sends a
 * HEAD request, parses the Date header of the answer in one of three HTTP date forms and stores
 * remote minus local time. The date parsers share a scanner whose failure is sticky, so each runs
 * its steps straight through and checks the outcome once at the end. Syncs started through
 * ensureSynced() are serialised by a mutex, while now() and fresh() read atomics without locking.
 * The free functions at the end forward to one process-wide instance.
 */
#include "protocol/server_clock.h"

#include <array>
#include <cctype>

#include "base/gotext.h"
#include "settings/settings.h"

namespace q7 {
namespace {

int64_t toNanos(WallTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// A cursor over a date text; every step fails the whole parse on a mismatch.
class DateScanner {
 public:
  // Keeps only a view, so the text must outlive the scanner.
  explicit DateScanner(std::string_view s) : s_(s) {}
  bool ok() const { return ok_; }
  // Also demands that nothing is left over: a valid date followed by extra characters fails.
  bool done() const { return ok_ && s_.empty(); }

  void literal(std::string_view lit) {
    if (!ok_ || !s_.starts_with(lit)) {
      ok_ = false;
      return;
    }
    s_.remove_prefix(lit.size());
  }
  // Exactly `width` digits, or 1..2 digits when width is 0.
  int number(int width) {
    // After a failure the returned 0 means nothing; callers rely on done() before they use the
    // parts.
    if (!ok_) return 0;
    size_t n = 0;
    // Stops at the maximum even when more digits follow: number(2) on "123" takes "12" and leaves
    // "3", which makes the next literal fail.
    size_t max = width > 0 ? static_cast<size_t>(width) : 2;
    while (n < max && n < s_.size() && std::isdigit(static_cast<unsigned char>(s_[n]))) ++n;
    if (n == 0 || (width > 0 && n != static_cast<size_t>(width))) {
      ok_ = false;
      return 0;
    }
    int v = 0;
    for (size_t i = 0; i < n; ++i) v = v * 10 + (s_[i] - '0');
    s_.remove_prefix(n);
    return v;
  }
  // One of `names` (any letter case); returns its index.
  template <size_t N>
  int name(const std::array<std::string_view, N>& names) {
    if (!ok_) return -1;
    for (size_t i = 0; i < N; ++i) {
      // A prefix match is enough. With the short day names "Monday, " matches "Mon" and leaves
      // "day, ", so the literal that follows rejects it and the text falls through to the RFC 850
      // parser.
      if (s_.size() >= names[i].size() && equalFoldASCII(s_.substr(0, names[i].size()), names[i])) {
        s_.remove_prefix(names[i].size());
        return static_cast<int>(i);
      }
    }
    ok_ = false;
    return -1;
  }
  // A zone abbreviation; all of them are read as UTC (HTTP dates are GMT).
  void zone() {
    if (!ok_) return;
    size_t n = 0;
    while (n < s_.size() && s_[n] >= 'A' && s_[n] <= 'Z') ++n;
    // Three to five capital letters: "GMT" passes, "Z" and "+0000" do not.
    if (n < 3 || n > 5) {
      ok_ = false;
      return;
    }
    s_.remove_prefix(n);
  }

 private:
  std::string_view s_;
  bool ok_ = true;
};

constexpr std::array<std::string_view, 7> kShortDays = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> kLongDays = {"Monday", "Tuesday", "Wednesday", "Thursday",
                                                       "Friday", "Saturday", "Sunday"};
// The order matters: the index plus one is the calendar month.
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// month counts from 0 (January), as name() returns it; the other parts are calendar values.
struct DateParts {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

std::optional<WallTime> build(const DateParts& p) {
  using namespace std::chrono;
  // Only upper bounds need a check, since number() cannot return a negative. A leap second written
  // as 60 is rejected.
  if (p.month < 0 || p.hour > 23 || p.minute > 59 || p.second > 59) return std::nullopt;
  // A nanosecond time point holds about 1677 to 2262; years outside would overflow.
  if (p.year < 1678 || p.year > 2261) return std::nullopt;
  year_month_day ymd{year{p.year}, month{static_cast<unsigned>(p.month + 1)},
                     day{static_cast<unsigned>(p.day)}};
  // Catches what the digit counts let through, such as day 0, 31 April or 29 February in a common
  // year.
  if (!ymd.ok()) return std::nullopt;
  return WallTime(sys_days(ymd)) + hours(p.hour) + minutes(p.minute) + seconds(p.second);
}

// The hour may have one or two digits, so "9:05:00" and "09:05:00" both scan; minutes and seconds
// need exactly two. Ranges are left to build().
void clockTime(DateScanner& sc, DateParts& p) {
  p.hour = sc.number(0);
  sc.literal(":");
  p.minute = sc.number(2);
  sc.literal(":");
  p.second = sc.number(2);
}

// "Mon, 02 Jan 2006 15:04:05 GMT"
std::optional<WallTime> parseIMFFixdate(std::string_view s) {
  DateScanner sc(s);
  DateParts p;
  // The weekday must be a known name, but it is not compared with the date.
  sc.name(kShortDays);
  sc.literal(", ");
  p.day = sc.number(2);
  sc.literal(" ");
  p.month = sc.name(kMonths);
  sc.literal(" ");
  p.year = sc.number(4);
  sc.literal(" ");
  clockTime(sc, p);
  sc.literal(" GMT");
  if (!sc.done()) return std::nullopt;
  return build(p);
}

// "Monday, 02-Jan-06 15:04:05 GMT"
std::optional<WallTime> parseRFC850(std::string_view s) {
  DateScanner sc(s);
  DateParts p;
  sc.name(kLongDays);
  sc.literal(", ");
  p.day = sc.number(2);
  sc.literal("-");
  p.month = sc.name(kMonths);
  sc.literal("-");
  int yy = sc.number(2);
  // Two-digit years pivot at 69: 69 becomes 1969, 68 becomes 2068 and 06 becomes 2006.
  p.year = yy >= 69 ? 1900 + yy : 2000 + yy;
  sc.literal(" ");
  clockTime(sc, p);
  sc.literal(" ");
  sc.zone();
  if (!sc.done()) return std::nullopt;
  return build(p);
}

// "Mon Jan  2 15:04:05 2006"
std::optional<WallTime> parseAsctime(std::string_view s) {
  DateScanner sc(s);
  DateParts p;
  sc.name(kShortDays);
  sc.literal(" ");
  p.month = sc.name(kMonths);
  sc.literal(" ");
  // In "Mon Jan  2" index 7 is the separator and index 8 the padding; in "Mon Jan 12" index 8 is
  // already a digit. The index refers to the whole text s, not to what the scanner has left.
  if (sc.ok() && s.size() > 8 && s[8] == ' ') sc.literal(" ");  // space-padded day
  p.day = sc.number(0);
  sc.literal(" ");
  clockTime(sc, p);
  sc.literal(" ");
  p.year = sc.number(4);
  if (!sc.done()) return std::nullopt;
  return build(p);
}

}  // namespace

// Each parser starts again from the full text, so a failed try leaves nothing behind. The forms
// differ right after the weekday, so at most one can match.
std::optional<WallTime> parseHTTPDate(std::string_view text) {
  if (auto t = parseIMFFixdate(text)) return t;
  if (auto t = parseRFC850(text)) return t;
  return parseAsctime(text);
}

ServerClock::ServerClock(const Clock& local, std::vector<std::string> sources, const HttpClient& http)
    : local_(local), http_(http), sources_(std::move(sources)) {}

// Before the first sync the offset is 0 and this is plain local time. An estimate that is no
// longer fresh still applies its last offset.
WallTime ServerClock::now() const {
  return local_.now() + std::chrono::nanoseconds(offset_.load(std::memory_order_acquire));
}

bool ServerClock::fresh() const {
  // Checked first because lastSync_ means nothing until a sync has succeeded. The acquire pairs
  // with the release store in syncFrom(), so a true value guarantees a valid lastSync_ below.
  if (!synced_.load(std::memory_order_acquire)) return false;
  int64_t since = toNanos(local_.now()) - lastSync_.load(std::memory_order_acquire);
  return since < std::chrono::duration_cast<std::chrono::nanoseconds>(kFreshFor).count();
}

// The first check spares callers the lock while the estimate is fresh. The mutex stays held during
// the requests, so other callers, and setSources(), wait for the running attempt. Sources are
// tried in order until one succeeds.
void ServerClock::ensureSynced() {
  if (fresh()) return;
  std::lock_guard lk(syncMu_);
  if (fresh()) return;  // another task synchronised while we waited
  for (const auto& url : sources_)
    if (syncFrom(url)) return;
}

// Takes no lock: ensureSynced() calls it with syncMu_ held, and that mutex is not recursive. The
// stored values change only on success.
bool ServerClock::syncFrom(const std::string& url) {
  HttpRequest req;
  req.method = "HEAD";
  req.url = url;
  req.maxBody = 0;
  auto resp = http_.send(req);
  if (!resp) return false;
  auto date = resp->header("Date");
  if (!date) return false;
  auto t = parseHTTPDate(trimSpace(*date));
  if (!t) return false;
  // Read after the answer arrived, so the offset includes the header's travel time and its
  // whole-second resolution. Server 12:00:10 against local 12:00:03 gives +7 s.
  WallTime localNow = local_.now();
  int64_t offset = 0;
  if (__builtin_sub_overflow(toNanos(*t), toNanos(localNow), &offset)) return false;  // no usable offset
  offset_.store(offset, std::memory_order_release);
  lastSync_.store(toNanos(localNow), std::memory_order_release);
  // Stored last, so a reader that sees true also sees an offset and a sync time.
  synced_.store(true, std::memory_order_release);
  return true;
}

// Does not expire the current estimate; the new list is first used when ensureSynced() finds it
// stale.
void ServerClock::setSources(std::vector<std::string> sources) {
  std::lock_guard lk(syncMu_);
  sources_ = std::move(sources);
}

ServerClock& processServerClock() {
  // Declared before the clock, which keeps a reference to it: statics are destroyed in reverse
  // order, so the client outlives the clock. The source URL is read once, on the first call.
  static const HttpClient http(ServerClock::kSyncLimit);
  static ServerClock clock(systemClock(), {std::string(settings().clockURL)}, http);
  return clock;
}

WallTime serverClockNow() { return processServerClock().now(); }
bool serverClockFresh() { return processServerClock().fresh(); }
void serverClockEnsureSynced() { processServerClock().ensureSynced(); }
bool serverClockSyncFrom(const std::string& url) { return processServerClock().syncFrom(url); }

}  // namespace q7
