// Regular expressions: substitution with references, compile and execution
// error reports, error texts, matching and the null-expression checks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "basekit/octstr.h"
#include "basekit/regex.h"
#include "tests/support/testutil.h"

namespace {

// Checks the regular expression wrappers by comparing their results and the log lines they write
// to standard error. Substitution and matching run both from pattern text and from a compiled
// expression, which the test must destroy itself. Failure tests capture stderr around the call,
// then compare the log with the error text fetched from the library, so no wording is fixed here.
// The fixture's scope object lives as long as one test, and the null-expression checks run in
// child processes because the call ends the process.
class RegexTest : public testing::Test {
protected:
    BasekitScope scope;
};

const char *const NO_RESULT = nullptr;

// Takes ownership: the string is copied out and then destroyed, so a call result can be passed
// straight in. Null becomes "<null>", which lets a missing result be compared like any text and
// differ from an empty one.
std::string take(Octstr *os)
{
    // Copying by length rather than up to the first zero byte keeps the whole content.
    std::string s = os ? std::string(octstr_get_cstr(os), (size_t)octstr_len(os)) : "<null>";
    octstr_destroy(os);
    return s;
}

// Whether `err` holds "failed: " followed by the library's text for one
// of its compile error codes.
bool names_a_compile_error(const std::string &err)
{
    // Tries codes from 1 up to, but not including, REGEX_NOMATCH, since no match is not a compile
    // error. The text is fetched without an expression because a failed compile leaves none.
    for (int code = 1; code < REGEX_NOMATCH; ++code) {
        Octstr *text = gw_regex_error(code, nullptr);
        bool found = err.find("failed: " + std::string(octstr_get_cstr(text))) != std::string::npos;
        octstr_destroy(text);
        if (found)
            return true;
    }
    return false;
}

// One row of the substitution table: `rule` is the replacement template, in which & and $0 to $9
// stand for matched parts.
struct SubstCase {
    const char *name;
    const char *pattern, *text, *rule;
    const char *expected; // NO_RESULT for null
};

TEST_F(RegexTest, SubstitutionExpandsReferences)
{
    const std::vector<SubstCase> cases = {
        {"groups reordered", "^([a-z]+)@([a-z.]+)$", "joe@example.org", "$2:$1", "example.org:joe"},
        {"ampersand is the whole match", "b+", "abbbc", "[&]", "[bbb]"},
        {"dollar zero is the whole match", "b+", "abbbc", "[$0]", "[bbb]"},
        {"nine groups", "(a)(b)(c)(d)(e)(f)(g)(h)(i)", "abcdefghi", "$9$8$1", "iha"},
        {"only one digit is a reference", "(a)", "a", "$10", "a0"},
        {"escaped ampersand and dollar", "(a)", "a", "\\& \\$1 $1", "& $1 a"},
        {"other backslashes kept", "(a)", "a", "\\x\\\\&\\", "\\x\\&\\"},
        {"dollar without a digit kept", "(a)", "a", "$ $x $", "$ $x $"},
        {"group not taking part adds nothing", "(x)?b", "ab", "<$1>", "<>"},
        {"empty group adds nothing", "a(b*)c", "ac", "<$1>", "<>"},
        {"group beyond the pattern adds nothing", "(a)", "a", "<$5>", "<>"},
        {"case is ignored", "HEL+O", "say hello", "&!", "hello!"},
        {"rule only, text not copied", "o", "foo", "0", "0"},
        {"no match", "z", "abc", "x", NO_RESULT},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string expected = c.expected ? c.expected : "<null>";
        // This route compiles the pattern internally and must ignore case by itself, as the HEL+O
        // row shows.
        EXPECT_EQ(expected, take(gw_regex_subst(Os(c.pattern), Os(c.text), Os(c.rule))));

        // The same row through a compiled expression, where ignoring case has to be requested by
        // flag to get an equal result.
        Regex *preg = gw_regex_comp(Os(c.pattern), REGEX_ICASE);
        ASSERT_NE(nullptr, preg);
        EXPECT_EQ(expected, take(gw_regex_subst_pre(preg, Os(c.text), Os(c.rule))));
        gw_regex_destroy(preg);
    }
}

TEST_F(RegexTest, CompileFailureIsLoggedWithTheLibraryText)
{
    testing::internal::CaptureStderr();
    Regex *preg = gw_regex_comp(Os("a(b"), 0);
    // Must stay directly below the compile call: the log names the caller's line, and the
    // subtraction of 1 points back at it.
    int line = __LINE__ - 1;
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(nullptr, preg);
    // The line inside regex.cpp is matched by digits only, so edits there don't break the test,
    // while the caller's line must be exact.
    std::string pattern =
        re_literal("ERROR: basekit/regex.cpp:") + "[0-9]+" +
        re_literal(": gw_regex_comp_real: regex compilation `a(b' failed: ") + "[^\n]+" +
        re_literal(" (Called from tests/basekit/regex_test.cpp:" + std::to_string(line) +
                   ":TestBody.)");
    EXPECT_TRUE(testing::internal::RE::PartialMatch(err, pattern.c_str())) << err;
    EXPECT_TRUE(names_a_compile_error(err)) << err;

    // Substitution and matching answer "nothing" for a pattern that does
    // not compile, after the same report.
    testing::internal::CaptureStderr();
    EXPECT_EQ(nullptr, gw_regex_subst(Os("["), Os("abc"), Os("x")));
    // The 0 is the same answer as for no match, so only the log tells the two apart.
    EXPECT_EQ(0, gw_regex_match(Os("["), Os("abc")));
    err = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, err.find("regex compilation `[' failed: ")) << err;
    EXPECT_TRUE(names_a_compile_error(err)) << err;
}

