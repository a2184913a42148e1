// URL escaping and unescaping with the rules of Go's net/url: "+" stands for a blank
// only in a query, and a malformed escape is an error.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace tavix::net {

// One decoded key and value of a query string, in the order they were sent.
using QueryParams = std::vector<std::pair<std::string, std::string>>;

// One path segment, escaped so that it stays one segment: "/", "?", ";", "," and every
// byte outside the unreserved set and "$&+:=@" become %XX ("../x" gives "..%2Fx").
std::string PathEscape(std::string_view s);
// A query key or value: blanks become "+", everything but A-Z a-z 0-9 "-_.~" is %XX.
std::string QueryEscape(std::string_view s);

// "%41b" gives "Ab"; "%4" or "%zz" fail with `invalid URL escape "%zz"`.
Result<std::string> PathUnescape(std::string_view s);
// As PathUnescape, and "+" gives a blank.
Result<std::string> QueryUnescape(std::string_view s);

// "a=1&b=x+y&a=2" gives a=1, b="x y", a=2. Empty pieces are skipped; a piece without
// "=" has an empty value; a piece with a bad escape or a ";" is dropped (Go does the
// same and reports the first such failure, which a server has no use for).
QueryParams ParseQuery(std::string_view raw);

// The first value of `key`, or "" when it is absent.
std::string QueryValue(const QueryParams& params, std::string_view key);

}  // namespace tavix::net
