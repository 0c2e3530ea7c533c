/*
 * Pins how a mail's Date header becomes UTC text with milliseconds, and when such a time is
 * accepted as evidence. The first test gives whole mails to the header parser alone. The second
 * adds a reference time and checks the header-only path, then the path that tries an explicit time
 * first and falls back to the header.
 */
#include "kl/d2/text/mail_dates.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace ovik_kl::d2 {
namespace {

using Iso = std::optional<std::string>;

TEST(MailDates, HeaderDatesInTheirRfc2822Form) {
  struct Case {
    std::string mail;
    Iso date;
  };
  // Seconds of 60 roll into the next minute, while zone minutes of 60 are refused. The zone is
  // subtracted: -9959 is 99 h 59 min, or 4 days 3:59, so midnight on 1 January becomes 03:59 on 5
  // January.
  const std::vector<Case> cases{
      {"Date: Fri, 7 Mar 2025 14:05:09 +0100\r\nSubject: x\r\n\r\nbody", "2025-03-07T13:05:09.000Z"},
      {"Subject: x\r\n\r\nDate: Fri, 7 Mar 2025 14:05:09 +0100", std::nullopt},  // in the body
      {"Date: Fri, 7 Mar\r\n 2025 14:05 GMT\r\n\r\nbody", "2025-03-07T14:05:00.000Z"},  // folded
      {"date:  7 mar 2025 14:05:60 gmt (UTC)\n\nx", "2025-03-07T14:06:00.000Z"},
      {"Date: 7 Mar 0999 10:00 GMT\n", std::nullopt},
      {"Date: 31 Apr 2025 10:00 GMT\n", std::nullopt},
      {"Date: 29 Feb 2024 00:00 GMT\n", "2024-02-29T00:00:00.000Z"},
      {"Date: 29 Feb 2023 00:00 GMT\n", std::nullopt},
      {"Date: 1 Jan 2025 00:00 +0560\n", std::nullopt},
      {"Date: 1 Jan 2025 00:00 -9959\n", "2025-01-05T03:59:00.000Z"},
      {"Date: 1 Jan 2025 00:00 +9959\n", "2024-12-27T20:01:00.000Z"},  // zone hours are not limited
      // A line of only spaces and a tab ends the header block like an empty line.
      {"Subject: x\r\n  \t\r\nDate: 1 Jan 2025 00:00 GMT\r\n", std::nullopt},
      {"Subject: x\n \t\nDate: 1 Jan 2025 00:00 GMT\n", std::nullopt},
      {"Date: 1 Jan 2025 00:00 EST\n", std::nullopt},
      {"Date: 1 Foo 2025 00:00 GMT\n", std::nullopt},
      {"Subject: no date at all", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_mail_date(c.mail), c.date) << c.mail;
}

TEST(MailDates, EvidenceTimesNeverLieMoreThanADayAhead) {
  const std::string reference = "2025-03-06T14:05:09.000Z";
  const std::string mail = "Date: Fri, 7 Mar 2025 14:05:09 +0000\n\nbody";
  EXPECT_EQ(mail_date_asserted_at(mail, reference), "2025-03-07T14:05:09.000Z");  // exactly one day on
  // One second past the full day is already refused, so the limit itself is the last time
  // accepted.
  EXPECT_EQ(mail_date_asserted_at("Date: Fri, 7 Mar 2025 14:05:10 +0000\n", reference), std::nullopt);
  EXPECT_EQ(mail_date_asserted_at(mail, ""), std::nullopt);

  // An explicit time wins when it is believable, normalised to ISO text.
  EXPECT_EQ(checked_asserted_at("2025-03-06T14:05:09+01:00", mail, reference), "2025-03-06T13:05:09.000Z");
  // This is 16:35:09 UTC, two and a half hours after the reference, so it is kept. A fallback to
  // the header would show as 14:05:09.
  EXPECT_EQ(checked_asserted_at("2025-03-07T14:05:09-02:30", mail, "2025-03-07T14:05:09.000Z"),
            "2025-03-07T16:35:09.000Z");
  // Otherwise the header date decides.
  EXPECT_EQ(checked_asserted_at("2030-01-01T00:00:00.000Z", mail, reference), "2025-03-07T14:05:09.000Z");
  EXPECT_EQ(checked_asserted_at("not a time", mail, reference), "2025-03-07T14:05:09.000Z");
  EXPECT_EQ(checked_asserted_at(std::nullopt, "no header", reference), std::nullopt);
}

}  // namespace
}  // namespace ovik_kl::d2
