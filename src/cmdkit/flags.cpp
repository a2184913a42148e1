/*
 * Turns command-line words into typed flag values and prints the help table for those flags. A
 * definition call wraps a default in a value object, which keeps its data itself or writes into
 * the caller's record, and the flag set then owns the resulting flag. ParseFlags walks the
 * arguments, asks the resolver which flag a name means, and has that flag's value parse the text
 * and mark the flag as changed. Afterwards the typed readers or the bound records give the
 * results. Bound records are written through raw pointers, so they must stay in place for as long
 * as their flags can be set or read.
 */
#include "cmdkit/flags.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "base/duration.h"
#include "base/json.h"
#include "base/quote.h"
#include "base/strconv.h"

namespace tavix::cmdkit {
namespace {

// What is wrong with a flag's value, in plain words; setFlag puts the value and the
// flag's name in front.
Error notA(std::string_view what) { return NewError(std::string("not ") + std::string(what)); }
Error outOfRange() { return NewError(std::string(kOutOfRange)); }

// Where a flag's value lives: a field of its own, or the caller's record it is bound
// to, which is set to the default when the flag is defined.
template <class T>
class Stored {
 public:
  // Both Set and the readers go through this pointer, so a change the caller makes to a bound
  // record also shows in String() and in the typed readers.
  T& v() { return *p_; }
  const T& v() const { return *p_; }

 protected:
  // The default lands in own_ first and is then copied out, so a bound record loses whatever it
  // held before the flag was defined.
  Stored(T def, T* into) : own_(std::move(def)), p_(into ? into : &own_) {
    if (into) *into = own_;
  }

