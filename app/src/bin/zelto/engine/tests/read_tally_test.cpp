// The read's closing line as a person reads it: the command's own mail, the earlier
// mail still unread named apart, and a failure said in words (a call that ran out, a
// model that cannot be reached with its host alone, an answer over the size limit, an
// answer the read cannot use), cut as every failure text of the line is, with the
// remedy a refusal calls for.

#include "app/src/bin/zelto/engine/read_tally.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace zelto::cli {
namespace {

struct TallyLineCase {
  std::string_view name;
  ReadTally tally;
  std::string line;
};

ReadFailure failed_call(std::string text, std::optional<std::uint64_t> limit_ms = std::nullopt) {
  return ReadFailure{ReadFailure::Kind::failed_call, std::move(text), "zelto-read", limit_ms};
}

TEST(ReadTallyLine, SaysWhatTheReadCameToAndWhyForAPerson) {
  const std::string long_answer(300, 'x');
  const TallyLineCase cases[] = {
      {"all read", {4, 4, 0, std::nullopt}, "read 4 of 4 mails; 0 unread"},
      {"a failure with nothing unread is no failure", {4, 4, 0, failed_call("TypeError: fetch failed")},
       "read 4 of 4 mails; 0 unread"},
      {"earlier mail still unread, nothing failed", {3, 3, 2, std::nullopt},
       "read 3 of 3 mails; 0 unread, and 2 earlier mails still unread"},
      {"earlier mail left unread by a failure", {0, 0, 2, failed_call("TypeError: response body too large")},
       "read 0 of 0 mails; 0 unread, and 2 earlier mails still unread: the model's answer was larger than 8 MiB"},
      {"a call that ran out at its own limit",
       {1, 0, 0, failed_call("AbortError: The signal has been aborted", 304000)},
       "read 0 of 1 mails; 1 unread: the model did not answer within 304 s"},
      {"a cut-off the watch did not see is told as recorded",
       {1, 0, 0, failed_call("AbortError: The signal has been aborted")},
       "read 0 of 1 mails; 1 unread: AbortError: The signal has been aborted"},
      {"an unreachable model by its host alone",
       {1, 0, 0, failed_call("TypeError: error sending request for url (https://models.example/v1/chat/completions?"
                             "token=%5Bredacted%5D)")},
       "read 0 of 1 mails; 1 unread: could not reach the model at models.example"},
      {"and its port", {1, 0, 0, failed_call("TypeError: error sending request for url (http://10.0.0.7:8080/v1/x)")},
       "read 0 of 1 mails; 1 unread: could not reach the model at 10.0.0.7:8080"},
      {"a refused model name keeps its remedy",
       {2, 0, 0, failed_call("Error: AI backend returned HTTP 404: no such model")},
       "read 0 of 2 mails; 2 unread: Error: AI backend returned HTTP 404: no such model; set AI_MODEL to a model the "
       "server serves (it has no zelto-read)"},
      {"an unreadable answer, cut with the rest of the text",
       {1, 0, 0, ReadFailure{ReadFailure::Kind::unreadable_answer, long_answer, {}, {}}},
       "read 0 of 1 mails; 1 unread: the model's answer was not the JSON the read asks for: " +
           long_answer.substr(0, 200 - std::string_view("the model's answer was not the JSON the read asks for: ").size())},
  };
  for (const TallyLineCase& c : cases) {
    EXPECT_EQ(read_tally_line(c.tally), c.line) << c.name;
  }
  EXPECT_TRUE((ReadTally{0, 0, 2, failed_call("TypeError: fetch failed")}.failed()))
      << "a model that fails on earlier mail fails the command";
  EXPECT_FALSE((ReadTally{3, 3, 2, std::nullopt}.failed()));
}

}  // namespace
}  // namespace zelto::cli
