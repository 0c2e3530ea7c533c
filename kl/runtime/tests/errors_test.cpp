/*
 * Pins the exact wording of the engine's error texts and how they are shortened. One part checks
 * the sentence each EngineError alternative displays and its conversion into std::expected; the
 * others check the messages built from a caught exception and from a status reason. Length limits
 * count UTF-16 units while the strings are UTF-8, so the clipping cases place an emoji, which
 * takes two units, right across the cut.
 */
#include "kl/runtime/errors.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <expected>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "kl/js/fault.hpp"

namespace ovik_kl::engine {
namespace {

TEST(EngineErrors, DisplayTheSentenceOfEachVariant) {
  struct Case {
    EngineError error;
    std::string_view text;
  };
  // Denied and Rejected display their message alone: the id and the denial reason must not appear
  // in the text. An empty message stays empty, and a control character in an argument's value is
  // passed through unchanged.
  const Case cases[] = {
      {EngineError::ReadOnly{"/home/o/kl/log.jsonl.lock"},
       "the knowledge layer is open read-only: writes go through the process that holds /home/o/kl/log.jsonl.lock"},
      {EngineError::Stopped{}, "the engine is stopped"},
      {EngineError::Keyless{}, "this call needs a model and the engine is keyless"},
      {EngineError::SurfaceDetached{}, "the d2 surface is not attached to this runtime"},
      {EngineError::Denied{"authoring refused: create-object on 'd2:note:1' \u2014 unauthorized (denial k)", "id-1",
                           DenialReason::unauthorized},
       "authoring refused: create-object on 'd2:note:1' \u2014 unauthorized (denial k)"},
      {EngineError::Rejected{"title must not be empty", "id-2"}, "title must not be empty"},
      {EngineError::Rejected{"", "id-3"}, ""},
      {EngineError::InvalidArgument{"query", ""}, "query: '' cannot be used"},
      {EngineError::InvalidArgument{"agent.version", "1.0\u0085"}, "agent.version: '1.0\u0085' cannot be used"},
      {EngineError::NoSubject{"acme-corp"}, "no subject 'acme-corp'"},
      {EngineError::NoArtifact{"mail:<a@b>"}, "no artifact 'mail:<a@b>'"},
      {EngineError::Fault{"Error: FSL write rejected: unregistered schema"},
       "Error: FSL write rejected: unregistered schema"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.error.display(), c.text);
  }
}

TEST(EngineErrors, AlternativesConvertIntoAnErrorAnswer) {
  const std::expected<int, EngineError> answer = std::unexpected(EngineError::NoSubject{"x"});
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), EngineError(EngineError::NoSubject{"x"}));
  // The index counts from zero and depends on the order of the alternatives, so inserting one
  // ahead of NoSubject makes this fail.
  EXPECT_EQ(answer.error().error.index(), 7u);
}

constexpr std::string_view kFaultPrefix = "the pass stopped on an internal fault: ";
constexpr std::string_view kFaultClose = ". Its work stays pending and the next ingest or restart runs it again.";

// Gives a real exception_ptr for any payload type. Taking the payload by value turns a string
// literal into const char*, so that is the type a handler has to catch.
template <class Payload>
std::exception_ptr thrown(Payload payload) {
  try {
    throw payload;
  } catch (...) {
    return std::current_exception();
  }
}

TEST(FaultMessage, NamesTheFaultsTextOrSaysItHadNone) {
  struct Case {
    std::exception_ptr payload;
    std::string_view text;
  };
  // Text is taken from standard exceptions, std::string and C strings. An int has none, and a null
  // pointer holds no exception to rethrow; both must give the fallback sentence.
  const Case cases[] = {
      {thrown(InternalFault("ovik-kl: the shape check guaranteed a string")),
       "ovik-kl: the shape check guaranteed a string"},
      {thrown(std::runtime_error("index out of range")), "index out of range"},
      {thrown(std::string("owned text")), "owned text"},
      {thrown("static text"), "static text"},
      {thrown(42), "the fault carried no message"},
      {nullptr, "the fault carried no message"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(fault_message(c.payload), fmt::format("{}{}{}", kFaultPrefix, c.text, kFaultClose));
  }
}

TEST(FaultMessage, KeepsThreeHundredUnitsAndMarksASplitPair) {
  // 400 characters: the emoji's high surrogate is unit 299 of the whole message, so the
  // cut falls inside the pair and the closing sentence is lost.
  const std::string fault = std::string(260, 'a') + "\U0001F600" + std::string(139, 'b');
  // The prefix is 39 units, and 39 + 260 = 299 leaves room for one more. Half a pair cannot be
  // written as UTF-8, so U+FFFD takes that place and the result is exactly 300 units.
  EXPECT_EQ(fault_message(thrown(std::runtime_error(fault))),
            std::string(kFaultPrefix) + std::string(260, 'a') + "\uFFFD");
}

TEST(ErrorTextClipped, PrefixesErrorAndCutsToTheLimit) {
  const std::string long_reason = std::string(192, 'r') + "\U0001F600 and more";
  struct Case {
    std::string message;
    std::size_t limit;
    std::string text;
  };
  // The prefix counts toward the limit: 7 + 293 = 300 for the long run of x. The emoji reason
  // comes to 210 units, so it fits the status limit whole but is cut at 200 by the backfill limit.
  // An empty message drops the colon and space too.
  const Case cases[] = {
      {"FSL write rejected: unregistered schema", kStatusTextLimit, "Error: FSL write rejected: unregistered schema"},
      {long_reason, kStatusTextLimit, "Error: " + long_reason},
      // "Error: " is 7 units, so unit 199 is the emoji's high surrogate.
      {long_reason, kBackfillStatusTextLimit, "Error: " + std::string(192, 'r') + "\uFFFD"},
      {std::string(400, 'x'), kStatusTextLimit, "Error: " + std::string(293, 'x')},
      {"", kStatusTextLimit, "Error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(error_text_clipped(c.message, c.limit), c.text);
  }
}

}  // namespace
}  // namespace ovik_kl::engine
