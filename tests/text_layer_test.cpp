// Free-form read and free-form line: tokens, numbers, record reads and the real formatter.
#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "shared/free_form.hpp"
#include "shared/line_format.hpp"

namespace quillmoss {
namespace {

// Tests reading and writing of free-form lines from the bottom up: tokens, integers and reals
// first, then whole records, then the formatter and the line builders, whose output is read back
// at the end. Record reads run on a source in memory and on a temporary file and must give the
// same results. Reals are mostly compared by bit pattern, NaN only as being NaN. For rounding, the
// tests build exact decimal midpoints by digit arithmetic on strings, so the expected result does
// not lean on another conversion of the same text. Random values come from fixed seeds, so a
// failure repeats.
constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double denorm_min = std::numeric_limits<double>::denorm_min();

// Comparing patterns tells -0.0 from 0.0, which == does not.
std::uint64_t bits(double value) { return std::bit_cast<std::uint64_t>(value); }
double from_bits(std::uint64_t pattern) { return std::bit_cast<double>(pattern); }

// The cast matches %llx, as std::uint64_t may be a different type from unsigned long long. The
// text takes 18 characters and its terminator, well within the buffer.
std::string hex_bits(double value) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "0x%016llx", static_cast<unsigned long long>(bits(value)));
  return buffer;
}

// ---------------------------------------------------------------------------------------------
// next_token

struct token_case {
  // Views of string literals, which last as long as the program, so a case owns no text.
  std::string_view line;
  std::vector<std::string_view> tokens;
};

TEST(NextToken, SplitsOnBlanksTabsCommasAndCarriageReturnsWithRunsCountingAsOne) {
  const token_case cases[] = {
      {"", {}},
      {"   ", {}},
      {",,\t\r ,", {}},
      {"a", {"a"}},
      {"  ab,c", {"ab", "c"}},
      {"a,,b", {"a", "b"}},  // an empty item between two commas is not a token
      {"a , ,b", {"a", "b"}},
      {"\tx\ty\t", {"x", "y"}},
      {"1.5\r", {"1.5"}},  // a line of a CRLF file
      {"name 1.5 ! a comment", {"name", "1.5", "!", "a", "comment"}},
      {"'quoted name'", {"'quoted", "name'"}},  // quotes carry no meaning
      {"1;2", {"1;2"}},                         // neither does a semicolon
  };
  for (const token_case& c : cases) {
    std::size_t pos = 0;
    std::vector<std::string_view> got;
    // An empty token can serve as the end signal because runs of separators count as one, so no
    // real token is ever empty.
    for (std::string_view t = next_token(c.line, pos); !t.empty(); t = next_token(c.line, pos)) {
      got.push_back(t);
      // A token takes at least one character, so more tokens than characters means the position is
      // not moving. Stopping here turns an endless loop into a failure.
      ASSERT_LE(got.size(), c.line.size()) << "no progress on '" << c.line << "'";
    }
    EXPECT_EQ(got, c.tokens) << "line '" << c.line << "'";
    // Separators after the last token must be consumed too: on tab, x, tab, y, tab the position
    // ends at 5, not at 4.
    EXPECT_EQ(pos, c.line.size()) << "line '" << c.line << "'";
  }
}

TEST(NextToken, StopsJustPastEachTokenAndStartsAtTheGivenPosition) {
  const std::string_view line = "  ab,c";
  std::size_t pos = 0;
  EXPECT_EQ(next_token(line, pos), "ab");
  // Position 4 is the comma: the separator after a token is left for the next call to skip.
  EXPECT_EQ(pos, 4u);
  EXPECT_EQ(next_token(line, pos), "c");
  EXPECT_EQ(pos, 6u);
  EXPECT_EQ(next_token(line, pos), "");
  // Asking again at the end of the line is allowed and leaves the position where it was.
  EXPECT_EQ(pos, 6u);

  pos = 3;  // inside "ab": the rest of the token is a token
  EXPECT_EQ(next_token(line, pos), "b");
}

// ---------------------------------------------------------------------------------------------
// parse_int

TEST(ParseInt, AcceptsOptionalSignAndDecimalDigitsWithinThirtyTwoBits) {
  const struct {
    std::string_view token;
    // The lowest value is written as -2147483647 - 1 because the literal 2147483648 does not fit
    // in 32 bits, and the minus would be applied only after it.
    std::int32_t value;
  } cases[] = {
      {"0", 0},
      {"42", 42},
      {"-0", 0},
      {"+7", 7},
      {"007", 7},
      {"-365", -365},
      {"2147483647", 2147483647},
      {"-2147483648", -2147483647 - 1},
      {"+2147483647", 2147483647},
      {"0000000000000000000000000000001", 1},  // leading zeros do not count toward the range
  };
  for (const auto& c : cases) {
    const std::optional<std::int32_t> got = parse_int(c.token);
    // Must hold before the result is dereferenced below.
    ASSERT_TRUE(got.has_value()) << "'" << c.token << "'";
    EXPECT_EQ(*got, c.value) << "'" << c.token << "'";
  }
}

// Real forms are refused even when their value is whole, as "5." and "1e3" are. The range is tried
// one step past either end, and with 4294967296, which is 2^32 and would turn into 0 if it were
// merely cut to 32 bits.
TEST(ParseInt, RefusesEverythingElseAndValuesOutOfRange) {
  const std::string_view refused[] = {
      "",        "+",          "-",           "+-5",         "-+5",  "++5",   "--5",
      "5.",      ".5",         "5.0",         "1e3",         "1d3",  "12a",   "a12",
      "0x10",    "1_000",      "2147483648",  "-2147483649", "4294967296",
      "99999999999999999999999", "+2147483648", "NaN",       "inf",  "5-",    "1 2",
  };
  for (const std::string_view token : refused) {
    EXPECT_FALSE(parse_int(token).has_value()) << "'" << token << "'";
  }
}

// ---------------------------------------------------------------------------------------------
// parse_real

struct real_case {
  std::string_view token;
  double value;
};

