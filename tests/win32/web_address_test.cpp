// The opener's check of an address, case by case as the Linux shell's opener decides
// them, and a double quote refused on top.
#include <gtest/gtest.h>

#include <string>

#include "url_opener.hpp"

namespace corvane::win32 {
namespace {

// One address and whether is_web_address is expected to accept it.
struct Case {
  // Raw bytes, not always valid UTF-8 (for example "\xff"), and possibly empty or holding tabs,
  // newlines or DEL.
  const char* url;
  bool web;
};

// Accepted addresses come first, then refused ones. A bare % is refused while %25 is accepted,
// even inside brackets, and %00 is refused in every part. The last three are refused only because
// of the double quote, which would end the quoting of the browser command; the other cases follow
// the Linux opener.
constexpr Case kCases[] = {
    {"https://corvane.ai", true},
    {"HTTPS://corvane.ai/x", true},
    {"Http://x", true},
    {"https://corvane.ai/dashboard#billing", true},
    {"https://x?q=1&r=2", true},
    {"https://x?", true},
    {"https://x#", true},
    {"https://user:pw@x/", true},
    {"https://a@b@c/", true},
    {"https://a:b:c@x/", true},
    {"https://x:80@y/", true},
    {"https://x:65535", true},
    {"https://x:00080", true},
    {"https://x:/", true},
    {"https://x:0/", true},
    {"https://[::1]/", true},
    {"https://[::1]:80/", true},
    {"https://[::1]:/", true},
    {"https://[::]/", true},
    {"https://[1:2:3:4:5:6:7:8]/", true},
    {"https://[::ffff:1.2.3.4]/", true},
    {"https://[::1%25eth0]/", true},
    {"https://1.2.3.4/", true},
    {"https://x/a%20b", true},
    {"https://x/%C3%A9", true},
    {"https://x/%0a", true},
    {"https://x/%2e%2e", true},
    {"https://%41/", true},
    {"https://x%2fy/", true},
    {"https://X%c3%a9/", true},
    {"https://\xc3\xa9/", true},
    {"https://x/\xc3\xa9", true},
    {"https://x/'", true},
    {"https://x/<script>", true},
    {"https://x/a|b", true},
    {"https://x\\y", true},
    {"https://x[/", true},
    {"https://-x/", true},
    // Not web addresses.
    {"", false},
    {"http://", false},
    {"https:///path", false},
    {"https:x", false},
    {"http:/x", false},
    {"//corvane.ai", false},
    {"ftp://x", false},
    {"file:///etc/passwd", false},
    {"javascript:alert(1)", false},
    {"mailto:a@b", false},
    {"h1ttp://x", false},
    {"https://@/", false},
    {"https://x@/", false},
    {"https://:80/", false},
    {"https://x:99999", false},
    {"https://x:abc", false},
    {"https://x:+80/", false},
    {"https://x:-1/", false},
    {"https://x:80:90/", false},
    {"https://[::1", false},
    {"https://[::1]x/", false},
    {"https://[zz]/", false},
    {"https://[v1.x]/", false},
    {"https://[]/", false},
    {"https://[1:2:3:4:5:6:7:8:9]/", false},
    {"https://[1::2::3]/", false},
    {"https://[12345::]/", false},
    {"https://[::1.2.3]/", false},
    {"https://[fe80::1%eth0]/", false},
    {"https://x/a%zz", false},
    {"https://x/a%", false},
    {"https://x%/", false},
    {"https://%/", false},
    {"https://x%zz/", false},
    {"https://a%zz@b/", false},
    {"https://a%00@b/", false},
    {"https://x/?%zz", false},
    {"https://x/#%zz", false},
    {"https://x/%00", false},
    {"https://x/?a=%00", false},
    {"https://x/#%00", false},
    {"https://ex%00ample/", false},
    {"https://x/%e9", false},
    {"https://x/\xff", false},
    {"https://x/a b", false},
    {" https://x/", false},
    {"https://x/\t", false},
    {"https://x/\x7f", false},
    {"https://x/\n", false},
    // The quote that would end the browser command's quoting.
    {"http://a\"b", false},
    {"https://x/\"", false},
    {"https://x/\" --new-window \"https://y", false},
};

// EXPECT_EQ rather than ASSERT lets every case run, so one failure still reports all the others.
TEST(WebAddress, DecidesLikeTheLinuxOpener) {
  for (const Case& c : kCases) {
    // Puts the address into any failure message, since the loop alone would not say which case
    // failed.
    SCOPED_TRACE(c.url);
    EXPECT_EQ(is_web_address(c.url), c.web);
  }
}

// Each of these addresses, including an https one carrying a quote, must be refused by
// open_web_address itself. The refusal comes as an error result.
TEST(WebAddress, OpenerRefusesOtherAddressesBeforeAskingWindows) {
  for (const char* url : {"file:///C:/Windows/System32/calc.exe", "calc.exe", "C:\\Windows",
                          "ms-settings:", "https://x/\" evil"}) {
    SCOPED_TRACE(url);
    auto r = open_web_address(url);
    // ASSERT ends the test at the first address let through, so error() is only read from a failed
    // result.
    ASSERT_FALSE(r);
    // The same text is expected whatever the reason for refusal, from a missing scheme to a stray
    // quote.
    EXPECT_EQ(r.error().text(), "not an http or https address");
  }
}

}  // namespace
}  // namespace corvane::win32