 private:
  T own_;
  // Points at own_ of the same object when nothing is bound. A copied or moved value would still
  // point into the old object, so values are built in place on the heap and handed round by
  // unique_ptr.
  T* p_;
};

// Takes any text, the empty string included, so Set has no failing case.
class StringValue : public FlagValue, public Stored<std::string> {
 public:
  explicit StringValue(std::string v, std::string* into = nullptr) : Stored(std::move(v), into) {}
  Error Set(std::string_view t) override {
    v() = std::string(t);
    return {};
  }
  std::string String() const override { return v(); }
  // FlagUsages compares this text as well as printing it: "string" is what gets a default shown in
  // quotes.
  std::string TypeName() const override { return "string"; }
  bool IsZero() const override { return v().empty(); }
};

class BoolValue : public FlagValue, public Stored<bool> {
 public:
  explicit BoolValue(bool v, bool* into = nullptr) : Stored(v, into) {}
  Error Set(std::string_view t) override {
    // The test asks whether the text parsed at all; the parsed value is read through `*b`, so a
    // valid "false" is not taken for an error.
    auto b = ParseBool(t);
    if (!b) return NewError("expected true or false");
    v() = *b;
    return {};
  }
  std::string String() const override { return v() ? "true" : "false"; }
  // FlagUsages leaves this type name out of the help line, since the flag needs no value after it.
  std::string TypeName() const override { return "bool"; }
  // Lets ParseFlags accept the flag with no value and store "true", without taking the next
  // argument.
  bool IsBool() const override { return true; }
  bool IsZero() const override { return !v(); }
};

// Keeps sign and magnitude apart while parsing, so that the whole int64_t range can be checked
// without signed overflow. "-0x10" becomes a minus sign, base 16 and the digits "10", which gives
// -16; "010" is octal and gives 8; "1_000" gives 1000.
class IntValue : public FlagValue, public Stored<int64_t> {
 public:
  explicit IntValue(int64_t v, int64_t* into = nullptr) : Stored(v, into) {}
  Error Set(std::string_view t) override {
    // Base prefixes (0x, 0o, 0b, leading 0) are accepted, as Go's ParseInt with base 0.
    std::string s(t);
    std::string digits = s;
    bool neg = false;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
      neg = digits[0] == '-';
      digits.erase(0, 1);
    }
    int base = 10;
    // A lone "0" stays decimal, as it has no second character to look at. Or-ing with 0x20 folds
    // an upper-case prefix letter to lower case, so "0X1F" reads like "0x1f".
    if (digits.size() > 1 && digits[0] == '0') {
      char p = static_cast<char>(digits[1] | 0x20);
      if (p == 'x') base = 16, digits.erase(0, 2);
      else if (p == 'o') base = 8, digits.erase(0, 2);
      else if (p == 'b') base = 2, digits.erase(0, 2);
      else base = 8, digits.erase(0, 1);
    }
    digits.erase(std::remove(digits.begin(), digits.end(), '_'), digits.end());
    // The sign has already been taken off, and strtoull would itself accept a second sign or
    // leading blanks, so "--5" and "- 5" have to be turned away here. The empty case covers "",
    // "-" and a bare "0x".
    if (digits.empty() || digits.find_first_of("+- \t") != std::string::npos) {
      return NewError(std::string(kNotAWholeNumber));
    }
    // strtoull sets errno on overflow but does not clear it on success, so a stale ERANGE would
    // otherwise reject a good number.
    errno = 0;
    char* end = nullptr;
    unsigned long long mag = std::strtoull(digits.c_str(), &end, base);
    if (*end != '\0') return NewError(std::string(kNotAWholeNumber));
    // The negative side reaches one further than the positive: -9223372036854775808 is accepted,
    // 9223372036854775808 is not.
    const unsigned long long limit = neg ? 9223372036854775808ULL : 9223372036854775807ULL;
    if (errno == ERANGE || mag > limit) return outOfRange();
    // The negation is done in unsigned arithmetic, where it wraps, because the magnitude of the
    // lowest value does not fit in an int64_t.
    v() = neg ? static_cast<int64_t>(0 - mag) : static_cast<int64_t>(mag);
    return {};
  }
  std::string String() const override { return std::to_string(v()); }
  std::string TypeName() const override { return "int"; }
  bool IsZero() const override { return v() == 0; }
};

class FloatValue : public FlagValue, public Stored<double> {
 public:
  explicit FloatValue(double v, double* into = nullptr) : Stored(v, into) {}
  Error Set(std::string_view t) override {
    std::string s(t);
    char* end = nullptr;
    errno = 0;
    double d = std::strtod(s.c_str(), &end);
    // strtod skips leading blanks and leaves `end` at the terminator for empty text, so neither
    // case would show up in the check of `*end`.
    if (s.empty() || *end != '\0' || std::isspace(static_cast<unsigned char>(s[0]))) {
      return notA("a number");
    }
    // ERANGE is reported for underflow as well as overflow. Only a huge result is refused; a
    // number too small to represent, such as 1e-400, is kept as the tiny or zero value strtod
    // returned.
    if (errno == ERANGE && (d > 1 || d < -1)) return outOfRange();
    v() = d;
    return {};
  }
  std::string String() const override { return FormatFloat(v()); }
  std::string TypeName() const override { return "float"; }
  bool IsZero() const override { return v() == 0; }
};

class DurationValue : public FlagValue, public Stored<std::chrono::nanoseconds> {
 public:
  explicit DurationValue(std::chrono::nanoseconds v, std::chrono::nanoseconds* into = nullptr)
      : Stored(v, into) {}
  Error Set(std::string_view t) override {
    auto d = ParseDuration(t);
    if (!d) return NewError(std::string(kNotADuration));
    v() = *d;
    return {};
  }
  std::string String() const override { return FormatDuration(v()); }
  std::string TypeName() const override { return "duration"; }
  bool IsZero() const override { return v().count() == 0; }
};

// Serves both list flags. With split_ set, "a,,b" gives the three items "a", "" and "b", and
// commas cannot be escaped; without it the whole text is one item, commas included.
class ListValue : public FlagValue, public Stored<std::vector<std::string>> {
 public:
  ListValue(std::vector<std::string> v, bool split, std::vector<std::string>* into = nullptr)
      : Stored(std::move(v), into), split_(split) {}
  Error Set(std::string_view t) override {
    std::vector<std::string> items;
    if (!split_) {
      items.emplace_back(t);
    } else if (!t.empty()) {
      // Each pass takes the text up to the next comma, and the last pass takes the rest, so "a,"
      // ends with an empty item.
      size_t start = 0;
      while (true) {
        size_t comma = t.find(',', start);
        items.emplace_back(t.substr(start, comma == std::string_view::npos ? t.npos : comma - start));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
      }
    }
    // The first use replaces the default; later uses add to it.
    if (!set_) v().clear();
    // Set even when no items came in, so an empty value for a splitting flag clears the default
    // and leaves an empty list. With the default [x], the values "a,b" and then "c" give [a,b,c].
    set_ = true;
    v().insert(v().end(), items.begin(), items.end());
    return {};
  }
  std::string String() const override {
    std::string out = "[";
    for (size_t i = 0; i < v().size(); ++i) {
      if (i) out += ',';
      out += v()[i];
    }
    return out + "]";
  }
  std::string TypeName() const override { return split_ ? "strings" : "stringArray"; }
  bool IsZero() const override { return v().empty(); }
  bool split_;
  bool set_ = false;
};

// A value that also fills an optional field of the caller's record once the flag is
// given, even with an empty value; the field stays empty while the flag is not.
template <class V, class T>
class OptionalValue : public V {
 public:
  // The base gets no record to bind, so the default stays in its own storage, where help and the
  // typed readers find it. Unlike the plain binding, `into` must not be null here.
  OptionalValue(T def, std::optional<T>* into) : V(std::move(def)), into_(into) { into_->reset(); }
  // The base parses into its own storage first, so text it refuses leaves the caller's field as it
  // was.
  Error Set(std::string_view t) override {
    if (Error err = V::Set(t)) return err;
    *into_ = this->v();
    return {};
  }