// Compares the patterns as text, so a wrong sign of zero or a wrong last bit fails and the message
// shows both patterns. An expected NaN accepts any NaN.
void expect_parses_to(std::string_view token, double expected) {
  const std::optional<double> got = parse_real(token);
  // ASSERT leaves only this helper, so the caller's loop goes on to its next token after a
  // refusal.
  ASSERT_TRUE(got.has_value()) << "'" << token << "' refused";
  if (std::isnan(expected)) {
    EXPECT_TRUE(std::isnan(*got)) << "'" << token << "' -> " << *got;
  } else {
    EXPECT_EQ(hex_bits(*got), hex_bits(expected)) << "'" << token << "'";
  }
}

// The 30-digit token has more digits than a 64-bit integer or a double can hold and must come out
// as the nearest double, neither refused nor wrapped.
TEST(ParseReal, AcceptsPlainDecimalForms) {
  const real_case cases[] = {
      {"5", 5.0},        {"5.", 5.0},       {".5", 0.5},      {"-.5", -0.5},
      {"+.5", 0.5},      {"+5", 5.0},       {"-5.", -5.0},    {"0", 0.0},
      {"-0", -0.0},      {"-0.0", -0.0},    {"+0", 0.0},      {"00012.2500", 12.25},
      {"0.1", 0.1},      {"273.15", 273.15}, {"123456789012345678901234567890", 1.2345678901234568e29},
  };
  for (const real_case& c : cases) expect_parses_to(c.token, c.value);
}

// Zero digits stay zero whatever the exponent: "0e99999" must not turn into infinity, or into NaN
// by multiplying zero by infinity. "-0d5" must keep its sign as well.
TEST(ParseReal, AcceptsExponentLettersEAndDInEitherCase) {
  const real_case cases[] = {
      {"1e3", 1e3},       {"1E3", 1e3},         {"1d3", 1e3},      {"1D3", 1e3},
      {"1.5d-3", 1.5e-3}, {"1.5D-3", 1.5e-3},   {"1.5e+3", 1.5e3}, {"-2.5d+02", -250.0},
      {"5.e1", 50.0},     {".5e1", 5.0},        {"1e0", 1.0},      {"1e-0", 1.0},
      {"1e007", 1e7},     {"0e99999", 0.0},     {"-0d5", -0.0},    {"0.000e-5000", 0.0},
  };
  for (const real_case& c : cases) expect_parses_to(c.token, c.value);
}

// A sign before NaN is accepted but not checked in the result, since expect_parses_to asks only
// for a NaN.
TEST(ParseReal, AcceptsNanAndInfinityInAnyCaseWithOptionalSign) {
  const real_case cases[] = {
      {"NaN", NAN},       {"nan", NAN},          {"NAN", NAN},           {"nAn", NAN},
      {"-NaN", NAN},      {"+nan", NAN},         {"Inf", inf},           {"inf", inf},
      {"INF", inf},       {"+Inf", inf},         {"-inf", -inf},         {"Infinity", inf},
      {"infinity", inf},  {"INFINITY", inf},     {"-Infinity", -inf},    {"+iNfInItY", inf},
  };
  for (const real_case& c : cases) expect_parses_to(c.token, c.value);
}

// A good beginning is not enough: "1.5e3x" and "infinityy" are refused whole. So are "0x1p3" and
// "nan(1)", forms that the C library's strtod accepts.
TEST(ParseReal, RefusesTokensThatAreNotWhollyANumber) {
  const std::string_view refused[] = {
      "",       "+",         "-",        ".",       "+.",      "-.",      "e5",
      ".e5",    "1.5e",      "1.5e+",    "1.5d-",   "1e5.5",   "1.5abc",  "abc",
      "1.2.3",  "1..2",      "--1",      "+-1",     "-+1",     "1e++5",   "1e5e5",
      "0x1p3",  "0x10",      "1f3",      "1q3",     "1 2",     "1,2",     "5%",
      "nanx",   "nan(1)",    "infin",    "infinit", "infinityy", "in",    "na",
      "+-inf",  "--nan",     "1.5_",     "1e",      "d3",      "1.5e3x",
  };
  for (const std::string_view token : refused) {
    EXPECT_FALSE(parse_real(token).has_value()) << "'" << token << "'";
  }
}

// Going out of range is a result and not a refusal. The sign must survive it: "-1e-400" is -0.0,
// which the comparison by bits tells from 0.0.
TEST(ParseReal, OverflowGivesInfinityAndUnderflowGivesSignedZeroOrSubnormal) {
  const real_case cases[] = {
      // Largest finite and its neighbourhood: the midpoint to 2^1024 is 1.797693134862315807...e308.
      {"1.7976931348623157e308", DBL_MAX},
      {"1.7976931348623158e308", DBL_MAX},
      {"1.7976931348623159e308", inf},
      {"-1.7976931348623159e308", -inf},
      {"1e309", inf},
      {"-1e309", -inf},
      {"1d400", inf},
      {"1e99999999999999999999", inf},  // the exponent alone is beyond any integer type
      {"1e-400", 0.0},
      {"-1e-400", -0.0},
      {"1e-99999999999999999999", 0.0},
      // Subnormals: denorm_min is 4.94e-324; half of it, 2.4703282292062327208...e-324, is the
      // boundary to zero.
      {"4.9406564584124654e-324", denorm_min},
      {"5e-324", denorm_min},
      {"-5e-324", -denorm_min},
      {"2.4703282292062328e-324", denorm_min},
      {"2.4703282292062327e-324", 0.0},
      {"-2.4703282292062327e-324", -0.0},
      {"1e-310", from_bits(0x000012688b70e62bull)},  // checked against an independent converter
      // Largest subnormal and smallest normal; the first two are the inputs that once made
      // other converters loop forever.
      {"2.2250738585072011e-308", from_bits(0x000fffffffffffffull)},
      {"2.2250738585072012e-308", DBL_MIN},
      {"2.2250738585072009e-308", from_bits(0x000fffffffffffffull)},
      {"2.2250738585072014e-308", DBL_MIN},
  };
  for (const real_case& c : cases) expect_parses_to(c.token, c.value);
}

