// HTTP dates from the clock source's Date header: parseHTTPDate in all three
// forms. A parsed date written back as an IMF-fixdate parses to the same time.
#include <chrono>
#include <cstdio>
#include <string>

#include "fuzz_target.h"
#include "protocol/server_clock.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto t = q7::parseHTTPDate(q7fuzz::asText({data, size}));
  if (!t) return 0;
  using namespace std::chrono;
  const sys_days day = floor<days>(*t);
  const year_month_day ymd(day);
  const hh_mm_ss hms(floor<seconds>(*t - day));
  const weekday wd(day);
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  FUZZ_CHECK(ymd.ok());
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02u %s %04d %02lld:%02lld:%02lld GMT", kDays[wd.c_encoding()],
                unsigned(ymd.day()), kMonths[unsigned(ymd.month()) - 1], int(ymd.year()),
                static_cast<long long>(hms.hours().count()), static_cast<long long>(hms.minutes().count()),
                static_cast<long long>(hms.seconds().count()));
  auto again = q7::parseHTTPDate(buf);
  FUZZ_CHECK(again.has_value() && *again == *t);
  return 0;
}