 private:
  std::optional<T>* into_;
};

// Reads a flag as a given value class and ends the program if it is another one, since that is a
// mistake in the code and not in the user's input. The cast also accepts OptionalValue, which
// derives from the class it wraps.
template <class T>
const T& valueAs(const Flag& f) {
  auto* v = dynamic_cast<const T*>(f.value.get());
  if (!v) {
    std::fprintf(stderr, "flag --%s read as the wrong type\n", f.name.c_str());
    std::abort();
  }
  return *v;
}

}  // namespace

// The shared end of the typed definition calls. The default's text and its zero mark are taken
// now, while the value still holds the default, so help goes on showing the default after parsing
// has changed the value. Both must be read before `v` is moved into the flag.
Flag& FlagSet::define(std::string name, std::string shorthand, std::string usage,
                      std::unique_ptr<FlagValue> v) {
  auto f = std::make_unique<Flag>();
  f->name = std::move(name);
  f->shorthand = std::move(shorthand);
  f->usage = std::move(usage);
  f->defValue = v->String();
  f->defIsZero = v->IsZero();
  f->value = std::move(v);
  return Add(std::move(f));
}

// Takes ownership and refuses a second flag of the same name by ending the program. Only the long
// name is checked for duplicates, not the shorthand.
Flag& FlagSet::Add(std::unique_ptr<Flag> flag) {
  if (byName_.count(flag->name)) {
    std::fprintf(stderr, "flag redefined: %s\n", flag->name.c_str());
    std::abort();
  }
  // Taken before the move empties `flag`. The map owns the Flag and order_ only points at it; the
  // object itself does not move on the heap, so the returned reference can be kept while the map
  // holds it.
  Flag* raw = flag.get();
  byName_.emplace(flag->name, std::move(flag));
  order_.push_back(raw);
  return *raw;
}

// The definitions without `into` keep the value inside the flag, to be read with FlagString,
// FlagBool and their like.
Flag& FlagSet::String(std::string name, std::string def, std::string usage, std::string sh) {
  return define(std::move(name), std::move(sh), std::move(usage),
                std::make_unique<StringValue>(std::move(def)));
}
Flag& FlagSet::Bool(std::string name, bool def, std::string usage, std::string sh) {
  return define(std::move(name), std::move(sh), std::move(usage), std::make_unique<BoolValue>(def));
}
Flag& FlagSet::Int(std::string name, int64_t def, std::string usage, std::string sh) {
  return define(std::move(name), std::move(sh), std::move(usage), std::make_unique<IntValue>(def));
}
Flag& FlagSet::Float(std::string name, double def, std::string usage, std::string sh) {
  return define(std::move(name), std::move(sh), std::move(usage), std::make_unique<FloatValue>(def));
}
Flag& FlagSet::Duration(std::string name, std::chrono::nanoseconds def, std::string usage,
                        std::string sh) {
  return define(std::move(name), std::move(sh), std::move(usage),
                std::make_unique<DurationValue>(def));
}
Flag& FlagSet::StringSlice(std::string name, std::vector<std::string> def, std::string usage,
                           std::string sh) {
  return define(std::move(name), std::move(sh), std::move(usage),
                std::make_unique<ListValue>(std::move(def), true));
}
Flag& FlagSet::StringArray(std::string name, std::vector<std::string> def, std::string usage,
                           std::string sh) {
  return define(std::move(name), std::move(sh), std::move(usage),
                std::make_unique<ListValue>(std::move(def), false));
}