TEST(ParseReal, LongTokensAreReadWhole) {
  // 1 followed by 400 zeros, then scaled back by the exponent.
  expect_parses_to("1" + std::string(400, '0') + "e-400", 1.0);
  // The digit 1 stands in decimal place 501, so the exponent 501 brings it back to exactly 1.
  expect_parses_to("0." + std::string(500, '0') + "1d501", 1.0);
  // Leading zeros must not use up any limit on digits that the conversion may have.
  expect_parses_to("-" + std::string(300, '0') + "2.5", -2.5);
  // Digits beyond the 17th still decide the rounding: 2^53 + 1 is a tie, broken by a far digit.
  expect_parses_to("9007199254740993." + std::string(200, '0'), 9007199254740992.0);
  // The lone 1 lies 201 places after the point, yet it lifts the value above the tie, so the
  // result is the upper neighbour. A conversion that drops far digits would give 9007199254740992.
  expect_parses_to("9007199254740993." + std::string(200, '0') + "1", 9007199254740994.0);
  // The bad character comes after a thousand good ones and must still refuse the token.
  EXPECT_FALSE(parse_real(std::string(1000, '7') + "x").has_value());
}

// Exact decimal text of a non-negative double, "integer.fraction" with 1074 fraction digits,
// enough for every binary fraction a double can hold.
std::string exact_decimal(double value) {
  // Enough for DBL_MAX: 309 integer digits, the point and 1074 fraction digits make 1384
  // characters.
  std::string text(2000, '\0');
  // The smallest subnormal, 2^-1074, needs all 1074 places; other values are padded with zeros,
  // which gives the texts equal fraction lengths for add_decimal.
  const auto result =
      std::to_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed, 1074);
  if (result.ec != std::errc()) return "to_chars failed";
  // to_chars writes no terminator; its pointer marks the end of the text, and the rest of the
  // buffer has to go.
  text.resize(static_cast<std::size_t>(result.ptr - text.data()));
  return text;
}

// Sum of two texts made by exact_decimal (same fraction length).
std::string add_decimal(std::string a, std::string b) {
  const std::size_t a_int = a.find('.');
  const std::size_t b_int = b.find('.');
  // The position of the point is the number of integer digits, so zeros in front of the shorter
  // text line the two points up: 9.5 and 10.5 become 09.5 and 10.5.
  if (a_int < b_int) a.insert(0, b_int - a_int, '0');
  if (b_int < a_int) b.insert(0, a_int - b_int, '0');
  std::string sum(a.size(), '0');
  int carry = 0;
  // Works from the last digit to the first. Testing before decrementing lets the unsigned index
  // reach 0 without wrapping round.
  for (std::size_t i = a.size(); i-- > 0;) {
    // The point keeps its place and the carry passes over it into the integer digits.
    if (a[i] == '.') {
      sum[i] = '.';
      continue;
    }
    const int digit = (a[i] - '0') + (b[i] - '0') + carry;
    sum[i] = static_cast<char>('0' + digit % 10);
    carry = digit / 10;
  }
  // A carry left over adds a digit in front, as in 2^1023 + 2^1023, where 308 integer digits
  // become 309.
  return carry != 0 ? "1" + sum : sum;
}

// Half of a decimal text, exact: one more fraction digit, then trailing zeros (and a bare
// point) removed, so the last digit is never 0.
std::string halve_decimal(std::string text) {
  // The extra place takes up the remainder of an odd last digit: 3.5 is divided as 3.50 and gives
  // 1.75.
  text += '0';
  int remainder = 0;
  // Long division by 2 from the left. The remainder is 0 or 1, so value is at most 19 and the
  // quotient is a single digit.
  for (char& c : text) {
    if (c == '.') continue;
    const int value = remainder * 10 + (c - '0');
    c = static_cast<char>('0' + value / 2);
    remainder = value % 2;
  }
  while (text.back() == '0') text.pop_back();
  // The removal of zeros stops at the point, so zeros of the integer part stay: 20.0 gives 10.00,
  // then "10.", then 10.
  if (text.back() == '.') text.pop_back();
  return text;
}

// The same number as all its digits and a D exponent: "12.345" -> "12345D-3".
std::string with_d_exponent(const std::string& text) {
  const std::size_t point = text.find('.');
  // A whole number, such as the midpoint 2^53 + 1, has no point left after halving. D0 gives it an
  // exponent without changing its value.
  if (point == std::string::npos) return text + "D0";
  // The exponent is minus the count of fraction digits: for "12.345", length 6 and point at 2
  // leave 6 - 2 - 1 = 3.
  return text.substr(0, point) + text.substr(point + 1) + "D-" +
         std::to_string(text.size() - point - 1);
}

