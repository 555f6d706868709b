/*
 * Compiles manifest text into a flat list of nodes and renders that list against a data record.
 * Parse walks the input from one "{{" to the next: literal text collects in a buffer, and an
 * accepted operand first flushes that buffer and then adds its own node, which keeps the nodes in
 * source order. Syntax errors stop Parse, whereas unknown fields surface in Execute, which no
 * longer has the source text and reports the line and column stored in the node.
 */
#include "bootstrapper/cluster/manifest_template.h"

#include <algorithm>
#include <array>

namespace zorn::bootstrapper::cluster {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool IsIdentStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool IsIdentChar(char c) { return IsIdentStart(c) || (c >= '0' && c <= '9'); }

bool IsIdentifier(std::string_view s) {
  if (s.empty() || !IsIdentStart(s[0])) return false;
  return std::all_of(s.begin(), s.end(), IsIdentChar);
}

// A decimal integer literal that fits 64 bits.
bool IsDecimal(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) digits.remove_prefix(1);
  if (digits.empty() || digits.size() > 18) return false;
  // A leading zero is refused, so "0" passes and "007" does not. The 18-digit limit above keeps
  // std::stoll in Parse from overflowing, as 999999999999999999 is below 2^63.
  if (digits.size() > 1 && digits[0] == '0') return false;
  return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Refused by name, so that a template relying on control flow fails in Parse with a message that
// says so.
constexpr std::array<std::string_view, 11> kKeywords = {"if",       "else",  "end",   "range",    "with", "define",
                                                        "template", "block", "break", "continue", "nil"};

// Line (from 1) and column (from 0) of positions in a text. The parse asks for positions in
// increasing order, so the line breaks are counted once, from the last position asked for; an
// earlier position is counted from the start.
class Locator {
 public:
  explicit Locator(std::string_view text) : text_(text) {}

  int Line(size_t pos) {
    Seek(pos);
    return line_;
  }
  int Column(size_t pos) {
    Seek(pos);
    return static_cast<int>(pos - line_start_);
  }

 private:
  void Seek(size_t pos) {
    pos = std::min(pos, text_.size());
    if (pos < at_) at_ = line_start_ = 0, line_ = 1;
    for (; at_ < pos; ++at_) {
      if (text_[at_] == '\n') {
        ++line_;
        line_start_ = at_ + 1;
      }
    }
  }
  std::string_view text_;
  size_t at_ = 0;
  size_t line_start_ = 0;
  int line_ = 1;
};

// Skips a quoted operand starting at `i` (on its opening quote); returns the index after the
// closing quote, or npos when it is not closed on its line.
size_t SkipQuoted(std::string_view s, size_t i) {
  const char q = s[i];
  for (size_t k = i + 1; k < s.size(); ++k) {
    // A backslash hides the next character, so \" does not end the literal. Between backquotes it
    // is an ordinary character, and line breaks are allowed.
    if (q != '`' && s[k] == '\\') {
      ++k;
      continue;
    }
    if (q != '`' && s[k] == '\n') return std::string_view::npos;
    if (s[k] == q) return k + 1;
  }
  return std::string_view::npos;
}

// Decodes a "..." or `...` literal.
base::Result<std::string> Unquote(std::string_view tok) {
  if (tok.size() < 2 || tok.back() != tok.front()) return base::Error("unterminated quoted string");
  std::string_view body = tok.substr(1, tok.size() - 2);
  if (tok.front() == '`') return std::string(body);
  std::string out;
  for (size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i >= body.size()) return base::Error("invalid syntax");
    switch (body[i]) {
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case '\\':
        out += '\\';
        break;
      case '"':
        out += '"';
        break;
      case '\'':
        out += '\'';
        break;
      default:
        // Escapes outside this list, \x41 for one, are errors and are not copied through.
        return base::Error("invalid syntax");
    }
  }
  return out;
}

}  // namespace