// The definitions with a plain `into` write the default there at once, so the record is complete
// even if the flag is never given, but it cannot tell a given default from an absent flag.
Flag& FlagSet::String(std::string* into, std::string name, std::string def, std::string usage,
                       std::string sh) {
  return define(std::move(name), std::move(sh), std::move(usage),
                std::make_unique<StringValue>(std::move(def), into));
}
Flag& FlagSet::Bool(bool* into, std::string name, bool def, std::string usage, std::string sh) {
  return define(std::move(name), std::move(sh), std::move(usage),
                std::make_unique<BoolValue>(def, into));
}
Flag& FlagSet::Int(int64_t* into, std::string name, int64_t def, std::string usage,
                   std::string sh) {
  return define(std::move(name), std::move(sh), std::move(usage),
                std::make_unique<IntValue>(def, into));
}
Flag& FlagSet::Float(double* into, std::string name, double def, std::string usage,
                     std::string sh) {
  return define(std::move(name), std::move(sh), std::move(usage),
                std::make_unique<FloatValue>(def, into));
}
Flag& FlagSet::Duration(std::chrono::nanoseconds* into, std::string name,
                        std::chrono::nanoseconds def, std::string usage, std::string sh) {
  return define(std::move(name), std::move(sh), std::move(usage),
                std::make_unique<DurationValue>(def, into));
}
Flag& FlagSet::StringSlice(std::vector<std::string>* into, std::string name,
                           std::vector<std::string> def, std::string usage, std::string sh) {
  return define(std::move(name), std::move(sh), std::move(usage),
                std::make_unique<ListValue>(std::move(def), true, into));
}
Flag& FlagSet::StringArray(std::vector<std::string>* into, std::string name,
                           std::vector<std::string> def, std::string usage, std::string sh) {
  return define(std::move(name), std::move(sh), std::move(usage),
                std::make_unique<ListValue>(std::move(def), false, into));
}

// Fixes the name to "output" and gives no shorthand, so a flag set can hold just one such flag: a
// second would end the program in Add.
Flag& FlagSet::OutputForm(std::string* into, std::string def, std::string usage,
                          std::string plainForm) {
  Flag& f = String(into, "output", std::move(def), std::move(usage));
  f.plainForm = std::move(plainForm);
  return f;
}
Flag& FlagSet::OutputForm(std::string def, std::string usage, std::string plainForm) {
  Flag& f = String("output", std::move(def), std::move(usage));
  f.plainForm = std::move(plainForm);
  return f;
}

// The definitions with an optional `into` show the default in help but leave the field empty until
// the flag is given. With the default "x", no flag leaves the field empty, while an explicit "x"
// fills it.
Flag& FlagSet::String(std::optional<std::string>* into, std::string name, std::string def,
                      std::string usage, std::string sh) {
  return define(std::move(name), std::move(sh), std::move(usage),
                std::make_unique<OptionalValue<StringValue, std::string>>(std::move(def), into));
}
Flag& FlagSet::Bool(std::optional<bool>* into, std::string name, bool def, std::string usage,
                    std::string sh) {
  return define(std::move(name), std::move(sh), std::move(usage),
                std::make_unique<OptionalValue<BoolValue, bool>>(def, into));
}
Flag& FlagSet::Int(std::optional<int64_t>* into, std::string name, int64_t def,
                   std::string usage, std::string sh) {
  return define(std::move(name), std::move(sh), std::move(usage),
                std::make_unique<OptionalValue<IntValue, int64_t>>(def, into));
}
Flag& FlagSet::Float(std::optional<double>* into, std::string name, double def,
                     std::string usage, std::string sh) {
  return define(std::move(name), std::move(sh), std::move(usage),
                std::make_unique<OptionalValue<FloatValue, double>>(def, into));
}
Flag& FlagSet::Duration(std::optional<std::chrono::nanoseconds>* into, std::string name,
                        std::chrono::nanoseconds def, std::string usage, std::string sh) {
  return define(std::move(name), std::move(sh), std::move(usage),
                std::make_unique<OptionalValue<DurationValue, std::chrono::nanoseconds>>(def, into));
}