// The midpoint is the hardest input for a decimal conversion: hundreds of digits may agree with it
// before a last one settles the direction.
TEST(ParseReal, HalfwayCasesRoundToEvenAndAnyDigitPastTheTieDecides) {
  // Each case is two neighbouring doubles; the exact midpoint text (hundreds of digits for
  // subnormals) must round to the one with the even significand, and the texts just below and
  // just above it to the lower and the upper neighbour.
  const double largest_subnormal = from_bits(0x000fffffffffffffull);
  const double one_up = std::nextafter(1.0, 2.0);
  // 2^1024 is not a double, so exact_decimal cannot write it; add_decimal makes its text from two
  // halves.
  const std::string two_to_1023 = exact_decimal(std::ldexp(1.0, 1023));
  const struct {
    const char* what;
    // Exact texts, not rounded ones: an error in the last place would move the midpoint and turn
    // the tie into an ordinary case.
    std::string lower_text, upper_text;
    // tie is the neighbour with the even significand. Subnormals are whole multiples of
    // denorm_min, so 1.5 units go up to 2 and 2.5 units go down to 2.
    double lower, upper, tie;
  } cases[] = {
      {"zero and denorm_min", exact_decimal(0.0), exact_decimal(denorm_min), 0.0, denorm_min, 0.0},
      {"first two subnormals", exact_decimal(denorm_min), exact_decimal(2 * denorm_min),
       denorm_min, 2 * denorm_min, 2 * denorm_min},
      {"second and third subnormals", exact_decimal(2 * denorm_min),
       exact_decimal(3 * denorm_min), 2 * denorm_min, 3 * denorm_min, 2 * denorm_min},
      {"largest subnormal and DBL_MIN", exact_decimal(largest_subnormal), exact_decimal(DBL_MIN),
       largest_subnormal, DBL_MIN, DBL_MIN},
      {"1 and its successor", exact_decimal(1.0), exact_decimal(one_up), 1.0, one_up, 1.0},
      {"successors of 1", exact_decimal(one_up), exact_decimal(std::nextafter(one_up, 2.0)),
       one_up, std::nextafter(one_up, 2.0), std::nextafter(one_up, 2.0)},
      {"2^53 and 2^53 + 2", exact_decimal(9007199254740992.0), exact_decimal(9007199254740994.0),
       9007199254740992.0, 9007199254740994.0, 9007199254740992.0},
      {"0.1 and its successor", exact_decimal(0.1), exact_decimal(std::nextafter(0.1, 1.0)), 0.1,
       std::nextafter(0.1, 1.0), bits(0.1) % 2 == 0 ? 0.1 : std::nextafter(0.1, 1.0)},
      // Past DBL_MAX the next step would be 2^1024; its midpoint rounds up to infinity because
      // DBL_MAX has an odd significand.
      {"DBL_MAX and 2^1024", exact_decimal(DBL_MAX), add_decimal(two_to_1023, two_to_1023),
       DBL_MAX, inf, inf},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string tie = halve_decimal(add_decimal(c.lower_text, c.upper_text));
    // The next step lowers the last digit by one, which on a 0 would give a character that is no
    // digit.
    ASSERT_NE(tie.back(), '0');
    // Just below: the last digit one less, then nines; just above: a far 1 appended.
    std::string below = tie;
    // Together with the nines this stays just under the midpoint: 9007199254740993 becomes
    // 9007199254740992.9999999999.
    below.back() = static_cast<char>(below.back() - 1);
    // A whole midpoint needs a point first, or the appended digits would make the number ten
    // thousand million times larger instead of nudging it.
    const std::string far = tie.find('.') == std::string::npos ? "." : "";
    below += far + "9999999999";
    const std::string above = tie + far + "0000000001";
    expect_parses_to(tie, c.tie);
    expect_parses_to(below, c.lower);
    expect_parses_to(above, c.upper);
    // Rounding to nearest is symmetric, so the negated tokens must give the negated results. For
    // the tie between zero and denorm_min that is -0.0.
    expect_parses_to("-" + tie, -c.tie);
    expect_parses_to("-" + below, -c.lower);
    expect_parses_to("-" + above, -c.upper);
    // The same value without a point moves the scale into the exponent. The midpoint below
    // denorm_min then ends in D-1075, and only digits and exponent taken together give the right
    // result.
    expect_parses_to(with_d_exponent(tie), c.tie);
    expect_parses_to(with_d_exponent(above), c.upper);
  }
}

// ---------------------------------------------------------------------------------------------
// read_record, on a source in memory and on an open file: both must read alike.

enum class source_kind { memory, file };

// Runs each test on both kinds of source. A test calls open first and then read, which continues
// where the previous read stopped. The fixture keeps the text, the file and the source for the
// length of the test.
class ReadRecord : public ::testing::TestWithParam<source_kind> {
 protected:
  // Also runs when a test stops early on an ASSERT. Closing a file made by tmpfile deletes it; in
  // the memory runs there is none and the pointer stays null.
  void TearDown() override {
    if (file_ != nullptr) std::fclose(file_);
  }

  void open(std::string_view text) {
    // The argument is often a view of a temporary string that is gone once open returns, so the
    // source is built from the fixture's own copy.
    text_ = text;
    if (GetParam() == source_kind::memory) {
      source_ = source_from_text(text_);
      return;
    }
    file_ = std::tmpfile();
    ASSERT_NE(file_, nullptr);
    // Writes by length, so that NUL bytes in a test's text reach the file too.
    ASSERT_EQ(std::fwrite(text_.data(), 1, text_.size(), file_), text_.size());
    // Goes back to the start of the text, and C also requires a repositioning between writing to a
    // stream and reading from it.
    std::rewind(file_);
    source_ = source_from_file(file_);
  }

  read_result read(std::initializer_list<record_item> items) {
    // The span refers to the array behind the braces at the call, which lasts until the call is
    // over. Nothing may keep it longer.
    return read_record(source_, std::span(items.begin(), items.size()));
  }

  // Reads the next record as one text item, to show where the previous read left off.
  std::string next_text() {
    std::string word;
    const read_result result = read({text_item{&word, file_name_width}});
    // A failure comes back as its number in angle brackets, so one string comparison shows either
    // the next word or why there was none.
    return result ? word : "<" + std::to_string(static_cast<int>(result.failure)) + ">";
  }

  std::string text_;
  std::FILE* file_ = nullptr;
  line_source source_;
};

// Taken from the enumeration, so the expected text stays right if the enumerators are renumbered.
constexpr int end_marker = static_cast<int>(read_failure::end_of_source);
const std::string at_end = "<" + std::to_string(end_marker) + ">";

// A record goes on over as many lines as its items need, and a line of separators alone counts as
// empty. Once name is filled, "rest of line" is dropped, so the following read starts at "next".
TEST_P(ReadRecord, FillsItemsAcrossLinesSkippingEmptyOnes) {
  open("\n  \n3\n\n,\t,\r\n 2.5\n\n name rest of line\nnext\n");
  std::int32_t n = 0;
  double x = 0.0;
  std::string name;
  const read_result result = read({&n, &x, text_item{&name, file_name_width}});
  EXPECT_TRUE(result);
  EXPECT_EQ(result.failure, read_failure::none);
  EXPECT_EQ(n, 3);
  EXPECT_EQ(x, 2.5);
  EXPECT_EQ(name, "name");
  EXPECT_EQ(next_text(), "next");
  EXPECT_EQ(next_text(), at_end);
}

