// The check of a web address, kept free of the system's headers.
#include <cstddef>
#include <string>
#include <string_view>

#include "url_opener.hpp"

namespace corvane::win32 {

namespace {

bool is_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
// Gives a hex digit's value in either case, or -1 for any other character, so callers test the
// sign.
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Folds case only for ASCII letters, so bytes at or above 0x80 must match exactly; this is enough
// for comparing the scheme.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Whether the percent escapes are well formed and the decoded bytes are UTF-8 with
// no NUL; the decoded bytes go to `out`.
bool decodes_cleanly(std::string_view text, std::string* out = nullptr) {
  // Decoding first means an escaped byte is checked like a literal one: "%C3%A9" passes and "%00"
  // fails.
  std::string bytes;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      bytes.push_back(text[i]);
      continue;
    }
    // A '%' needs two characters after it: "ab%4" fails here, and so does a trailing "%".
    if (i + 2 >= text.size()) return false;
    const int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
    if (hi < 0 || lo < 0) return false;
    bytes.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  if (bytes.find('\0') != std::string::npos) return false;
  const std::string& check = bytes;
  // UTF-8: lead bytes and the right number of continuation bytes, no overlong forms,
  // no surrogates, nothing past U+10FFFF.
  for (std::size_t i = 0; i < check.size();) {
    const auto c = static_cast<unsigned char>(check[i]);
    std::size_t n;
    unsigned cp;
    // C0 and C1 can only start overlong ASCII, and F5 and above would go past U+10FFFF, so all of
    // them fall to the final else.
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      n = 1;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // All n continuation bytes must be present, and i + n is the index of the last one.
    if (i + n >= check.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      const auto cc = static_cast<unsigned char>(check[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Example: E0 80 80 decodes to 0 with n = 2, which is below 0x800, so it is overlong and
    // fails; ED A0 80 gives 0xD800, a surrogate; F4 90 80 80 gives 0x110000, past the limit.
    if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += n + 1;
  }
  if (out) *out = std::move(bytes);
  return true;
}

// An IPv6 address: eight groups of up to four hex digits, "::" once in place of one
// or more groups, the last two groups possibly as a dotted IPv4 address.
bool is_ipv4(std::string_view s) {
  int parts = 0;
  std::size_t i = 0;
  while (true) {
    std::size_t start = i;
    int value = 0;
    while (i < s.size() && is_digit(s[i])) {
      value = value * 10 + (s[i] - '0');
      if (i - start >= 3 || value > 255) return false;
      ++i;
    }
    if (i == start) return false;
    ++parts;
    if (i == s.size()) break;
    if (s[i] != '.' || parts == 4) return false;
    ++i;
  }
  return parts == 4;
}

// Counts groups as they are read. "::" may appear once, at the start or after any group, and a
// trailing "::" ends the address. With elision the count must stay below eight, otherwise it must
// be exactly eight: "1::2" has two groups and passes, while "1:2:3:4:5:6:7:8::" has eight and
// fails.
bool is_ipv6(std::string_view s) {
  int groups = 0;
  bool elided = false;
  std::size_t i = 0;
  if (s.substr(0, 2) == "::") {
    elided = true;
    i = 2;
    if (i == s.size()) return true;
  } else if (!s.empty() && s[0] == ':') {
    return false;
  }
  while (i < s.size()) {
    std::size_t start = i;
    while (i < s.size() && hex_value(s[i]) >= 0 && i - start < 5) ++i;
    if (i < s.size() && s[i] == '.') {
      // A dotted tail takes the place of the last two groups.
      if (!is_ipv4(s.substr(start))) return false;
      groups += 2;
      i = s.size();
      break;
    }
    const std::size_t len = i - start;
    // The scan stops after five digits, so a group that is too long is rejected here rather than
    // read as two groups.
    if (len == 0 || len > 4) return false;
    ++groups;
    if (i == s.size()) break;
    if (s[i] != ':') return false;
    ++i;
    if (i < s.size() && s[i] == ':') {
      if (elided) return false;
      elided = true;
      ++i;
      if (i == s.size()) break;
    } else if (i == s.size()) {
      return false;  // a single ':' at the end
    }
  }
  return elided ? groups < 8 : groups == 8;
}

}  // namespace

// Any space, control byte, DEL or double quote rejects the whole address before it is split. Bytes
// above 0x7f pass this loop and are checked as UTF-8 wherever decodes_cleanly runs.
bool is_web_address(std::string_view url) {
  for (char ch : url) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c == 0x7f || c == '"') return false;
  }
  // scheme ":" "//" authority, then the path, query and fragment.
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0 || !is_alpha(url[0])) return false;
  const std::string_view scheme = url.substr(0, colon);
  if (!iequals(scheme, "http") && !iequals(scheme, "https")) return false;
  std::string_view rest = url.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return false;
  rest.remove_prefix(2);
  // The authority runs up to the first '/', '?' or '#'. When none of these appears, it is the
  // whole rest and the tail is empty.
  const std::size_t auth_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, auth_end);
  const std::string_view tail =
      auth_end == std::string_view::npos ? std::string_view() : rest.substr(auth_end);

  // The user part ends at the first "@".
  const std::size_t at = authority.find('@');
  if (at != std::string_view::npos) {
    // The user part only has to decode cleanly; it is then dropped from the authority.
    if (!decodes_cleanly(authority.substr(0, at))) return false;
    authority.remove_prefix(at + 1);
  }
  std::string_view host, port;
  if (!authority.empty() && authority[0] == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view literal = authority.substr(1, close - 1);
    // The zone begins at the escaped "%25"; what follows must decode cleanly and is kept out of
    // the IPv6 check: in "[fe80::1%25eth0]" only "fe80::1" goes to is_ipv6.
    const std::size_t zone = literal.find("%25");
    if (zone != std::string_view::npos) {
      if (!decodes_cleanly(literal.substr(zone + 3))) return false;
      literal = literal.substr(0, zone);
    }
    if (!is_ipv6(literal)) return false;
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return false;
      port = after.substr(1);
    }
  } else {
    // Without brackets, the first ':' starts the port, so an unbracketed IPv6 address fails the
    // port's digit check.
    const std::size_t p = authority.find(':');
    host = authority.substr(0, p);
    if (p != std::string_view::npos) port = authority.substr(p + 1);
    std::string decoded;
    if (!decodes_cleanly(host, &decoded) || decoded.empty()) return false;
  }
  if (host.empty()) return false;
  unsigned long value = 0;
  for (char c : port) {
    if (!is_digit(c)) return false;
    value = value * 10 + static_cast<unsigned long>(c - '0');
    if (value > 65535) return false;
  }
  // The path, query and fragment only need well-formed escapes and UTF-8.
  return decodes_cleanly(tail);
}

}  // namespace corvane::win32
