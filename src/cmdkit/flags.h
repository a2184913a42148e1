// Command-line flags: typed values, a set of flags per command, parsing of the
// usual forms (--name=value, --name value, -n value, -abc, --) and the aligned
// listing that help pages show.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tavix::cmdkit {

// The plain words for a typed-in value that does not fit its kind. The flag parser puts
// the value and the flag's name in front of them; other checks of typed-in values (the
// configuration's settings) put the value and the setting's name.
inline constexpr std::string_view kNotAWholeNumber = "not a whole number";
inline constexpr std::string_view kOutOfRange = "out of range";
inline constexpr std::string_view kNotADuration =
    "not a duration (a number and a unit, such as 90s, 5m or 1h30m)";

// One flag's value. Set parses text; String shows the current value the way
// defaults are shown in help.
class FlagValue {
 public:
  virtual ~FlagValue() = default;
  virtual Error Set(std::string_view text) = 0;
  virtual std::string String() const = 0;
  // "string", "bool", "int", "duration", "strings", ... (shown after the name in help).
  virtual std::string TypeName() const = 0;
  virtual bool IsBool() const { return false; }
  // Whether the current value is the zero value of its type (defaults that are zero
  // are not shown in help).
  virtual bool IsZero() const = 0;
};

struct Flag {
  std::string name;
  std::string shorthand;  // one letter or empty
  std::string usage;
  std::string defValue;   // String() of the value when the flag was defined
  bool defIsZero = true;  // zero defaults are not shown in help
  std::unique_ptr<FlagValue> value;
  bool changed = false;   // given on the command line, even with an empty value
  bool hidden = false;
  // Takes the place of the root's persistent flag of the same name on its command, so
  // that what the program reads as that global setting is this flag's value there.
  bool standsForGlobal = false;
  // Set on the output-form flag alone (FlagSet::OutputForm): the name its help gives the
  // plain form, "table" or "text". Empty on every other flag.
  std::string plainForm;
};

class FlagSet {
 public:
  FlagSet() = default;
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Definitions. Each returns the flag so callers can adjust hidden/deprecated.
  Flag& String(std::string name, std::string def, std::string usage, std::string shorthand = "");
  Flag& Bool(std::string name, bool def, std::string usage, std::string shorthand = "");
  Flag& Int(std::string name, int64_t def, std::string usage, std::string shorthand = "");
  Flag& Float(std::string name, double def, std::string usage, std::string shorthand = "");
  Flag& Duration(std::string name, std::chrono::nanoseconds def, std::string usage,
                 std::string shorthand = "");
  // Comma-separated values, repeatable: --x a,b --x c gives [a b c].
  Flag& StringSlice(std::string name, std::vector<std::string> def, std::string usage,
                    std::string shorthand = "");
  // Repeatable, no splitting: --x "a,b" --x c gives ["a,b" c].
  Flag& StringArray(std::string name, std::vector<std::string> def, std::string usage,
                    std::string shorthand = "");
  Flag& Add(std::unique_ptr<Flag> flag);

  // Bound forms: the value lives in a field of the caller's record (a verb's options),
  // which is set to the default here and takes what the command line gives; the
  // record must outlive the set. Help shows them as the forms above.
  Flag& String(std::string* into, std::string name, std::string def, std::string usage,
               std::string shorthand = "");
  Flag& Bool(bool* into, std::string name, bool def, std::string usage,
             std::string shorthand = "");
  Flag& Int(int64_t* into, std::string name, int64_t def, std::string usage,
            std::string shorthand = "");
  Flag& Float(double* into, std::string name, double def, std::string usage,
              std::string shorthand = "");
  Flag& Duration(std::chrono::nanoseconds* into, std::string name, std::chrono::nanoseconds def,
                 std::string usage, std::string shorthand = "");
  Flag& StringSlice(std::vector<std::string>* into, std::string name,
                    std::vector<std::string> def, std::string usage, std::string shorthand = "");
  Flag& StringArray(std::vector<std::string>* into, std::string name,
                    std::vector<std::string> def, std::string usage, std::string shorthand = "");
  // Optional fields are left empty unless the flag is given, even with an empty value;
  // `def` is only what help shows.
  Flag& String(std::optional<std::string>* into, std::string name, std::string def,
               std::string usage, std::string shorthand = "");
  Flag& Bool(std::optional<bool>* into, std::string name, bool def, std::string usage,
             std::string shorthand = "");
  Flag& Int(std::optional<int64_t>* into, std::string name, int64_t def, std::string usage,
            std::string shorthand = "");
  Flag& Float(std::optional<double>* into, std::string name, double def, std::string usage,
              std::string shorthand = "");
  Flag& Duration(std::optional<std::chrono::nanoseconds>* into, std::string name,
                 std::chrono::nanoseconds def, std::string usage, std::string shorthand = "");

  // The --output flag of a command that prints a listing or a record: a string bound to
  // the options record whose value the command tree accepts as "json" or the plain form
  // (`plainForm`, the name its help gives it) before the command runs. The unbound form
  // serves a command that prints JSON whatever it is given and only has the check.
  Flag& OutputForm(std::string* into, std::string def, std::string usage,
                   std::string plainForm = "table");
  Flag& OutputForm(std::string def, std::string usage, std::string plainForm = "table");

  Flag* Lookup(std::string_view name);
  const Flag* Lookup(std::string_view name) const;
  Flag* LookupShorthand(std::string_view shorthand);
  bool Empty() const { return order_.empty(); }
  // Flags in definition order.
  const std::vector<Flag*>& Flags() const { return order_; }
  bool HasVisible() const;

  // The aligned listing of the visible flags (see FlagUsages).
  std::string Usages() const;

 private:
  Flag& define(std::string name, std::string shorthand, std::string usage,
               std::unique_ptr<FlagValue> v);
  std::map<std::string, std::unique_ptr<Flag>, std::less<>> byName_;
  std::vector<Flag*> order_;
};

// The aligned listing of the visible flags among `flags`, sorted by name, one per
// line, each line ending in a newline; empty when there is none.
std::string FlagUsages(std::vector<const Flag*> flags);

// Typed reads of a defined flag; reading an undefined name or the wrong type is a
// programming error and aborts with a message.
std::string FlagString(const Flag& f);
bool FlagBool(const Flag& f);
int64_t FlagInt(const Flag& f);
double FlagFloat(const Flag& f);
std::chrono::nanoseconds FlagDuration(const Flag& f);
std::vector<std::string> FlagStrings(const Flag& f);

// What parsing found besides the flag values.
struct ParsedArgs {
  std::vector<std::string> positional;
  // Index into positional where "--" stood, or -1 when there was none.
  int argsLenAtDash = -1;
};

// Looks flags up while parsing; a command resolves its own and inherited flags.
class FlagResolver {
 public:
  virtual ~FlagResolver() = default;
  virtual Flag* FindLong(std::string_view name) = 0;
  virtual Flag* FindShort(std::string_view shorthand) = 0;
};

// Parses arguments, flags anywhere among the positional ones, until "--".
Result<ParsedArgs> ParseFlags(const std::vector<std::string>& args, FlagResolver& flags);

}  // namespace tavix::cmdkit