// The numbers after the first record's comment would be wrong labels if the rest of the line were
// kept. The last record also shows that a missing line feed does no harm.
TEST_P(ReadRecord, SkipsWhateverFollowsTheLastItemOnItsLine) {
  open("k1 1.5 ! comment 9 9\nk2\n2.5 trailing words, 7\r\nk3 3.5");
  std::string label;
  double value = 0.0;
  const double expected[] = {1.5, 2.5, 3.5};
  const char* labels[] = {"k1", "k2", "k3"};
  for (int k = 0; k < 3; ++k) {
    ASSERT_TRUE(read({text_item{&label, parameter_label_width}, &value})) << "record " << k;
    EXPECT_EQ(label, labels[k]);
    EXPECT_EQ(value, expected[k]);
  }
  EXPECT_EQ(next_text(), at_end);
}

TEST_P(ReadRecord, SeparatesByCommasTabsAndCarriageReturns) {
  open("1,2,,3\r\n4\t5 , 6\r\n");
  double a = 0, b = 0, c = 0;
  ASSERT_TRUE(read({&a, &b, &c}));
  EXPECT_EQ(a, 1.0);
  EXPECT_EQ(b, 2.0);
  EXPECT_EQ(c, 3.0);  // ",," is one separator, not an empty item
  ASSERT_TRUE(read({&a, &b, &c}));
  EXPECT_EQ(a, 4.0);
  EXPECT_EQ(b, 5.0);
  EXPECT_EQ(c, 6.0);
}

// The literals 256 and 40 pin the two field widths. The third label is exactly 40 long and must
// come through whole.
TEST_P(ReadRecord, CutsTextTokensToTheirFieldWidth) {
  const std::string name300 = std::string(256, 'n') + std::string(44, 'X');
  const std::string label50 = std::string(40, 'l') + std::string(10, 'Y');
  const std::string label40 = std::string(40, 'z');
  open(name300 + "\n" + label50 + " 1.25\n" + label40 + " 2\n");
  std::string text;
  double value = 0.0;
  ASSERT_TRUE(read({text_item{&text, file_name_width}}));
  EXPECT_EQ(text, std::string(256, 'n'));
  ASSERT_TRUE(read({text_item{&text, parameter_label_width}, &value}));
  EXPECT_EQ(text, std::string(40, 'l'));
  EXPECT_EQ(value, 1.25);  // the cut part of the label is not taken for the value
  ASSERT_TRUE(read({text_item{&text, parameter_label_width}, &value}));
  EXPECT_EQ(text, label40);
  EXPECT_EQ(value, 2.0);
}

// What the item asks for decides how a token is judged: "1.5abc" would fail as a real but is good
// as text.
TEST_P(ReadRecord, TextItemTakesAnyTokenEvenANumberOrAMalformedOne) {
  open("1.5abc 7\n");
  std::string text;
  double value = 0.0;
  ASSERT_TRUE(read({text_item{&text, file_name_width}, &value}));
  EXPECT_EQ(text, "1.5abc");
  EXPECT_EQ(value, 7.0);
}

TEST_P(ReadRecord, FailedReadKeepsEarlierItemsAndLeavesUnfilledRealsNaN) {
  open("1.5 x 3\n4 5 6\n");
  // The start value 7 is in none of the texts read here, so an item the failed read did not touch
  // would show.
  double a = 7, b = 7, c = 7;
  const read_result failed = read({&a, &b, &c});
  EXPECT_FALSE(failed);
  EXPECT_EQ(failed.failure, read_failure::not_a_number);
  EXPECT_EQ(failed.bad_token, "x");
  EXPECT_EQ(a, 1.5);
  EXPECT_TRUE(std::isnan(b));
  EXPECT_TRUE(std::isnan(c));
  // The "3" after the bad token went with the rest of its line.
  ASSERT_TRUE(read({&a, &b, &c}));
  EXPECT_EQ(a, 4.0);
  EXPECT_EQ(b, 5.0);
  EXPECT_EQ(c, 6.0);
}

// An integer or a text has no value that could mark it as unfilled, so these keep what they held,
// while reals become NaN. The final read gets -1, which shows that either failure used up just its
// own line.
TEST_P(ReadRecord, FailedReadLeavesUnfilledIntegerAndTextItemsUnchanged) {
  open("5 1.5abc 2 w\n1.5 2 w\n-1\n");
  std::int32_t n = 9;
  double x = 7, y = 7;
  std::string word = "before";
  const read_result bad_real = read({&n, &x, &y, text_item{&word, file_name_width}});
  EXPECT_EQ(bad_real.failure, read_failure::not_a_number);
  EXPECT_EQ(bad_real.bad_token, "1.5abc");
  EXPECT_EQ(n, 5);
  EXPECT_TRUE(std::isnan(x));
  EXPECT_TRUE(std::isnan(y));
  EXPECT_EQ(word, "before");

  n = 9;
  x = 7;
  const read_result bad_int = read({&n, &x, text_item{&word, file_name_width}});
  EXPECT_EQ(bad_int.failure, read_failure::not_a_number);
  EXPECT_EQ(bad_int.bad_token, "1.5");
  EXPECT_EQ(n, 9);
  EXPECT_TRUE(std::isnan(x));
  EXPECT_EQ(word, "before");

  ASSERT_TRUE(read({&n}));
  EXPECT_EQ(n, -1);
}

// The line dropped is the one with the bad token, here the second with its 7. The first line was
// already used up, and reading resumes at "8 9 10".
TEST_P(ReadRecord, FailureOnALaterLineSkipsOnlyThatLine) {
  open("1\n2 bad 7\n8 9 10\n");
  double a = 0, b = 0, c = 0;
  const read_result failed = read({&a, &b, &c});
  EXPECT_EQ(failed.failure, read_failure::not_a_number);
  EXPECT_EQ(a, 1.0);
  EXPECT_EQ(b, 2.0);
  EXPECT_TRUE(std::isnan(c));
  ASSERT_TRUE(read({&a, &b, &c}));
  EXPECT_EQ(a, 8.0);
  EXPECT_EQ(b, 9.0);
  EXPECT_EQ(c, 10.0);
}

