/*
 * Turns the text given for two kinds of flag into typed values held in storage the caller owns.
 * Each bind function wraps one of the value classes in a flag and hands it to the flag set, which
 * later passes the typed text to `Set`. Both classes check the whole text before they write
 * through the caller's pointer, so a refused value leaves the target as it was. That storage must
 * outlive the flag set.
 */
#include "cmd/agent/shared.h"

#include <climits>
#include <memory>
#include <string_view>

namespace tavix::cmd {
namespace {

// A flag that holds a 32-bit signed integer; a value outside that range is refused
// as the framework refuses any other unreadable value.
class Int32Value : public cmdkit::FlagValue {
 public:
  // Borrows the framework's own integer parser by moving it out of a throwaway flag set, so
  // accepted spellings and error texts match those of an ordinary integer flag.
  Int32Value(int64_t v, std::optional<int64_t>* into) : v_(v), into_(into) {
    cmdkit::FlagSet scratch;
    parser_ = std::move(scratch.Int("n", v, "").value);
  }
  Error Set(std::string_view text) override {
    if (Error err = parser_->Set(text)) return err;
    // Reading the number back from the parser gives plain decimal text, whatever notation was
    // typed.
    long long n = std::stoll(parser_->String());
    if (n < INT32_MIN || n > INT32_MAX) return NewError("out of range");
    // Reached only once both checks pass: 2147483647 is stored, while 2147483648 returns above
    // with `v_` and the target unchanged.
    v_ = n;
    *into_ = v_;
    return {};
  }
  std::string String() const override { return std::to_string(v_); }
  std::string TypeName() const override { return "int32"; }
  bool IsZero() const override { return v_ == 0; }
  int64_t v_;

 private:
  std::optional<int64_t>* into_;
  std::unique_ptr<cmdkit::FlagValue> parser_;
};

// A repeatable flag of comma-separated values in CSV notation: a value in double
// quotes may hold commas ("" stands for one quote); each use adds its values.
class CSVListValue : public cmdkit::FlagValue {
 public:
  explicit CSVListValue(std::vector<std::string>* into) : v_(*into) {}
  Error Set(std::string_view text) override {
    // Fields gather here first, so an error in a later field adds nothing from the earlier ones.
    std::vector<std::string> fields;
    if (!text.empty()) {
      std::string field;
      std::size_t i = 0;
      for (;;) {
        field.clear();
        if (i < text.size() && text[i] == '"') {
          std::size_t j = i + 1;
          for (;; ++j) {
            if (j >= text.size()) return NewError("parse error: extraneous or missing \" in quoted-field");
            if (text[j] != '"') {
              field += text[j];
            } else if (j + 1 < text.size() && text[j + 1] == '"') {
              field += '"';
              ++j;
            } else {
              break;
            }
          }
          // `j` is on the closing quote, and just a comma or the end may follow it: `"a,b",c`
          // gives `a,b` and `c`, but `"a"b` is refused.
          i = j + 1;
          if (i < text.size() && text[i] != ',') {
            return NewError("parse error: extraneous or missing \" in quoted-field");
          }
        } else {
          std::size_t comma = text.find(',', i);
          std::string_view part = text.substr(i, comma == std::string_view::npos ? text.npos : comma - i);
          if (part.find('"') != std::string_view::npos) {
            return NewError("parse error: bare \" in non-quoted-field");
          }
          field = part;
          i = comma == std::string_view::npos ? text.size() : comma;
        }
        fields.push_back(field);
        if (i >= text.size()) break;
        ++i;  // the comma
        // A comma at the very end still opens one more, empty field: `a,` gives `a` and an empty
        // string.
        if (i == text.size()) {
          fields.emplace_back();
          break;
        }
      }
    }
    v_.insert(v_.end(), fields.begin(), fields.end());
    return {};
  }
  std::string String() const override { return "[]"; }
  std::string TypeName() const override { return "strings"; }
  bool IsZero() const override { return v_.empty(); }
  std::vector<std::string>& v_;
};

}  // namespace

void bindInt32Flag(cmdkit::FlagSet& f, std::optional<int64_t>* into, const char* name, int64_t def,
                   const char* usage) {
  // The default goes into the flag's own value and help text, never into the target, so an empty
  // optional still means the flag was not given.
  into->reset();
  auto flag = std::make_unique<cmdkit::Flag>();
  flag->name = name;
  flag->usage = usage;
  flag->value = std::make_unique<Int32Value>(def, into);
  flag->defValue = flag->value->String();
  flag->defIsZero = def == 0;
  f.Add(std::move(flag));
}

void bindCSVListFlag(cmdkit::FlagSet& f, std::vector<std::string>* into, const char* name,
                     const char* usage) {
  auto flag = std::make_unique<cmdkit::Flag>();
  flag->name = name;
  flag->usage = usage;
  flag->value = std::make_unique<CSVListValue>(into);
  flag->defValue = "[]";
  f.Add(std::move(flag));
}

}  // namespace tavix::cmd
