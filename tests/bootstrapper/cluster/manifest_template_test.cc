#include "bootstrapper/cluster/manifest_template.h"

#include <gtest/gtest.h>

namespace zorn::bootstrapper::cluster {
namespace {

const TemplateData kData{"cluster.templateData", {{"Namespace", "corvid"}}};

struct RenderCase {
  std::string in;
  std::string out;
};

class TemplateRenderTest : public ::testing::TestWithParam<RenderCase> {};

TEST_P(TemplateRenderTest, Renders) {
  auto t = TextTemplate::Parse("manifest", GetParam().in);
  ASSERT_TRUE(t.ok()) << t.error().Text();
  auto out = t->Execute(kData);
  ASSERT_TRUE(out.ok()) << out.error().Text();
  EXPECT_EQ(*out, GetParam().out);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TemplateRenderTest,
    ::testing::Values(RenderCase{"", ""}, RenderCase{"plain: text\n{ not an action }", "plain: text\n{ not an action }"},
                      RenderCase{"ns: {{.Namespace}}", "ns: corvid"},
                      RenderCase{"ns: {{ .Namespace }}/{{.Namespace}}", "ns: corvid/corvid"},
                      RenderCase{"a:  {{- .Namespace -}}  \n b", "a:corvidb"},
                      RenderCase{"a {{/* a comment */}}b", "a b"}, RenderCase{"a\n{{- /* gone */ -}}\nb", "ab"},
                      RenderCase{"{{\"{{\"}}x{{`}}`}}", "{{x}}"}, RenderCase{"{{.}}", "{corvid}"},
                      RenderCase{"{{$.Namespace}}", "corvid"}, RenderCase{"x: '{{-3}}' {{ 12 }}", "x: '-3' 12"}));

struct ErrorCase {
  std::string in;
  std::string error;
};

class TemplateParseErrorTest : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(TemplateParseErrorTest, FailsToParse) {
  auto t = TextTemplate::Parse("manifest", GetParam().in);
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().Text(), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TemplateParseErrorTest,
    ::testing::Values(ErrorCase{"a\nb: {{.Namespace", "template: manifest:2: unclosed action"},
                      ErrorCase{"{{/* open", "template: manifest:1: unclosed comment"},
                      ErrorCase{"{{}}", "template: manifest:1: missing value for command"},
                      ErrorCase{"{{lower .Namespace}}", "template: manifest:1: function \"lower\" not defined"},
                      ErrorCase{"{{if .Namespace}}x{{end}}", "template: manifest:1: unsupported action \"if\""},
                      ErrorCase{"{{\"open}}", "template: manifest:1: unterminated quoted string"}));

TEST(TemplateExecuteTest, UnknownFieldFails) {
  auto t = TextTemplate::Parse("manifest", "a: b\nname: {{.Name}}\n");
  ASSERT_TRUE(t.ok());
  auto out = t->Execute(kData);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().Text(),
            "template: manifest:2:8: executing \"manifest\" at <.Name>: can't evaluate field Name in type "
            "cluster.templateData");
  auto nested = TextTemplate::Parse("manifest", "{{.Namespace.Sub}}");
  ASSERT_TRUE(nested.ok());
  EXPECT_EQ(nested->Execute(kData).error().Text(),
            "template: manifest:1:2: executing \"manifest\" at <.Namespace.Sub>: can't evaluate field Sub in type string");
}

}  // namespace
}  // namespace zorn::bootstrapper::cluster
