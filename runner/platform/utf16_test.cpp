#include "runner/platform/utf16.hpp"

#include <gtest/gtest.h>

#include <string>

namespace runner::platform {
namespace {

struct Pair {
    const char* name;
    std::string utf8;
    std::u16string utf16;
};

// Well-formed text, and the lone surrogates that ill-formed UTF-16 holds,
// convert both ways without loss.
TEST(Utf16, RoundTripsBothWays) {
    const Pair pairs[] = {
        {"empty", "", u""},
        {"ascii", "kivo live list", u"kivo live list"},
        {"two bytes", "caf\xc3\xa9", u"caf\u00e9"},
        {"three bytes", "\xe2\x82\xac", u"\u20ac"},
        {"last before surrogates", "\xed\x9f\xbf", u"\ud7ff"},
        {"four bytes", "\xf0\x9f\x98\x80", u"\U0001F600"},
        {"highest", "\xf4\x8f\xbf\xbf", u"\U0010FFFF"},
        {"nul inside", std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
        {"lone high surrogate", "a\xed\xa0\x80z", std::u16string{u'a', 0xD800, u'z'}},
        {"lone low surrogate", "\xed\xbf\xbf", std::u16string{0xDFFF}},
        {"low before high", "\xed\xb0\x80\xed\xa0\x80", std::u16string{0xDC00, 0xD800}},
        {"high at the end", "x\xed\xaf\xbf", std::u16string{u'x', 0xDBFF}},
    };
    for (const Pair& pair : pairs) {
        SCOPED_TRACE(pair.name);
        EXPECT_EQ(to_utf16(pair.utf8), pair.utf16);
        EXPECT_EQ(from_utf16(pair.utf16), pair.utf8);
    }
}

// Bytes that are not UTF-8 (nor a surrogate's three bytes) become U+FFFD, a
// maximal ill-formed sequence at a time, as the runner's UTF-8 decoding does.
TEST(Utf16, IllFormedUtf8BecomesReplacementCharacters) {
    const Pair cases[] = {
        {"stray continuation", "a\x80z", u"a\ufffdz"},
        {"bad lead", "\xff\xfe", u"\ufffd\ufffd"},
        {"overlong", "\xc0\xaf", u"\ufffd\ufffd"},
        {"truncated three", "\xe2\x82", u"\ufffd"},
        {"truncated then ascii", "\xf0\x9f\x98z", u"\ufffdz"},
        {"above U+10FFFF", "\xf4\x90\x80\x80", u"\ufffd\ufffd\ufffd\ufffd"},
        {"overlong three", "\xe0\x80\x80", u"\ufffd\ufffd\ufffd"},
    };
    for (const Pair& pair : cases) {
        SCOPED_TRACE(pair.name);
        EXPECT_EQ(to_utf16(pair.utf8), pair.utf16);
    }
}

}  // namespace
}  // namespace runner::platform