base::Result<TextTemplate> TextTemplate::Parse(std::string_view name, std::string_view s) {
  TextTemplate t;
  t.name_ = std::string(name);
  Locator where(s);
  auto fail = [&](size_t pos, const std::string& reason) {
    return base::Error("template: " + t.name_ + ":" + std::to_string(where.Line(pos)) + ": " + reason);
  };
  std::string text;
  auto flush = [&] {
    if (!text.empty()) t.nodes_.emplace_back(Text{std::move(text)});
    text.clear();
  };

  size_t pos = 0;
  while (pos < s.size()) {
    const size_t open = s.find("{{", pos);
    if (open == std::string_view::npos) {
      text.append(s.substr(pos));
      break;
    }
    std::string_view chunk = s.substr(pos, open - pos);
    size_t j = open + 2;
    // The dash trims only when white space follows it: "{{-5}}" is the number -5, while "a {{-
    // 5}}" renders "a5".
    if (j + 1 < s.size() && s[j] == '-' && IsSpace(s[j + 1])) {
      while (!chunk.empty() && IsSpace(chunk.back())) chunk.remove_suffix(1);
      j += 2;
    }
    text.append(chunk);

    // Where the action closes: "}}", or " -}}" which also trims what follows.
    auto at_close = [&](size_t k, bool* trim) {
      // The result is the length of the closer at `k`, or 0 when there is none. The white space in
      // " -}}" belongs to the closer, hence 4.
      if (s.substr(k, 2) == "}}") {
        *trim = false;
        return size_t{2};
      }
      if (k < s.size() && IsSpace(s[k]) && s.substr(k + 1, 3) == "-}}") {
        *trim = true;
        return size_t{4};
      }
      return size_t{0};
    };

    bool trim_after = false;
    size_t close_len = 0;
    size_t k = j;
    // A comment has to follow the opener or its trimming dash directly. Its body is skipped whole,
    // so "}}" inside it does not close the action.
    if (s.substr(j, 2) == "/*") {
      const size_t end = s.find("*/", j + 2);
      if (end == std::string_view::npos) return fail(open, "unclosed comment");
      k = end + 2;
      close_len = at_close(k, &trim_after);
      if (close_len == 0) return fail(open, "comment ends before closing delimiter");
    } else {
      while (true) {
        if (k >= s.size()) return fail(open, "unclosed action");
        close_len = at_close(k, &trim_after);
        if (close_len != 0) break;
        // Quoted parts are stepped over whole, so {{"}}"}} renders "}}" and does not end at the
        // first pair of braces.
        if (s[k] == '"' || s[k] == '`' || s[k] == '\'') {
          const size_t after = SkipQuoted(s, k);
          if (after == std::string_view::npos) return fail(k, "unterminated quoted string");
          k = after;
          continue;
        }
        ++k;
      }
      // Split the action into operands.
      std::vector<std::pair<std::string_view, size_t>> toks;
      for (size_t p = j; p < k;) {
        if (IsSpace(s[p])) {
          ++p;
          continue;
        }
        size_t q = p;
        if (s[p] == '"' || s[p] == '`' || s[p] == '\'') {
          q = SkipQuoted(s, p);
        } else {
          while (q < k && !IsSpace(s[q])) ++q;
        }
        toks.emplace_back(s.substr(p, q - p), p);
        p = q;
      }
      if (toks.empty()) return fail(open, "missing value for command");
      const std::string_view tok = toks[0].first;
      const size_t tok_pos = toks[0].second;
      // Tested before the operand count, so "{{if .X}}" is reported as an unsupported action and
      // not as an undefined function.
      if (std::find(kKeywords.begin(), kKeywords.end(), tok) != kKeywords.end()) {
        return fail(open, "unsupported action \"" + std::string(tok) + "\"");
      }
      if (toks.size() > 1) {
        if (IsIdentifier(tok)) return fail(open, "function \"" + std::string(tok) + "\" not defined");
        return fail(open, "unexpected \"" + std::string(toks[1].first) + "\" in operand");
      }
      if (tok[0] == '.' || tok[0] == '$') {
        Field f;
        f.source = std::string(tok);
        f.line = where.Line(tok_pos);
        f.col = where.Column(tok_pos);
        std::string_view rest = tok;
        if (rest[0] == '$') {
          // There are no named variables, and `$` stands for the record: "$" and "$." leave the
          // path empty like ".", and "$.A" reads like ".A".
          rest.remove_prefix(1);
          if (!rest.empty() && rest[0] != '.') return fail(open, "undefined variable \"" + std::string(tok) + "\"");
        }
        if (rest != "." && !rest.empty()) {
          while (!rest.empty()) {
            rest.remove_prefix(1);  // the '.'
            const size_t dot = rest.find('.');
            std::string_view seg = rest.substr(0, dot);
            // Empty segments end here as well: ".A." yields "A" and then "", which is no
            // identifier.
            if (!IsIdentifier(seg)) return fail(open, "bad field \"" + std::string(tok) + "\"");
            f.path.emplace_back(seg);
            rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot);
          }
        }
        flush();
        t.nodes_.emplace_back(std::move(f));
      } else if (tok[0] == '"' || tok[0] == '`') {
        auto v = Unquote(tok);
        if (!v.ok()) return fail(open, v.error().Text());
        flush();
        t.nodes_.emplace_back(Literal{std::move(v).value()});
      } else if (IsDecimal(tok)) {
        flush();
        // The round trip through a number normalises the text: "+5" is rendered as "5".
        t.nodes_.emplace_back(Literal{std::to_string(std::stoll(std::string(tok)))});
      } else if (IsIdentifier(tok)) {
        return fail(open, "function \"" + std::string(tok) + "\" not defined");
      } else {
        // Character literals such as 'a' pass the quote scan and are refused here.
        return fail(open, "unexpected \"" + std::string(tok) + "\" in command");
      }
    }
    pos = k + close_len;
    if (trim_after) {
      while (pos < s.size() && IsSpace(s[pos])) ++pos;
    }
  }
  flush();
  return t;
}

base::Result<std::string> TextTemplate::Execute(const TemplateData& data) const {
  std::string out;
  for (const Node& n : nodes_) {
    if (const auto* txt = std::get_if<Text>(&n)) {
      out += txt->text;
    } else if (const auto* lit = std::get_if<Literal>(&n)) {
      out += lit->value;
    } else {
      const Field& f = std::get<Field>(n);
      auto fail = [&](const std::string& reason) {
        return base::Error("template: " + name_ + ":" + std::to_string(f.line) + ":" + std::to_string(f.col) +
                           ": executing \"" + name_ + "\" at <" + f.source + ">: " + reason);
      };
      if (f.path.empty()) {
        out += '{';
        // The bare record renders as its values in braces: fields holding "a" and "b" give "{a
        // b}".
        for (size_t i = 0; i < data.fields.size(); ++i) out += (i ? " " : "") + data.fields[i].second;
        out += '}';
        continue;
      }
      auto it =
          std::find_if(data.fields.begin(), data.fields.end(), [&](const auto& kv) { return kv.first == f.path[0]; });
      if (it == data.fields.end()) {
        return fail("can't evaluate field " + f.path[0] + " in type " + data.type_name);
      }
      // Values are plain strings, so a second segment has nothing to look into. The first is
      // resolved before this, and ".Missing.X" therefore reports Missing.
      if (f.path.size() > 1) return fail("can't evaluate field " + f.path[1] + " in type string");
      out += it->second;
    }
  }
  return out;
}

}  // namespace zorn::bootstrapper::cluster