// A value one above the 32-bit range is treated like any bad token: the item is unchanged and the
// next line is read normally.
TEST_P(ReadRecord, IntegerOutOfRangeFailsTheRead) {
  open("2147483648\n2147483647\n");
  std::int32_t n = 3;
  EXPECT_EQ(read({&n}).failure, read_failure::not_a_number);
  EXPECT_EQ(n, 3);
  ASSERT_TRUE(read({&n}));
  EXPECT_EQ(n, 2147483647);
}

// Running out in the middle of a record keeps the items already filled. Reading again at the end
// gives the same failure, and then all the reals are NaN.
TEST_P(ReadRecord, EndOfSourceFailsAndLeavesUnfilledRealsNaN) {
  open("1 2\n\n");
  double a = 7, b = 7, c = 7;
  const read_result short_read = read({&a, &b, &c});
  EXPECT_EQ(short_read.failure, read_failure::end_of_source);
  EXPECT_EQ(short_read.bad_token, "");
  EXPECT_EQ(a, 1.0);
  EXPECT_EQ(b, 2.0);
  EXPECT_TRUE(std::isnan(c));

  a = b = c = 7;
  EXPECT_EQ(read({&a, &b, &c}).failure, read_failure::end_of_source);
  EXPECT_TRUE(std::isnan(a));
  EXPECT_TRUE(std::isnan(b));
  EXPECT_TRUE(std::isnan(c));
}

TEST_P(ReadRecord, EmptySourceEndsAtOnce) {
  open("");
  double a = 7;
  EXPECT_EQ(read({&a}).failure, read_failure::end_of_source);
  EXPECT_TRUE(std::isnan(a));
}

TEST_P(ReadRecord, LastLineWithoutLineFeedIsRead) {
  open("1 2\n3");
  double a = 0, b = 0;
  ASSERT_TRUE(read({&a, &b}));
  ASSERT_TRUE(read({&a}));
  EXPECT_EQ(a, 3.0);
  EXPECT_EQ(read({&a}).failure, read_failure::end_of_source);
}

// The rest of a line is dropped only after an item has been filled from it; with no items no line
// is begun, so the 1 is still there.
TEST_P(ReadRecord, ReadOfNoItemsConsumesNothing) {
  open("1\n");
  EXPECT_TRUE(read({}));
  double a = 0;
  ASSERT_TRUE(read({&a}));
  EXPECT_EQ(a, 1.0);
}

// All the tokens have small, plain values, so length is the only thing that can make one fail.
TEST_P(ReadRecord, NumbersUpToTheLongestTokenAreReadAndLongerOnesFail) {
  // Leading zeros make tokens of any length with a plain value.
  const std::string longest_real = std::string(max_number_chars - 3, '0') + "2.5";
  // One zero more than longest_real, which is max_number_chars - 3 zeros and the three characters
  // of "2.5". The value is still 2.5.
  const std::string too_long_real = "0" + longest_real;
  const std::string longest_int = std::string(max_number_chars - 1, '0') + "7";
  open(longest_real + "\n" + too_long_real + " 9\n" + longest_int + "\n0" + longest_int + "\nend\n");
  double x = 0.0;
  std::int32_t n = 0;
  ASSERT_TRUE(read({&x}));
  EXPECT_EQ(x, 2.5);
  const read_result too_long = read({&x});
  EXPECT_EQ(too_long.failure, read_failure::not_a_number);
  // The token is max_number_chars + 1 long, so this is the whole of it. The 9 after it is dropped
  // with the line.
  EXPECT_EQ(too_long.bad_token, too_long_real.substr(0, max_number_chars + 1));
  EXPECT_TRUE(std::isnan(x));
  ASSERT_TRUE(read({&n}));
  EXPECT_EQ(n, 7);
  EXPECT_EQ(read({&n}).failure, read_failure::not_a_number);
  EXPECT_EQ(next_text(), "end");
}

TEST_P(ReadRecord, LongLinesAndTokensAcrossBlockBoundariesReadAsShortOnes) {
  // A file is taken a few thousand characters at a time: tokens that straddle a block of
  // 4095 or of 16383, a label far longer than its field and a line of millions of characters
  // after the last item.
  std::string junk;
  // Makes 1.6 million characters that the read must pass over to reach the next line.
  for (int i = 0; i < 400000; ++i) junk += "xyz ";
  // Counted from 0 in its line, the first number covers 4090 to 4096 and so crosses the end of a
  // block of 4095. The second starts at 16380 and has its last digit at 16383, just past a block
  // of 16383.
  const std::string straddling =
      std::string(4090, ' ') + "12345.5" + std::string(16380 - 4097, ' ') + "6.25";
  // The part of the label that is cut off spans many blocks, and the value after it must still be
  // found.
  const std::string long_label = std::string(100000, 'L') + " 3.25";
  open("k 1.5 " + junk + "\n" + straddling + "\n" + long_label + "\n2.5\n");
  std::string label;
  double value = 0.0;
  ASSERT_TRUE(read({text_item{&label, parameter_label_width}, &value}));
  EXPECT_EQ(label, "k");
  EXPECT_EQ(value, 1.5);
  double second = 0.0;
  ASSERT_TRUE(read({&value, &second}));
  EXPECT_EQ(value, 12345.5);
  EXPECT_EQ(second, 6.25);
  ASSERT_TRUE(read({text_item{&label, parameter_label_width}, &value}));
  EXPECT_EQ(label, std::string(parameter_label_width, 'L'));
  EXPECT_EQ(value, 3.25);
  ASSERT_TRUE(read({&value}));
  EXPECT_EQ(value, 2.5);
  EXPECT_EQ(next_text(), at_end);
}

TEST_P(ReadRecord, NulBytesAreCharactersOfTheirToken) {
  // The length is given because a string made from the bare literal would end at the first NUL.
  open(std::string("ab\0cd 1.5\n\0\n2\n", 15));
  std::string text;
  double value = 0.0;
  ASSERT_TRUE(read({text_item{&text, file_name_width}, &value}));
  EXPECT_EQ(text, std::string("ab\0cd", 5));
  EXPECT_EQ(value, 1.5);
  EXPECT_EQ(read({&value}).failure, read_failure::not_a_number) << "a lone NUL is a token";
  ASSERT_TRUE(read({&value}));
  EXPECT_EQ(value, 2.0);
}