Flag* FlagSet::Lookup(std::string_view name) {
  auto it = byName_.find(name);
  return it == byName_.end() ? nullptr : it->second.get();
}
const Flag* FlagSet::Lookup(std::string_view name) const {
  auto it = byName_.find(name);
  return it == byName_.end() ? nullptr : it->second.get();
}
// Walks the flags in the order they were defined, so the first one wins if two share a shorthand.
// An empty `sh` finds nothing; otherwise it would match a flag that has no shorthand.
Flag* FlagSet::LookupShorthand(std::string_view sh) {
  for (Flag* f : order_) {
    if (!sh.empty() && f->shorthand == sh) return f;
  }
  return nullptr;
}

bool FlagSet::HasVisible() const {
  return std::any_of(order_.begin(), order_.end(), [](const Flag* f) { return !f->hidden; });
}

std::string FlagSet::Usages() const {
  // Hands over a copy of the pointers, so the sorting in FlagUsages does not disturb the
  // definition order.
  return FlagUsages(std::vector<const Flag*>(order_.begin(), order_.end()));
}

std::string FlagUsages(std::vector<const Flag*> flags) {
  std::sort(flags.begin(), flags.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });
  // Each line is "  -s, --name type" (or six spaces without a shorthand), padded so
  // that every usage text starts in the same column, three spaces after the longest.
  struct Line {
    std::string head, usage;
  };
  std::vector<Line> lines;
  size_t width = 0;
  for (const Flag* f : flags) {
    // Skipped before the width is measured, so a long hidden name does not push the column out.
    if (f->hidden) continue;
    Line l;
    l.head = f->shorthand.empty() ? "      --" + f->name : "  -" + f->shorthand + ", --" + f->name;
    std::string type = f->value->TypeName();
    if (type != "bool") l.head += " " + type;
    l.usage = f->usage;
    // A default of false, 0, an empty string or an empty list is left out of the help text.
    if (!f->defIsZero) {
      l.usage += type == "string" ? " (default " + Quote(f->defValue) + ")"
                                  : " (default " + f->defValue + ")";
    }
    width = std::max(width, l.head.size());
    lines.push_back(std::move(l));
  }
  std::string out;
  for (const auto& l : lines) {
    out += l.head;
    // With "  -o, --output string" (21 characters) the longest head, "      --all" (11) gets 13
    // spaces and the longest gets 3, so both usage texts start after 24 characters.
    out.append(width - l.head.size() + 3, ' ');
    out += l.usage;
    out += '\n';
  }
  return out;
}

// These readers return the current value, which is the default while the flag has not been given.
// For a flag bound to an optional field that holds too, although the field itself is empty.
std::string FlagString(const Flag& f) { return valueAs<StringValue>(f).v(); }
bool FlagBool(const Flag& f) { return valueAs<BoolValue>(f).v(); }
int64_t FlagInt(const Flag& f) { return valueAs<IntValue>(f).v(); }
double FlagFloat(const Flag& f) { return valueAs<FloatValue>(f).v(); }
std::chrono::nanoseconds FlagDuration(const Flag& f) { return valueAs<DurationValue>(f).v(); }
std::vector<std::string> FlagStrings(const Flag& f) { return valueAs<ListValue>(f).v(); }

