/*
 * Checks a small text template engine that works in two steps: a manifest is parsed once and then
 * executed against a data value. Syntax errors come from the parse step and name the line. An
 * unknown field parses without complaint and fails only on execution, where the error names line
 * and column. The tables run each case as a test of its own.
 */
#include "bootstrapper/cluster/manifest_template.h"

#include <gtest/gtest.h>

namespace zorn::bootstrapper::cluster {
namespace {

// The first string is the type name that execution errors quote; the map holds the fields a
// template can read.
const TemplateData kData{"cluster.templateData", {{"Namespace", "corvid"}}};

struct RenderCase {
  std::string name;
  std::string in;
  std::string out;
};

// Test listings show the case name rather than the raw bytes of the case.
void PrintTo(const RenderCase& c, std::ostream* os) { *os << c.name; }

class TemplateRenderTest : public ::testing::TestWithParam<RenderCase> {};

TEST_P(TemplateRenderTest, Renders) {
  auto t = TextTemplate::Parse("manifest", GetParam().in);
  ASSERT_TRUE(t.ok()) << t.error().Text();
  auto out = t->Execute(kData);
  ASSERT_TRUE(out.ok()) << out.error().Text();
  EXPECT_EQ(*out, GetParam().out);
}

// A trim marker removes all white space on its side, newlines included, so "a:  " and "  \n b"
// close up to "a:corvidb". The marker needs a space next to its minus sign, which is why "{{-3}}"
// prints the number -3. Delimiters inside a quoted or backquoted literal are plain text and do not
// end the action. A comment without markers leaves the space before it in place.
INSTANTIATE_TEST_SUITE_P(
    Cases, TemplateRenderTest,
    ::testing::Values(RenderCase{"Empty", "", ""},
                      RenderCase{"PlainTextWithBraces", "plain: text\n{ not an action }",
                                 "plain: text\n{ not an action }"},
                      RenderCase{"Field", "ns: {{.Namespace}}", "ns: corvid"},
                      RenderCase{"SpacedAndRepeatedField", "ns: {{ .Namespace }}/{{.Namespace}}", "ns: corvid/corvid"},
                      RenderCase{"TrimMarkers", "a:  {{- .Namespace -}}  \n b", "a:corvidb"},
                      RenderCase{"Comment", "a {{/* a comment */}}b", "a b"},
                      RenderCase{"TrimmedComment", "a\n{{- /* gone */ -}}\nb", "ab"},
                      RenderCase{"StringLiterals", "{{\"{{\"}}x{{`}}`}}", "{{x}}"},
                      RenderCase{"Dot", "{{.}}", "{corvid}"}, RenderCase{"RootVariable", "{{$.Namespace}}", "corvid"},
                      RenderCase{"Numbers", "x: '{{-3}}' {{ 12 }}", "x: '-3' 12"}),
    [](const ::testing::TestParamInfo<RenderCase>& info) { return info.param.name; });

struct ErrorCase {
  std::string name;
  std::string in;
  std::string error;
};

// Test listings show the case name rather than the raw bytes of the case.
void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

class TemplateParseErrorTest : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(TemplateParseErrorTest, FailsToParse) {
  auto t = TextTemplate::Parse("manifest", GetParam().in);
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().Text(), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TemplateParseErrorTest,
    ::testing::Values(
        ErrorCase{"UnclosedAction", "a\nb: {{.Namespace", "template: manifest:2: unclosed action"},
        ErrorCase{"UnclosedComment", "{{/* open", "template: manifest:1: unclosed comment"},
        ErrorCase{"EmptyAction", "{{}}", "template: manifest:1: missing value for command"},
        ErrorCase{"UndefinedFunction", "{{lower .Namespace}}", "template: manifest:1: function \"lower\" not defined"},
        ErrorCase{"UnsupportedIf", "{{if .Namespace}}x{{end}}", "template: manifest:1: unsupported action \"if\""},
        ErrorCase{"UnterminatedString", "{{\"open}}", "template: manifest:1: unterminated quoted string"}),
    [](const ::testing::TestParamInfo<ErrorCase>& info) { return info.param.name; });

TEST(TemplateExecuteTest, UnknownFieldFails) {
  auto t = TextTemplate::Parse("manifest", "a: b\nname: {{.Name}}\n");
  // Parsing does not know the data, so the unknown name passes here.
  ASSERT_TRUE(t.ok());
  auto out = t->Execute(kData);
  ASSERT_FALSE(out.ok());
  // Columns count from 0 and point at the field, not at the braces: in "name: {{.Name}}" the dot
  // is at column 8.
  EXPECT_EQ(out.error().Text(),
            "template: manifest:2:8: executing \"manifest\" at <.Name>: can't evaluate field Name in type "
            "cluster.templateData");
  // The first part resolves to a string, which has no fields, so the error names the type string
  // instead of the data type.
  auto nested = TextTemplate::Parse("manifest", "{{.Namespace.Sub}}");
  ASSERT_TRUE(nested.ok());
  EXPECT_EQ(
      nested->Execute(kData).error().Text(),
      "template: manifest:1:2: executing \"manifest\" at <.Namespace.Sub>: can't evaluate field Sub in type string");
}

}  // namespace
}  // namespace zorn::bootstrapper::cluster