// Without the last argument the runs would be named by index; with it a failing test says Memory
// or File.
INSTANTIATE_TEST_SUITE_P(BothSources, ReadRecord,
                         ::testing::Values(source_kind::memory, source_kind::file),
                         [](const ::testing::TestParamInfo<source_kind>& kind) {
                           return kind.param == source_kind::memory ? "Memory" : "File";
                         });

// ---------------------------------------------------------------------------------------------
// The formatter

std::string formatted(double value) {
  // A heap buffer of exactly the documented size, so that any overrun is caught by the
  // address sanitizer.
  std::vector<char> buffer(1 + max_real_chars);
  // The returned pointer is one past the last character written, and it alone marks the end of the
  // text.
  char* end = append_real(buffer.data(), value);
  return std::string(buffer.data(), end);
}

// Checks " [-]d.dddddddddddddddde[+-]dd[d]" with 17 significant digits, the first non-zero
// unless the value is zero.
::testing::AssertionResult has_seventeen_significant_digits(const std::string& text,
                                                            double value) {
  std::size_t i = 0;
  auto fail = [&](const char* why) {
    return ::testing::AssertionFailure() << why << " in '" << text << "' for " << hex_bits(value);
  };
  // Checks the bound first, so the scan can run up to the end of a text that is too short.
  auto digit = [&](std::size_t at) { return at < text.size() && text[at] >= '0' && text[at] <= '9'; };
  if (text.empty() || text[i++] != ' ') return fail("no leading blank");
  // Uses the sign bit and not a comparison with zero, because -0.0 must be written with its minus.
  if (std::signbit(value)) {
    if (i >= text.size() || text[i++] != '-') return fail("no minus sign");
  }
  if (!digit(i)) return fail("no leading digit");
  // A leading 0 would use up one of the 17 digits and leave only 16 significant ones. Subnormals
  // are held to this as well.
  if (value != 0.0 && text[i] == '0') return fail("leading zero digit");
  ++i;
  if (i >= text.size() || text[i++] != '.') return fail("no point after the first digit");
  // Sixteen digits after the point, with the one before it, make 17, enough to bring any double
  // back exactly.
  for (int k = 0; k < 16; ++k, ++i) {
    if (!digit(i)) return fail("fewer than 17 digits");
  }
  if (i >= text.size() || (text[i] != 'e' && text[i] != 'E')) return fail("no exponent after 17 digits");
  ++i;
  if (i >= text.size() || (text[i] != '+' && text[i] != '-')) return fail("unsigned exponent");
  ++i;
  const std::size_t exponent_start = i;
  while (digit(i)) ++i;
  // Two digits at least, as in e+00, and three where needed, as in e-324.
  if (i - exponent_start < 2 || i - exponent_start > 3) return fail("exponent of odd length");
  if (i != text.size()) return fail("text after the exponent");
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult round_trips(double value) {
  const std::string text = formatted(value);
  if (text.size() > 1 + max_real_chars) {
    return ::testing::AssertionFailure() << "'" << text << "' is longer than max_real_chars";
  }
  if (text.empty() || text[0] != ' ') {
    return ::testing::AssertionFailure() << "'" << text << "' has no leading blank";
  }
  // The blank separates items on a line and is no part of the number, so it is taken off before
  // parsing.
  const std::optional<double> back = parse_real(std::string_view(text).substr(1));
  if (!back) return ::testing::AssertionFailure() << "'" << text << "' is refused by the reader";
  // NaN is written without sign or payload, so its pattern cannot come back. Other values, zeros
  // included, must match in every bit.
  if (std::isnan(value) ? !std::isnan(*back) : bits(*back) != bits(value)) {
    return ::testing::AssertionFailure() << hex_bits(value) << " -> '" << text << "' -> "
                                         << hex_bits(*back);
  }
  // Infinity and NaN are written as words, so the check of digits applies to finite values only.
  if (std::isfinite(value)) return has_seventeen_significant_digits(text, value);
  return ::testing::AssertionSuccess();
}

// The digits are those of the stored double and not the shortest text that reads back: 273.15 is
// held as a slightly smaller value and shows as 2.7314999999999998e+02.
TEST(AppendReal, WritesKnownValuesInScientificFormWithSeventeenDigits) {
  const struct {
    double value;
    std::string_view text;
  } cases[] = {
      {0.1, " 1.0000000000000001e-01"},
      {1.5, " 1.5000000000000000e+00"},
      {-250.0, " -2.5000000000000000e+02"},
      {0.0, " 0.0000000000000000e+00"},
      {-0.0, " -0.0000000000000000e+00"},
      {273.15, " 2.7314999999999998e+02"},
      {DBL_MAX, " 1.7976931348623157e+308"},
      {-DBL_MAX, " -1.7976931348623157e+308"},
      {DBL_MIN, " 2.2250738585072014e-308"},
      {denorm_min, " 4.9406564584124654e-324"},
      {-denorm_min, " -4.9406564584124654e-324"},
      {1e100, " 1.0000000000000000e+100"},
      {inf, " Infinity"},
      {-inf, " -Infinity"},
      {std::numeric_limits<double>::quiet_NaN(), " NaN"},
      {-std::numeric_limits<double>::quiet_NaN(), " NaN"},  // a NaN's sign is not shown
      {from_bits(0x7ff0000000000001ull), " NaN"},           // nor its payload
  };
  for (const auto& c : cases) EXPECT_EQ(formatted(c.value), c.text) << hex_bits(c.value);
}

// Random patterns spread evenly over the exponents, unlike random numbers from an interval. About
// one in 2048 is an infinity or a NaN.
TEST(AppendReal, RandomBitPatternsOverTheWholeRangeRoundTrip) {
  std::mt19937_64 random(20240601u);
  for (int i = 0; i < 200000; ++i) {
    ASSERT_TRUE(round_trips(from_bits(random())));
  }
}

// Only about one random pattern in 2048 is subnormal or zero, so these get a loop of their own
// that keeps just the sign and the 52 fraction bits.
TEST(AppendReal, SubnormalsZerosAndExtremesRoundTrip) {
  std::mt19937_64 random(77u);
  for (int i = 0; i < 20000; ++i) {
    // Exponent field zero: every subnormal, both signs.
    const std::uint64_t pattern = random() & 0x800fffffffffffffull;
    ASSERT_TRUE(round_trips(from_bits(pattern)));
  }
  const double specials[] = {
      0.0, -0.0, DBL_MAX, -DBL_MAX, DBL_MIN, -DBL_MIN, denorm_min, -denorm_min,
      from_bits(0x000fffffffffffffull), from_bits(0x0010000000000001ull),
      std::nextafter(DBL_MAX, 0.0), 2 * denorm_min, 1.0, std::nextafter(1.0, 0.0),
      std::nextafter(1.0, 2.0), 9007199254740993.0, 1e23, 5e-324, 0.1, 1.0 / 3.0,
      inf, -inf, std::numeric_limits<double>::quiet_NaN(),
      std::numeric_limits<double>::signaling_NaN(), -std::numeric_limits<double>::quiet_NaN(),
  };
  for (const double value : specials) EXPECT_TRUE(round_trips(value));
  EXPECT_TRUE(std::signbit(*parse_real(formatted(-0.0).substr(1))));
}

TEST(AppendReal, EveryPowerOfTwoAndItsNeighboursRoundTrip) {
  // The decimal digits change most abruptly at binade edges.
  for (int e = -1074; e <= 1023; ++e) {
    const double p = std::ldexp(1.0, e);
    ASSERT_TRUE(round_trips(p));
    ASSERT_TRUE(round_trips(std::nextafter(p, 0.0)));
    ASSERT_TRUE(round_trips(std::nextafter(p, inf)));
    ASSERT_TRUE(round_trips(-p));
  }
}

TEST(AppendInt, WritesOneBlankAndPlainDigits) {
  const struct {
    std::int32_t value;
    std::string_view text;
  } cases[] = {{0, " 0"}, {7, " 7"}, {-365, " -365"}, {2147483647, " 2147483647"},
               {-2147483647 - 1, " -2147483648"}};
  for (const auto& c : cases) {
    // Exactly the blank and the longest number, so the lowest value, with its 11 characters, fills
    // the buffer to the end.
    std::vector<char> buffer(1 + max_int_chars);
    char* end = append_int(buffer.data(), c.value);
    EXPECT_EQ(std::string(buffer.data(), end), c.text);
  }
}

// The text passes through unchanged between the blank and the line feed, so an empty text still
// gives a line of one blank.
TEST(FreeFormLine, StartsWithOneBlankAndEndsWithALineFeed) {
  EXPECT_EQ(text_line("read data start"), " read data start\n");
  EXPECT_EQ(text_line("Model inializing! "), " Model inializing! \n");  // trailing blank kept
  EXPECT_EQ(text_line(""), " \n");
  EXPECT_EQ(real_line(1.5), " 1.5000000000000000e+00\n");
  EXPECT_EQ(real_line(std::numeric_limits<double>::quiet_NaN()), " NaN\n");
  EXPECT_EQ(real_line(-DBL_MAX), " -1.7976931348623157e+308\n");
}

TEST(FreeFormLine, RecordLineHoldsTheNumberThenEachRealSeparatedByOneBlank) {
  const double values[] = {1.0, -0.0, std::numeric_limits<double>::quiet_NaN(), -inf, 0.1};
  EXPECT_EQ(record_line(7, values),
            " 7 1.0000000000000000e+00 -0.0000000000000000e+00 NaN -Infinity "
            "1.0000000000000001e-01\n");
  // Without reals the line ends right after the number, with no blank left hanging.
  EXPECT_EQ(record_line(-2147483647 - 1, {}), " -2147483648\n");

  // The widest possible line: every item at its longest.
  const std::vector<double> widest(22, -DBL_MAX);
  const std::string line = record_line(-2147483647 - 1, widest);
  // One blank and the number, a blank and a real 22 times, then the line feed. With 11 characters
  // for the number and 24 for the real this is 1 + 11 + 22 * 25 + 1 = 563.
  EXPECT_EQ(line.size(), 1 + max_int_chars + widest.size() * (1 + max_real_chars) + 1);
  std::size_t pos = 0;
  EXPECT_EQ(next_token(line, pos), "-2147483648");
  for (std::size_t k = 0; k < widest.size(); ++k) {
    EXPECT_EQ(parse_real(next_token(line, pos)), -DBL_MAX) << "item " << k;
  }
  EXPECT_EQ(next_token(line, pos), "");
}

TEST(FreeFormLine, RecordLineReadsBackThroughTheRecordReader) {
  std::mt19937_64 random(5u);
  std::vector<double> values(21);
  std::string text;
  for (int line = 0; line < 50; ++line) {
    for (double& v : values) v = from_bits(random());
    text += record_line(line, values);
  }
  // Made only after the text is complete, since appending could move the characters to new
  // storage.
  line_source source = source_from_text(text);
  // The same seed gives the same values again, so they need not be stored. This holds only while
  // they are drawn in the order of writing, 21 to a line.
  std::mt19937_64 replay(5u);
  for (int line = 0; line < 50; ++line) {
    std::int32_t number = -1;
    std::vector<double> back(values.size());
    std::vector<record_item> items{&number};
    // The items point into back, so it has its full size before this and must not grow until the
    // record is read.
    for (double& v : back) items.emplace_back(&v);
    ASSERT_TRUE(read_record(source, items)) << "line " << line;
    EXPECT_EQ(number, line);
    for (const double v : back) {
      const double expected = from_bits(replay());
      // Some of the drawn patterns are NaNs, and their payload is lost in writing.
      if (std::isnan(expected)) {
        EXPECT_TRUE(std::isnan(v));
      } else {
        EXPECT_EQ(bits(v), bits(expected));
      }
    }
  }
}

}  // namespace
}  // namespace quillmoss