namespace {

// Marks the flag as changed only once its value has accepted the text. The value classes here
// store nothing when they refuse it, so a failed flag keeps its earlier value.
Error setFlag(Flag& f, const std::string& value) {
  if (Error err = f.value->Set(value)) {
    std::string shown = f.shorthand.empty() ? "--" + f.name : "-" + f.shorthand + ", --" + f.name;
    return Errorf("invalid argument {} for {} flag: {}", Quote(value), Quote(shown),
                  err.Message());
  }
  f.changed = true;
  return {};
}

// Replaces the first and last character of what Quote returns with single quotes, keeping whatever
// Quote made of the character between them.
std::string quoteChar(char c) {
  std::string q = Quote(std::string_view(&c, 1));
  return "'" + q.substr(1, q.size() - 2) + "'";
}

}  // namespace

// Flags and positional arguments may be mixed in any order before "--". Values are stored as they
// are met, so on an error the flags already read keep their new values and only the parsed result
// is lost.
Result<ParsedArgs> ParseFlags(const std::vector<std::string>& argv, FlagResolver& flags) {
  ParsedArgs out;
  size_t i = 0;
  while (i < argv.size()) {
    const std::string& s = argv[i++];
    // An empty argument and a lone "-" count as positional.
    if (s.size() < 2 || s[0] != '-') {
      out.positional.push_back(s);
      continue;
    }
    if (s[1] == '-') {
      if (s.size() == 2) {  // "--" ends the flags
        // For `a b -- c -x` this records 2, and the positional list becomes a, b, c, -x: what
        // follows is copied unread, and "--" itself is dropped.
        out.argsLenAtDash = static_cast<int>(out.positional.size());
        out.positional.insert(out.positional.end(), argv.begin() + static_cast<long>(i), argv.end());
        break;
      }
      std::string name = s.substr(2);
      if (name[0] == '-' || name[0] == '=') return Fail(Errorf("bad flag syntax: {}", s));
      // Empty optional and empty string differ: "--name=" gives an empty value, while "--name"
      // still has to find one. The cut is at the first '=', so "--name=a=b" gives "a=b".
      std::optional<std::string> value;
      if (auto eq = name.find('='); eq != std::string::npos) {
        value = name.substr(eq + 1);
        name.resize(eq);
      }
      Flag* f = flags.FindLong(name);
      if (!f) return Fail(Errorf("unknown flag: --{}", name));
      if (!value) {
        // A boolean does not look at the next argument, so in `--all false` the word "false"
        // becomes positional; turning the flag off takes "--all=false".
        if (f->value->IsBool()) {
          value = "true";
        } else if (i < argv.size()) {
          // The next argument is taken whatever it looks like, so "--count -5" works, and a
          // following "--" would be used up as the value.
          value = argv[i++];
        } else {
          return Fail(Errorf("flag needs an argument: {}", s));
        }
      }
      if (Error err = setFlag(*f, *value)) return Fail(err);
      continue;
    }
    // One or more shorthands: -a, -abc, -fvalue, -f=value, -f value.
    std::string shorts = s.substr(1);
    // Takes one letter per pass. In "-vn5" with a boolean v, the first pass sets v and leaves
    // "n5"; then n takes "5" and clears the rest, which ends the loop.
    while (!shorts.empty()) {
      char c = shorts[0];
      Flag* f = flags.FindShort(std::string_view(&c, 1));
      if (!f) return Fail(Errorf("unknown shorthand flag: {} in -{}", quoteChar(c), shorts));
      std::string value;
      std::string rest = shorts.substr(1);
      // Tested before the boolean case, so that "-v=false" can turn a boolean off instead of
      // reading '=' as the next shorthand.
      if (shorts.size() > 2 && shorts[1] == '=') {
        value = shorts.substr(2);
        rest.clear();
      } else if (f->value->IsBool()) {
        value = "true";
      } else if (shorts.size() > 1) {
        value = shorts.substr(1);
        rest.clear();
      } else if (i < argv.size()) {
        value = argv[i++];
      } else {
        return Fail(Errorf("flag needs an argument: {} in -{}", quoteChar(c), shorts));
      }
      if (Error err = setFlag(*f, value)) return Fail(err);
      shorts = rest;
    }
  }
  return out;
}

}  // namespace tavix::cmdkit