TEST_F(RegexTest, ExecutionErrorsAreLoggedAndReturned)
{
    // A pattern compiled for UTF-8 refuses a subject that is not UTF-8.
    Regex *preg = gw_regex_comp(Os("a"), REGEX_UTF);
    ASSERT_NE(nullptr, preg);
    RegexMatch m[1];
    testing::internal::CaptureStderr();
    // The byte 0xff never occurs in valid UTF-8, so execution fails before any matching can be
    // decided.
    int rc = gw_regex_exec(preg, Os("\xff"), 1, m, 0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(0, rc);
    EXPECT_NE(REGEX_NOMATCH, rc);
    // Needs the returned code and the live expression, so it comes before the destroy at the end
    // of the test.
    Octstr *text = gw_regex_error(rc, preg);
    std::string pattern = re_literal("ERROR: basekit/regex.cpp:") + "[0-9]+" +
                          re_literal(": gw_regex_exec_real: regex execution on `\xff' failed: " +
                                     std::string(octstr_get_cstr(text)) +
                                     " (Called from tests/basekit/regex_test.cpp:") +
                          "[0-9]+" + re_literal(":TestBody.)");
    octstr_destroy(text);
    EXPECT_TRUE(testing::internal::RE::PartialMatch(err, pattern.c_str())) << err;
    testing::internal::CaptureStderr();
    // Matching turns the execution error into a plain 0. The capture only keeps the expected
    // report out of the test output.
    EXPECT_EQ(0, gw_regex_match_pre(preg, Os("\xff")));
    testing::internal::GetCapturedStderr();

    // No match is an answer, not an error.
    testing::internal::CaptureStderr();
    EXPECT_EQ(REGEX_NOMATCH, gw_regex_exec(preg, Os("b"), 1, m, 0));
    EXPECT_EQ(0, gw_regex_exec(preg, Os("xa"), 1, m, 0));
    err = testing::internal::GetCapturedStderr();
    // Offsets count from 0 and the end is exclusive: in "xa" the a spans 1 to 2.
    EXPECT_EQ(1, m[0].rm_so);
    EXPECT_EQ(2, m[0].rm_eo);
    EXPECT_EQ(std::string::npos, err.find("ERROR")) << err;
    gw_regex_destroy(preg);
    // Destroying null must be harmless, so callers need not check a failed compile before cleaning
    // up.
    gw_regex_destroy(nullptr);
}

TEST_F(RegexTest, ErrorTextsDifferByCode)
{
    Octstr *nomatch = gw_regex_error(REGEX_NOMATCH, nullptr);
    Octstr *other = gw_regex_error(1, nullptr);
    EXPECT_GT(octstr_len(nomatch), 0);
    EXPECT_GT(octstr_len(other), 0);
    EXPECT_NE(0, octstr_compare(nomatch, other));
    octstr_destroy(nomatch);
    octstr_destroy(other);
}

TEST_F(RegexTest, Matching)
{
    struct Case {
        const char *pattern, *text;
        int expected;
    };
    // The empty pattern matches any text, whereas an empty text fails a pattern that needs a
    // character.
    const std::vector<Case> cases = {
        {"^abc", "ABCdef", 1}, {"^abc", "xabc", 0}, {"\\.example\\.org$", "www.EXAMPLE.org", 1},
        {"x", "", 0},          {"", "anything", 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " / " + c.text);
        EXPECT_EQ(c.expected, gw_regex_match(Os(c.pattern), Os(c.text)));
    }
    // A precompiled expression keeps its own flags: no case folding here.
    Regex *preg = gw_regex_comp(Os("^abc"), 0);
    ASSERT_NE(nullptr, preg);
    EXPECT_EQ(1, gw_regex_match_pre(preg, Os("abcdef")));
    EXPECT_EQ(0, gw_regex_match_pre(preg, Os("ABCdef")));
    gw_regex_destroy(preg);
}

TEST_F(RegexTest, NullExpressionIsFatal)
{
    // Builds the expected panic text for one function. The line number is left open, but the
    // function name must be the one that holds the assertion.
    auto assertion = [](const char *func) {
        return re_panic("basekit/regex.cpp:") + "[0-9]+" +
               re_literal(std::string(": ") + func + ": Assertion `preg != NULL' failed.");
    };
    // The statement runs in a child process, which must exit with code 1 and print the panic; the
    // test itself carries on afterwards.
    EXPECT_EXIT(gw_regex_exec(nullptr, Os("a"), 0, nullptr, 0), testing::ExitedWithCode(1),
                assertion("gw_regex_exec_real"));
    EXPECT_EXIT(gw_regex_match_pre(nullptr, Os("a")), testing::ExitedWithCode(1),
                assertion("gw_regex_match_pre_real"));
    EXPECT_EXIT(gw_regex_subst_pre(nullptr, Os("a"), Os("b")), testing::ExitedWithCode(1),
                assertion("gw_regex_subst_pre_real"));
}

} // namespace
