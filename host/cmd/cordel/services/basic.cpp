/*
 * Loads a BASIC program from a host file and builds the memory image the interpreter expects.
 * LoadBasicFile reads the file, chooses the ASCII or the tokenized parser by its bytes, and hands
 * the resulting lines to CompileBasicProgram, which links them from a start address. ASCII lines
 * pass through TokenizeLine, and DetokenizeLine turns tokens back into text. Both use one set of
 * keyword tables, built on first use and constant afterwards.
 */
#include "services/basic.h"

#include <algorithm>
#include <system_error>

#include "services/host_files.h"

namespace {

// Keywords in code order from 0x80.
constexpr const char* kPrimary[] = {
    "FOR",    "GO",     "REM",    "'",       "ELSE",    "IF",     "DATA",   "PRINT",  "ON",      "INPUT",  "END",
    "NEXT",   "DIM",    "READ",   "RUN",     "RESTORE", "RETURN", "STOP",   "POKE",   "CONT",    "LIST",   "CLEAR",
    "NEW",    "CLOAD",  "CSAVE",  "OPEN",    "CLOSE",   "LLIST",  "SET",    "RESET",  "CLS",     "MOTOR",  "SOUND",
    "AUDIO",  "EXEC",   "SKIPF",  "TAB(",    "TO",      "SUB",    "THEN",   "NOT",    "STEP",    "OFF",    "+",
    "-",      "*",      "/",      "^",       "AND",     "OR",     ">",      "=",      "<",       "DEL",    "EDIT",
    "TRON",   "TROFF",  "DEF",    "LET",     "LINE",    "PCLS",   "PSET",   "PRESET", "SCREEN",  "PCLEAR", "COLOR",
    "CIRCLE", "PAINT",  "GET",    "PUT",     "DRAW",    "PCOPY",  "PMODE",  "PLAY",   "DLOAD",   "RENUM",  "FN",
    "USING",  "DIR",    "DRIVE",  "FIELD",   "FILES",   "KILL",   "LOAD",   "LSET",   "MERGE",   "RENAME", "RSET",
    "SAVE",   "WRITE",  "VERIFY", "UNLOAD",  "DSKINI",  "BACKUP", "COPY",   "DSKI$",  "DSKO$",   "DOS",    "WIDTH",
    "PALETTE", "HSCREEN", "LPOKE", "HCLS",   "HCOLOR",  "HPAINT", "HCIRCLE", "HLINE", "HGET",    "HPUT",   "HBUFF",
    "HPRINT", "ERR",    "BRK",    "LOCATE",  "HSTAT",   "HSET",   "HRESET", "HDRAW",  "CMP",     "RGB",    "ATTR",
};

// Keywords of the 0xFF-prefixed tokens, in code order from 0x80.
constexpr const char* kSecondary[] = {
    "SGN",   "INT",    "ABS",    "USR",    "RND",    "SIN",   "PEEK",   "LEN",    "STR$",   "VAL",   "ASC",
    "CHR$",  "EOF",    "JOYSTK", "LEFT$",  "RIGHT$", "MID$",  "POINT",  "INKEY$", "MEM",    "ATN",   "COS",
    "TAN",   "EXP",    "FIX",    "LOG",    "POS",    "SQR",   "HEX$",   "VARPTR", "INSTR",  "TIMER", "PPOINT",
    "STRING$", "CVN",  "FREE",   "LOC",    "LOF",    "MKN$",  "AS",     "LPEEK",  "BUTTON", "HPOINT", "ERNO",
    "ERLIN",
};

// A code is the position in the list plus 0x80, so a missing or extra entry would shift each code
// behind it. The counts guard against that; the last codes are 0xF8 and, behind the prefix, 0xAC.
static_assert(std::size(kPrimary) == 121);
static_assert(std::size(kSecondary) == 45);

constexpr uint8_t kFirstCode = 0x80;
constexpr uint8_t kSecondaryPrefix = 0xFF;
constexpr uint8_t kColon = ':';
constexpr uint8_t kQuote = '"';
// These three repeat positions in kPrimary (3, 4 and 7) and have to change with it.
constexpr uint8_t kApostropheToken = 0x83;
constexpr uint8_t kElseToken = 0x84;
constexpr uint8_t kPrintToken = 0x87;

BasicTokenTables BuildTables() {
  BasicTokenTables t;
  for (size_t i = 0; i < std::size(kPrimary); i++) t.primaryTokens[kPrimary[i]] = uint8_t(kFirstCode + i);
  for (size_t i = 0; i < std::size(kSecondary); i++) t.secondaryTokens[kSecondary[i]] = uint8_t(kFirstCode + i);
  for (const auto& [kw, code] : t.primaryTokens) {
    t.primaryLookup[code] = kw;
    t.tokenRules.push_back({kw, {code}});
  }
  for (const auto& [kw, code] : t.secondaryTokens) {
    t.secondaryLookup[code] = kw;
    t.tokenRules.push_back({kw, {kSecondaryPrefix, code}});
  }
  // Longest first, because MatchRule takes the first hit: LOC ahead of LOCATE would leave ATE
  // behind as plain letters. Keywords of equal length cannot both match, so their order does not
  // matter.
  std::stable_sort(t.tokenRules.begin(), t.tokenRules.end(),
                   [](const tokenRule& a, const tokenRule& b) { return a.keyword.size() > b.keyword.size(); });
  return t;
}

// Upper-cases ASCII letters only: any wider mapping could turn a non-ASCII
// letter into a keyword letter.
uint8_t AsciiUpper(uint8_t c) { return c >= 'a' && c <= 'z' ? uint8_t(c - 'a' + 'A') : c; }

bool StartsWithKeyword(std::string_view rest, const std::string& kw) {
  if (rest.size() < kw.size()) return false;
  for (size_t i = 0; i < kw.size(); i++) {
    // Only the text is folded; the keywords in the tables are already in upper case.
    if (AsciiUpper(uint8_t(rest[i])) != uint8_t(kw[i])) return false;
  }
  return true;
}

// Returns null when no keyword starts here. The rule belongs to the static tables, so the pointer
// stays valid.
const tokenRule* MatchRule(std::string_view rest) {
  for (const auto& r : BasicTokens().tokenRules) {
    if (StartsWithKeyword(rest, r.keyword)) return &r;
  }
  return nullptr;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

const BasicTokenTables& BasicTokens() {
  // The language makes this initialization happen once, even when threads race to the first call.
  static const BasicTokenTables tables = BuildTables();
  return tables;
}

// Scans from left to right and replaces a keyword wherever it starts, even inside a word: SCORE
// becomes S, C, the OR token 0xB1 and E. Quotes, remarks and DATA are copied unchanged, and
// letters outside keywords keep their case.
core::Bytes TokenizeLine(std::string_view text) {
  enum class Mode { Normal, Quote, Remark, Data };
  Mode mode = Mode::Normal;
  core::Bytes out;
  out.reserve(text.size());
  // BASIC keeps an apostrophe and ELSE as a statement of their own, behind a
  // colon that its listing hides; without it the line does not run the same.
  auto put_statement_token = [&out](uint8_t token) {
    // A colon already there is used, so A:ELSE gets one colon, not two. An apostrophe at the start
    // of a line gives 3A 83.
    if (out.empty() || out.back() != kColon) out.push_back(kColon);
    out.push_back(token);
  };
  size_t i = 0;
  while (i < text.size()) {
    const uint8_t c = uint8_t(text[i]);
    if (mode != Mode::Normal) {
      // A quote ends at its closing quote and DATA at a colon; a remark runs
      // to the end of the line.
      out.push_back(c);
      i++;
      // Remark has no way back to Normal, and an unclosed quote likewise runs to the end of the
      // line.
      if ((mode == Mode::Quote && c == kQuote) || (mode == Mode::Data && c == kColon)) mode = Mode::Normal;
      continue;
    }
    if (c == kQuote) {
      out.push_back(c);
      mode = Mode::Quote;
      i++;
    } else if (c == '?') {
      out.push_back(kPrintToken);
      i++;
    } else if (c == '\'') {
      // The apostrophe is in the keyword table too. It has to be caught before MatchRule, which
      // would add neither the colon nor the remark mode.
      put_statement_token(kApostropheToken);
      mode = Mode::Remark;
      i++;
    } else if (const tokenRule* r = MatchRule(text.substr(i))) {
      if (r->bytes.size() == 1 && r->bytes[0] == kElseToken) {
        put_statement_token(kElseToken);
      } else {
        out.insert(out.end(), r->bytes.begin(), r->bytes.end());
      }
      // The mode changes after the token is out, so the text that follows is copied and a keyword
      // inside it stays as letters.
      if (r->keyword == "REM") mode = Mode::Remark;
      if (r->keyword == "DATA") mode = Mode::Data;
      i += r->keyword.size();
    } else {
      out.push_back(c);
      i++;
    }
  }
  return out;
}

// Codes without a keyword appear as hex in braces, such as {F9} or {FF:C0}, so no byte disappears
// except the colon in front of an apostrophe or ELSE token.
std::string DetokenizeLine(std::span<const uint8_t> tokens) {
  const auto& t = BasicTokens();
  std::string out;
  out.reserve(tokens.size() * 2);
  for (size_t i = 0; i < tokens.size(); i++) {
    const uint8_t b = tokens[i];
    if (b == kColon && i + 1 < tokens.size() && (tokens[i + 1] == kApostropheToken || tokens[i + 1] == kElseToken)) {
      continue;  // the colon BASIC's listing hides
    }
    // A prefix at the very end has no second byte; it falls to the next branch and prints as {FF}.
    if (b == kSecondaryPrefix && i + 1 < tokens.size()) {
      const uint8_t code = tokens[++i];
      const std::string& kw = t.secondaryLookup[code];
      out += kw.empty() ? core::Format("{FF:%02X}", code) : kw;
    } else if (b >= kFirstCode) {
      const std::string& kw = t.primaryLookup[b];
      out += kw.empty() ? core::Format("{%02X}", b) : kw;
    } else {
      out.push_back(char(b));
    }
  }
  return out;
}

// Blank lines are skipped but counted, so an error names the line as an editor shows it. The first
// bad line ends the parse with an error, and so does a text without program lines.
core::Result<std::vector<BasicLine>> ParseAsciiBasic(std::string_view text) {
  std::vector<BasicLine> lines;
  size_t count = 0;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    // After the last line start becomes size + 1, which ends the loop. A text ending in a newline
    // yields one more empty line, skipped below.
    start = end + 1;
    count++;

    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    if (line.starts_with("~~")) {
      line.remove_prefix(2);
    } else if (line.size() >= 2 && line[0] == '~' && IsDigit(line[1])) {
      line.remove_prefix(1);
    }
    line = TrimBlanks(line);
    if (line.empty()) continue;

    size_t digits = 0;
    while (digits < line.size() && IsDigit(line[digits])) digits++;
    if (digits == 0) return core::Errorf("line %d has no line number: %q", count, line);
    const std::string_view number = line.substr(0, digits);
    uint32_t value = 0;
    for (char d : number) {
      value = value * 10 + uint32_t(d - '0');
      // Checked after each digit, so value is at most 65535 before the next step and cannot
      // overflow 32 bits however long the number is. 65535 passes, 65536 fails.
      if (value > 0xFFFF) {
        return core::Errorf("invalid line number %q on line %d: %v", number, count,
                            core::Errorf("parsing %q: value out of range", number));
      }
    }
    std::string_view rest = line.substr(digits);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    // A line with a number and nothing else is kept, with no tokens.
    lines.push_back({uint16_t(value), TokenizeLine(rest)});
  }
  if (lines.empty()) return core::Errorf("no BASIC lines found in file");
  // Stable: lines that share a number stay in file order.
  std::stable_sort(lines.begin(), lines.end(),
                   [](const BasicLine& a, const BasicLine& b) { return a.LineNum < b.LineNum; });
  return lines;
}

// Finds the lines by their zero terminators and ignores the stored next-line addresses, so the
// program may have been saved from another start address. Lines keep the order they have in the
// data and are not sorted.
core::Result<std::vector<BasicLine>> ParseTokenizedBasic(std::span<const uint8_t> data) {
  // Skips a three-byte header that starts with 0xFF.
  if (data.size() > 2 && data[0] == 0xFF) data = data.subspan(3);
  std::vector<BasicLine> lines;
  size_t off = 0;
  // off never passes the end, as it moves to one past a terminator found inside the data, so the
  // unsigned subtraction cannot wrap. Data that ends without the two-zero marker is accepted too.
  while (data.size() - off >= 2) {
    if (data[off] == 0 && data[off + 1] == 0) break;
    if (data.size() - off < 4) return core::Errorf("truncated BASIC line header at offset %d", off);
    const uint16_t num = uint16_t(data[off + 2] << 8 | data[off + 3]);
    const auto first = data.begin() + ptrdiff_t(off + 4);
    const auto zero = std::find(first, data.end(), uint8_t{0});
    if (zero == data.end()) return core::Errorf("unterminated BASIC line %d", num);
    lines.push_back({num, core::Bytes(first, zero)});
    off = size_t(zero - data.begin()) + 1;
  }
  if (lines.empty()) return core::Errorf("no lines parsed from tokenized BASIC file");
  return lines;
}

// Lays the lines out in the given order, each as link, number, tokens and a zero, and closes with
// a zero link. Without lines the image is just those two zeros.
BasicImage CompileBasicProgram(const std::vector<BasicLine>& lines, uint16_t txttab) {
  BasicImage img;
  uint64_t addr = txttab;
  for (const auto& l : lines) {
    // Five bytes surround the tokens: two of link, two of number and the terminator. From 0x2601 a
    // line with one token links to 0x2607.
    const uint64_t next = addr + l.Tokens.size() + 5;
    img.Bytes.push_back(uint8_t(next >> 8));
    img.Bytes.push_back(uint8_t(next));
    img.Bytes.push_back(uint8_t(l.LineNum >> 8));
    img.Bytes.push_back(uint8_t(l.LineNum));
    img.Bytes.insert(img.Bytes.end(), l.Tokens.begin(), l.Tokens.end());
    img.Bytes.push_back(0);
    addr = next;
  }
  img.Bytes.push_back(0);
  img.Bytes.push_back(0);
  // One past the last byte of the image. The sum is kept in 64 bits, so a program too long for the
  // address space gives an End above 0xFFFF, while the links hold only the low 16 bits.
  img.End = addr + 2;
  return img;
}

core::Result<LoadedBasic> LoadBasicFile(const std::string& name, uint16_t txttab) {
  auto data = ReadRegularHostFile(name, kMaxBasicFileBytes);
  if (!data.ok()) return data.error();
  // Keyword tokens are 0x80 or higher and a plain ASCII listing has no such byte, so a single one
  // anywhere selects the tokenized parser.
  const bool tokenized = std::any_of(data->begin(), data->end(), [](uint8_t b) { return b >= 0x80; });
  core::Result<std::vector<BasicLine>> lines =
      tokenized ? ParseTokenizedBasic(*data)
                : ParseAsciiBasic(std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
  if (!lines.ok()) {
    return tokenized ? core::Errorf("parse tokenized BASIC error: %w", lines.error())
                     : core::Errorf("parse ASCII BASIC error: %w", lines.error());
  }
  BasicImage img = CompileBasicProgram(*lines, txttab);
  return LoadedBasic{std::move(img.Bytes), img.End, lines->size()};
}
