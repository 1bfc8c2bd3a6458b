/*
 * Checks the call enumerations through two helpers, one for enumerations whose raw value is text
 * and one for those whose raw value is an integer. Each helper walks a table of expected cases in
 * declaration order. ZIVClientCallErrorCode is also checked as an error with a domain and code,
 * ZIVClientCallErrorWithString for carrying and escaping its phrase, and
 * ZIVClientMediaNegotiationPhase for fitting in one byte.
 */
#include <KorveliOS/ZIVClientCallErrorCode.h>
#include <KorveliOS/ZIVMediaDirection.h>
#include <KorveliOS/ZIVClientCallProvisionalResponse.h>
#include <KorveliOS/VirtualBackgroundMode.h>
#include <KorveliOS/LoggingLevel.h>
#include "runtime/ZIVClientMediaNegotiationPhase.h"

#include <array>
#include <cctype>
#include <string>
#include <tuple>
#include <utility>

#include <gtest/gtest.h>

#include <platform/Error.h>

namespace KorveliOS {
namespace {

// Checks a text-raw enumeration against its expected (case, name, text) rows in table order,
// and that texts differing only in letter case do not map back.
template <class E, std::size_t N>
void expectTextCases(const std::array<std::tuple<E, std::string_view, std::string_view>, N>& rows) {
  // Asserted first so a size mismatch stops the loop before it indexes past allCases.
  ASSERT_EQ(allCases<E>().size(), N);
  for (std::size_t i = 0; i < N; ++i) {
    const auto& [value, name, text] = rows[i];
    SCOPED_TRACE(name);
    EXPECT_EQ(allCases<E>()[i], value);
    // A case's position in allCases must equal its underlying value, so table order is declaration
    // order.
    EXPECT_EQ(static_cast<std::size_t>(value), i);
    EXPECT_EQ(describe(value), name);
    EXPECT_EQ(rawValue(value), text);
    EXPECT_EQ(fromRawValue<E>(text), value);
    std::string lower(text);
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string upper(text);
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Each text must hold both upper- and lower-case letters; otherwise one folded copy equals the
    // text itself and this check fails.
    EXPECT_FALSE(fromRawValue<E>(lower));
    EXPECT_FALSE(fromRawValue<E>(upper));
  }
}

// Checks an integer-raw enumeration: values 0..N-1 map to the named cases, N and -1 to none.
template <class E, std::size_t N>
void expectIntegerCases(const std::array<std::pair<E, std::string_view>, N>& rows) {
  ASSERT_EQ(allCases<E>().size(), N);
  for (std::size_t i = 0; i < N; ++i) {
    const auto& [value, name] = rows[i];
    SCOPED_TRACE(name);
    EXPECT_EQ(rawValue(value), static_cast<std::int64_t>(i));
    EXPECT_EQ(describe(value), name);
    EXPECT_EQ(fromRawValue<E>(static_cast<std::int64_t>(i)), value);
  }
  // N, one past the last case, and -1 must both map to nothing.
  EXPECT_FALSE(fromRawValue<E>(static_cast<std::int64_t>(N)));
  EXPECT_FALSE(fromRawValue<E>(-1));
}

TEST(ZIVMediaDirection, CasesAndTexts) {
  using D = ZIVMediaDirection;
  // Raw texts are capitalised while the names are not, e.g. sendOnly against SendOnly.
  expectTextCases<D, 4>({{{D::none, "none", "None"},
                          {D::sendOnly, "sendOnly", "SendOnly"},
                          {D::receiveOnly, "receiveOnly", "ReceiveOnly"},
                          {D::sendAndReceive, "sendAndReceive", "SendAndReceive"}}});
}

TEST(ZIVClientCallErrorCode, CasesTextsAndBridgedCodes) {
  using C = ZIVClientCallErrorCode;
  expectTextCases<C, 5>(
      {{{C::dialFailure, "dialFailure", "dialFailure"},
        {C::dialFailureCallInProgress, "dialFailureCallInProgress", "dialFailureCallInProgress"},
        {C::callFailure, "callFailure", "callFailure"},
        {C::wrongStateWhenAnswerReceived, "wrongStateWhenAnswerReceived",
         "wrongStateWhenAnswerReceived"},
        {C::sessionDescriptionCreationError, "sessionDescriptionCreationError",
         "sessionDescriptionCreationError"}}});
  EXPECT_EQ(errorDomain(C::callFailure), "KorveliOS.ZIVClientCallErrorCode");
  // The code matches callFailure's position 2 in the table.
  EXPECT_EQ(errorCode(C::callFailure), 2);
  // Cases compare by declaration order.
  EXPECT_TRUE(C::dialFailure < C::sessionDescriptionCreationError);

  const ZIVClientCallError error(C::callFailure);
  EXPECT_EQ(error.code(), C::callFailure);
  // describeError gives this error's raw text.
  EXPECT_EQ(platform::describeError(error), "callFailure");
}

TEST(ZIVClientCallErrorWithString, CarriesThePhraseAndLogsItEscaped) {
  const std::string phrase =
      "Something went wrong during this call. The call may end. An error occurred: X. Rejected";
  try {
    // Caught through the base DescribedError so the cast below checks that the thrown object keeps
    // its own type.
    throw ZIVClientCallErrorWithString::errorPhrase(phrase);
  } catch (const platform::DescribedError& error) {
    auto* withString = dynamic_cast<const ZIVClientCallErrorWithString*>(&error);
    ASSERT_NE(withString, nullptr);
    EXPECT_EQ(withString->phrase(), phrase);
    EXPECT_EQ(platform::describeError(error), "errorPhrase(\"" + phrase + "\")");
  }
  const auto multiline = ZIVClientCallErrorWithString::errorPhrase("a\nb");
  EXPECT_EQ(multiline.phrase(), "a\nb");
  // The phrase keeps its real newline, while the description writes it as backslash n inside
  // errorPhrase("...").
  EXPECT_EQ(multiline.description(), "errorPhrase(\"a\\nb\")");
  EXPECT_EQ(ZIVClientCallErrorWithString::errorDomain(), "KorveliOS.ZIVClientCallErrorWithString");
  EXPECT_EQ(ZIVClientCallErrorWithString::errorCode(), 0);
}

TEST(ZIVClientCallProvisionalResponse, ValuesStandForStatusesMinus179) {
  using P = ZIVClientCallProvisionalResponse;
  expectIntegerCases<P, 5>({{{P::none, "none"},
                             {P::ringing, "ringing"},
                             {P::callIsBeingForwarded, "callIsBeingForwarded"},
                             {P::queued, "queued"},
                             {P::sessionProgress, "sessionProgress"}}});
  // Adding 179 to a case's value gives the status: ringing is 1, so 180, and sessionProgress is 4,
  // so 183.
  EXPECT_EQ(fromRawValue<P>(180 - 179), P::ringing);
  EXPECT_EQ(fromRawValue<P>(183 - 179), P::sessionProgress);
}

TEST(VirtualBackgroundMode, Cases) {
  using V = VirtualBackgroundMode;
  expectIntegerCases<V, 2>({{{V::blur, "blur"}, {V::image, "image"}}});
}

TEST(LoggingLevel, SevenCases) {
  using L = LoggingLevel;
  expectIntegerCases<L, 7>({{{L::trace, "trace"},
                             {L::debug, "debug"},
                             {L::info, "info"},
                             {L::notice, "notice"},
                             {L::warning, "warning"},
                             {L::error, "error"},
                             {L::critical, "critical"}}});
}

TEST(ZIVClientMediaNegotiationPhase, CasesInOneByte) {
  using P = ZIVClientMediaNegotiationPhase;
  // Checked at compile time: the enumeration's storage is one byte.
  static_assert(sizeof(P) == 1);
  expectIntegerCases<P, 4>({{{P::noPhase, "noPhase"},
                             {P::offering, "offering"},
                             {P::offerSentWaitingForAnswer, "offerSentWaitingForAnswer"},
                             {P::answering, "answering"}}});
}

}  // namespace
}  // namespace KorveliOS
