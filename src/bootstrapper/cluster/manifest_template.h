// The small text-template language the attach manifest is written in.
//
// Text outside actions is copied literally; actions stand between "{{" and "}}". An action holds
// one operand: a field of the data record (".Namespace"), the record itself ("."), a quoted
// string or a decimal integer. "{{- " and " -}}" trim the white space before or after the action, and "{{/* ... */}}"
// is a comment. Parse failures ("unclosed action", an unknown function, a control keyword) are
// reported before anything is rendered; a reference to a field the record does not have fails
// when the template is executed.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace zorn::bootstrapper::cluster {

// The data a template is executed with: named text fields, written under `type_name` in errors.
struct TemplateData {
  std::string type_name;
  std::vector<std::pair<std::string, std::string>> fields;  // in declaration order
};

class TextTemplate {
 public:
  // Parses `text` as a template called `name`. Errors read "template: <name>:<line>: <reason>".
  static base::Result<TextTemplate> Parse(std::string_view name, std::string_view text);

  // Renders the template with `data`. Errors read
  // "template: <name>:<line>:<col>: executing \"<name>\" at <<action>>: <reason>".
  base::Result<std::string> Execute(const TemplateData& data) const;

 private:
  struct Text {
    std::string text;
  };
  struct Field {  // ".A.B"; empty path means "."
    std::vector<std::string> path;
    std::string source;  // the operand as written, for errors
    int line = 0;
    int col = 0;
  };
  struct Literal {
    std::string value;
  };
  using Node = std::variant<Text, Field, Literal>;

  std::string name_;
  std::vector<Node> nodes_;
};

}  // namespace zorn::bootstrapper::cluster
